// NTLM: the digest and stream vectors, the published NTLMv2 values, and the messages, keys and
// signatures as this client writes and checks them.

#include "support.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/io/opc_da/ntlm/crypto.hpp"
#include "wirebench/io/opc_da/ntlm/messages.hpp"
#include "wirebench/io/opc_da/ntlm/security.hpp"
#include "wirebench/testing/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace wb::io::opc_da::test {
namespace {

// Checks the NTLM code from the bottom up: digests and the RC4 stream against known vectors, then
// the NTLMv2 values, whole messages, and signing contexts. challenge_message writes a CHALLENGE
// whose parsed form feeds ntlm_authenticate_with, and fixed_inputs stands in for the random values
// and the clock, so that the tests can recompute what the message must hold. The field helpers cut
// payloads back out of a finished message. The last test pairs a client context with server_view;
// RC4 streams and sequence numbers advance with each call there, so the order of signing and
// verifying matters.
TEST(Crypto, Md4Rfc1320) {
    const std::pair<std::string, std::string> rows[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& [text, digest] : rows) EXPECT_EQ(hex(md4(bytes_of(text))), digest) << text;
}

TEST(Crypto, Rc4Rfc6229) {
    struct Row {
        std::string key;
        std::size_t offset;
        std::string stream;
    };
    const Row rows[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
        {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    };
    for (const auto& row : rows) {
        // Each row needs a fresh cipher, since the offset counts from the start of the key's
        // stream.
        Rc4 rc4(unhex(row.key));
        // The stream runs on across calls: skip in uneven steps, then read the row.
        std::vector<std::uint8_t> skip(row.offset / 3);
        rc4.apply(skip);
        // For offset 4096 the first step takes 1365 bytes and this one the other 2731, so the
        // stream has to carry on from the middle of a block. For offset 0 both buffers are empty
        // and must not advance it.
        std::vector<std::uint8_t> skip2(row.offset - skip.size());
        rc4.apply(skip2);
        // The buffer holds zeros, so the XOR leaves the bare key stream to compare with the row.
        std::vector<std::uint8_t> out(16);
        rc4.apply(out);
        EXPECT_EQ(hex(out), row.stream) << row.key << " @" << row.offset;
    }
}

TEST(Crypto, HmacMd5Rfc2104) {
    EXPECT_EQ(hex(hmac_md5(std::vector<std::uint8_t>(16, 0x0b), {bytes_of("Hi There")})),
              "9294727a3638bb1c13f48ef8158bfc9d");
    // The pieces are hashed as one message, so splitting the text must give the digest of the
    // joined text. The NTLM proof and MIC below rely on this.
    EXPECT_EQ(hex(hmac_md5(bytes_of("Jefe"), {bytes_of("what do ya want "), bytes_of("for nothing?")})),
              "750c783e6ab0b503eaa86e310a5db738");
}

// MS-NLMP 4.2.4: User "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef, client challenge aa..., time 0, random session key 55....
TEST(Ntlm, PublishedNtlmV2Values) {
    const auto server_challenge = unhex("0123456789abcdef");
    const std::vector<std::uint8_t> client_challenge(8, 0xAA);
    const auto target_info = unhex("02000c0044006f006d00610069006e0001000c005300650072007600650072000000" "0000");
    const Digest16 key = ntlmv2_response_key("Password", "User", "Domain");
    const auto blob = ntlmv2_blob(0, client_challenge, target_info);
    // The order is part of the definition: the server challenge comes before the blob. The session
    // base key below then uses the same response key over this proof, not over the blob.
    const Digest16 proof = hmac_md5(key, {server_challenge, blob});
    const Digest16 base = hmac_md5(key, {proof});
    // The random session key, encrypted in place with the base key. The same sixteen 0x55 bytes go
    // unencrypted into ntlm_derive_keys below.
    std::vector<std::uint8_t> encrypted(16, 0x55);
    Rc4(base).apply(encrypted);
    // The LMv2 value uses the same response key but covers only the two challenges, without
    // timestamp or target information.
    const Digest16 lm = hmac_md5(key, {server_challenge, client_challenge});
    const auto ctx = ntlm_derive_keys(Digest16{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                               0x55, 0x55, 0x55, 0x55, 0x55},
                                      0xE28A8233);
    struct Row {
        const char* what;
        std::string got;
        std::string expected;
    };
    // The rows follow the derivation, in which the proof depends on the key and the base key on
    // the proof. The first one to fail therefore points at the broken step.
    const Row rows[] = {
        {"ResponseKeyNT", hex(key), "0c868a403bfd7a93a3001ef22ef02e3f"},
        {"NTProofStr", hex(proof), "68cd0ab851e51c96aabc927bebef6a1c"},
        {"SessionBaseKey", hex(base), "8de40ccadbc14a82f15cb0ad0de95ca3"},
        {"EncryptedRandomSessionKey", hex(encrypted), "c5dad2544fc9799094ce1ce90bc9d03e"},
        {"LMv2 response", hex(lm), "86c35097ac9cec102554764a57cccc19"},
        {"client signing key", hex(ctx.client_signing_key), "4788dc861b4782f35d43fd98fe1a2d39"},
        {"client sealing key", hex(ctx.client_sealing_key), "59f600973cc4960a25480a7c196e4c58"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.got, row.expected) << row.what;

    // Sealing "Plaintext" (UTF-16) with sequence number 0.
    auto sealing = ctx;
    auto data = utf16le_bytes(u"Plaintext");
    // The signature is computed over the plaintext while `data` is encrypted in place, so the text
    // to sign needs a buffer of its own.
    const auto plain = data;
    const auto sig = ntlm_sign_seal(sealing, {plain}, data);
    EXPECT_EQ(hex(data), "54e50165bf1936dc996020c1811b0f06fb5f");
    // Four bytes of version 1, eight of checksum, and four of sequence number, here 0.
    EXPECT_EQ(hex(sig), "010000007fb38ec5c55d497600000000");
}

// A CHALLENGE as a server writes it: flags, challenge 0123456789abcdef, target information.
std::vector<std::uint8_t> challenge_message(std::uint32_t flags, const std::vector<std::uint8_t>& ti,
                                            std::uint32_t type = 2, std::int64_t ti_offset_shift = 0) {
    // The fixed part is 56 bytes: 8 signature, 4 type, 8 target name field, 4 flags, 8 challenge,
    // 8 reserved, 8 target information field and 8 version. The payload therefore starts at 56,
    // and a change to the layout must change that number too.
    ByteWriter w;
    w.text(std::string_view("NTLMSSP\0", 8)).u32le(type);
    w.u16le(0).u16le(0).u32le(56);  // target name (empty)
    w.u32le(flags).bytes(unhex("0123456789abcdef")).zeros(8);
    w.u16le(static_cast<std::uint16_t>(ti.size())).u16le(static_cast<std::uint16_t>(ti.size()));
    // The shift moves only the stated offset, not the data, so a positive value makes the field
    // claim bytes beyond the end of the message.
    w.u32le(static_cast<std::uint32_t>(56 + ti_offset_shift));
    w.zeros(8);  // version
    w.bytes(ti);
    return w.take();
}

NtlmAuthInputs fixed_inputs(bool no_key_exchange = false) {
    // With these constants two runs give the same message. The high bytes of the time are the only
    // ones that are not zero, which makes it easy to spot in a blob.
    NtlmAuthInputs in;
    in.client_challenge.fill(0xAA);
    in.random_session_key.fill(0x55);
    in.now_filetime = 0x01D0000000000000ull;
    in.no_key_exchange = no_key_exchange;
    return in;
}

// `at` is the position of an eight-byte field descriptor: a 16-bit length, a 16-bit maximum that
// is not read here, and a 32-bit offset from the start of the message, all little-endian.
std::uint16_t field_len(const std::vector<std::uint8_t>& m, std::size_t at) {
    return static_cast<std::uint16_t>(m[at] | m[at + 1] << 8);
}
std::uint32_t field_off(const std::vector<std::uint8_t>& m, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(m[at + 4 + i]) << (8 * i);
    return v;
}
std::vector<std::uint8_t> field(const std::vector<std::uint8_t>& m, std::size_t at) {
    // The described range must lie inside m; nothing here checks it. A length of 0 gives an empty
    // vector.
    return {m.begin() + field_off(m, at), m.begin() + field_off(m, at) + field_len(m, at)};
}

TEST(Ntlm, NegotiateAndChallengeParsing) {
    // Both trailing descriptors are empty and point at offset 0x20, or 32, which is the length of
    // the whole message.
    EXPECT_EQ(hex(ntlm_negotiate()), "4e544c4d53535000" "01000000" "358208e0" "0000000020000000" "0000000020000000");

    const auto ti = unhex("02000c0044006f006d00610069006e00" "0000 0000");
    auto good = ntlm_parse_challenge(challenge_message(0xE2898235, ti));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->flags, 0xE2898235u);
    EXPECT_EQ(hex(good->server_challenge), "0123456789abcdef");
    EXPECT_EQ(good->target_info, ti);
    // The parser keeps the raw bytes along with the decoded fields, because the MIC is later
    // computed over the CHALLENGE exactly as received.
    EXPECT_EQ(good->message.size(), 56 + ti.size());

    // The offset becomes 60, and 60 + 20 bytes of target information end at 80 in a message of 76.
    // That is not an error: the message parses, and the target information counts as absent.
    auto past_end = ntlm_parse_challenge(challenge_message(0xE2898235, ti, 2, 4));
    ASSERT_TRUE(past_end);
    EXPECT_TRUE(past_end->target_info.empty());

    // The target information descriptor ends at byte 48, so 47 is the longest message that cuts it
    // off.
    auto m47 = challenge_message(0, {});
    m47.resize(47);
    auto wrong_sig = challenge_message(0, {});
    wrong_sig[0] = 'X';
    struct Row {
        const char* what;
        std::vector<std::uint8_t> message;
        std::string error;
    };
    const Row rows[] = {
        {"47 bytes", m47, "authentication failed: invalid NTLM CHALLENGE"},
        {"no signature", wrong_sig, "authentication failed: invalid NTLM CHALLENGE"},
        {"type 3", challenge_message(0, {}, 3), "authentication failed: expected CHALLENGE, got type 3"},
    };
    for (const auto& row : rows) {
        auto r = ntlm_parse_challenge(row.message);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(to_string(r.error()), row.error) << row.what;
    }
}

TEST(Ntlm, ResponseTargetInformation) {
    struct Row {
        const char* what;
        std::string server;    // hex
        std::string response;  // hex
    };
    // Each pair is a 16-bit id, a 16-bit length and the value, little-endian. Id 6 holds the
    // flags, 7 the timestamp, and 0 ends the list. The response must carry the MIC bit, value 2: a
    // usable flags pair gets it ORed in, so 1 becomes 3, and otherwise a new pair with value 2 is
    // added before the end.
    const Row rows[] = {
        {"empty", "", "0600040002000000" "00000000"},
        {"flags 1 become 3", "01000200 4100" "06000400 01000000" "00000000",
         "01000200 4100" "06000400 03000000" "00000000"},
        {"longer flags pair is written with AvLen 4", "06000600 010000000000" "00000000", "06000400 03000000" "00000000"},
        {"short flags pair is copied and flags appended", "06000200 0100" "00000000",
         "06000200 0100" "06000400 02000000" "00000000"},
        {"flags pair running past the end is skipped", "01000200 4100" "06000400 0100",
         "01000200 4100" "06000400 02000000" "00000000"},
        {"no end-of-list pair", "01000200 4100", "01000200 4100" "06000400 02000000" "00000000"},
        {"pairs after the end-of-list are not copied", "00000000 01000200 4100", "06000400 02000000" "00000000"},
        {"timestamp copied", "07000800 0102030405060708" "00000000",
         "07000800 0102030405060708" "06000400 02000000" "00000000"},
    };
    for (const auto& row : rows) {
        // Going through bytes and back to hex drops the spaces that make the rows readable, so
        // both sides compare in one form.
        auto expected = unhex(row.response);
        EXPECT_EQ(hex(ntlmv2_target_info(unhex(row.server))), hex(expected)) << row.what;
    }
    // The value is little-endian, and the pair is found although the list has no end marker. The
    // next two cases give nothing: one states a length of 4 instead of 8, the other states 8 with
    // only 4 bytes left.
    EXPECT_EQ(ntlm_server_timestamp(unhex("01000200 4100 07000800 0102030405060708")), 0x0807060504030201ull);
    EXPECT_EQ(ntlm_server_timestamp(unhex("07000400 01020304")), std::nullopt);
    EXPECT_EQ(ntlm_server_timestamp(unhex("07000800 01020304")), std::nullopt);
    // FILETIME counts 100-nanosecond steps from 1601, so the Unix epoch is 116444736000000000.
    // Times before 1970 are clamped to it, and one second adds 10,000,000.
    EXPECT_EQ(unix_seconds_to_filetime(-5), 116444736000000000ull);
    EXPECT_EQ(unix_seconds_to_filetime(1), 116444736010000000ull);
}

TEST(Ntlm, AuthenticateMessage) {
    const auto ti = unhex("02000c0044006f006d00610069006e00" "07000800 0807060504030201" "00000000");
    auto challenge = ntlm_parse_challenge(challenge_message(0xE2898235, ti));
    ASSERT_TRUE(challenge);
    // Kept because the MIC covers this message as well.
    const auto negotiate = ntlm_negotiate();
    const NtlmCredentials cred{"Dom", "MixedUser", "secret", ""};
    for (bool no_kx : {false, true}) {
        SCOPED_TRACE(no_kx ? "without key exchange" : "with key exchange");
        const auto r = ntlm_authenticate_with(negotiate, *challenge, cred, fixed_inputs(no_kx));
        const auto& m = r.message;
        EXPECT_EQ(hex(std::span(m).first(12)), "4e544c4d5353500003000000");
        const std::size_t nt_len = field_len(m, 20);
        // The terms are the fixed part with its MIC, the LM response, the NT response, "Dom" and
        // "MixedUser" at two bytes a character, and the encrypted session key, which is left out
        // without key exchange.
        const std::size_t expected_len = 88 + 24 + nt_len + 2 * (3 + 9) + (no_kx ? 0 : 16);
        EXPECT_EQ(m.size(), expected_len);
        // Descriptors sit eight bytes apart from offset 12: LM response, NT response, domain,
        // user, workstation and session key.
        EXPECT_EQ(field_len(m, 12), 24);
        EXPECT_EQ(field_off(m, 12), 88u);
        EXPECT_EQ(field(m, 28), utf16le_bytes(u"Dom"));
        EXPECT_EQ(field(m, 36), utf16le_bytes(u"MixedUser"));  // sent as typed
        EXPECT_EQ(field_len(m, 44), 0);
        EXPECT_EQ(field_len(m, 52), no_kx ? 0 : 16);
        // The session key is the last payload, so when it is empty its offset is the end of the
        // message.
        EXPECT_EQ(field_off(m, 52), no_kx ? m.size() : m.size() - 16);
        std::uint32_t flags = 0;
        std::memcpy(&flags, m.data() + 60, 4);
        // The two values differ only in 0x40000000, the key exchange bit, which must be cleared
        // when no key is sent.
        EXPECT_EQ(flags, no_kx ? 0xA2898235u : 0xE2898235u);
        EXPECT_EQ(r.flags, flags);
        EXPECT_EQ(hex(std::span(m).subspan(64, 8)), "0601b11d0000000f");

        // The NT response: the proof over the blob made with the upper-cased user name, the
        // server's timestamp, MsvAvFlags with the MIC bit.
        const auto nt = field(m, 20);
        // The NT response is the 16-byte proof followed by the blob it covers.
        const auto blob = std::vector<std::uint8_t>(nt.begin() + 16, nt.end());
        // Bytes 8 to 15 hold the time. They must be the server's timestamp, not now_filetime from
        // the fixed inputs.
        EXPECT_EQ(hex(std::span(blob).subspan(8, 8)), "0807060504030201");
        // The user name is upper-cased for the key although the message carries it as typed; the
        // domain is used as typed in both.
        const Digest16 key = ntlmv2_response_key("secret", "MIXEDUSER", "Dom");
        const Digest16 proof = hmac_md5(key, {challenge->server_challenge, blob});
        EXPECT_EQ(hex(std::span(nt).first(16)), hex(proof));
        EXPECT_NE(hex(blob).find("0600040002000000"), std::string::npos);
        const Digest16 base = hmac_md5(key, {proof});
        if (no_kx) {
            EXPECT_EQ(r.exported_session_key, base);
        } else {
            std::vector<std::uint8_t> decrypted = field(m, 52);
            // RC4 is its own inverse, so a fresh cipher under the base key turns the sent field
            // back into the exported key.
            Rc4(base).apply(decrypted);
            EXPECT_EQ(hex(decrypted), hex(r.exported_session_key));
        }

        // The MIC over the three messages with the MIC zeroed.
        auto zeroed = m;
        std::fill(zeroed.begin() + 72, zeroed.begin() + 88, 0);
        // The MIC is keyed with the exported session key and covers the messages in the order they
        // were exchanged. Its own 16 bytes, 72 to 87, count as zero, because the value cannot
        // cover itself.
        const Digest16 mic = hmac_md5(r.exported_session_key, {negotiate, challenge->message, zeroed});
        EXPECT_EQ(hex(std::span(m).subspan(72, 16)), hex(mic));
    }
}

TEST(Ntlm, EmptyTargetInformationUsesTheLocalClock) {
    // The stated offset is 56 + 40 = 96 in a message of 60 bytes, so the parser drops the target
    // information and no server timestamp is left to copy.
    auto challenge = ntlm_parse_challenge(challenge_message(0xE2898235, unhex("01000200"), 2, 40));
    ASSERT_TRUE(challenge);
    ASSERT_TRUE(challenge->target_info.empty());
    const auto r = ntlm_authenticate_with(ntlm_negotiate(), *challenge, {"D", "u", "p", ""}, fixed_inputs());
    const auto nt = field(r.message, 20);
    const auto blob = std::vector<std::uint8_t>(nt.begin() + 16, nt.end());
    // now_filetime appears little-endian as 000000000000d001. After the client challenge and four
    // zero bytes comes a list made up only of the added flags pair and the end pair, then four
    // more zero bytes.
    EXPECT_EQ(hex(blob), "0101000000000000" "000000000000d001" "aaaaaaaaaaaaaaaa" "00000000"
                         "0600040002000000" "00000000" "00000000");
}

TEST(Ntlm, KeyExchangeSwitchOnlyInDiagnosticBuilds) {
    wb::testing::ScopedEnv env("OPCDA_NO_KEYEXCH", "1");
    auto in = ntlm_fresh_inputs();
    ASSERT_TRUE(in);
    // The variable may take effect only where diagnostics are compiled in, so the expected value
    // follows the build.
    EXPECT_EQ(in->no_key_exchange, opcda_diagnostics_enabled());
    wb::testing::ScopedEnv off("OPCDA_NO_KEYEXCH", std::nullopt);
    auto in2 = ntlm_fresh_inputs();
    ASSERT_TRUE(in2);
    EXPECT_FALSE(in2->no_key_exchange);
    // The client challenge must be drawn anew on each call; reusing one would make responses to
    // the same server challenge repeatable.
    EXPECT_NE(in2->client_challenge, in->client_challenge);
}

// The server's view of a context: its keys and handles where the client's are.
NtlmSecurityContext server_view(const Digest16& key, std::uint32_t flags) {
    // ntlm_sign_seal works with the client half of a context and ntlm_verify with the server half,
    // so swapping the halves lets the same functions play the server. The RC4 handles must move
    // together with their keys, or each stream would run under the wrong key.
    auto c = ntlm_derive_keys(key, flags);
    std::swap(c.client_signing_key, c.server_signing_key);
    std::swap(c.client_sealing_key, c.server_sealing_key);
    std::swap(c.client_handle, c.server_handle);
    return c;
}

TEST(Ntlm, SignAndVerifyBothWays) {
    Digest16 key{};
    key.fill(0x31);
    // Once with the key exchange bit and once without. With it the checksum is also encrypted by
    // the RC4 stream, so signing alone already advances the handles.
    for (std::uint32_t flags : {0xE2898235u, 0xA2898235u}) {
        SCOPED_TRACE(flags);
        auto client = ntlm_derive_keys(key, flags);
        auto server = server_view(key, flags);
        const auto a = bytes_of("first request");
        const auto b = bytes_of("second request");
        const auto sig_a = ntlm_sign_seal(client, {a});
        // Signed in two pieces but verified below as one, so the checksum must not depend on how
        // the caller divides the bytes.
        const auto sig_b = ntlm_sign_seal(client, {std::span(b).first(6), std::span(b).subspan(6)});
        EXPECT_EQ(hex(std::span(sig_a).last(4)), "00000000");
        EXPECT_EQ(hex(std::span(sig_b).last(4)), "01000000");
        // The server checks them in order (its "server" handle is our client stream).
        EXPECT_TRUE(ntlm_verify(server, {a}, sig_a));
        EXPECT_TRUE(ntlm_verify(server, {b}, sig_b));

        // Replies: signed by the server, checked by us; one altered byte fails, and so does a
        // replayed signature (its sequence number is behind).
        const auto reply = bytes_of("reply");
        const auto sig_r = ntlm_sign_seal(server, {reply});
        auto altered = reply;
        altered[0] ^= 1;
        // Copied before the good reply is verified, so the altered reply is tested at the same
        // sequence number and stream position and can fail only because of its content.
        auto copy = client;
        EXPECT_TRUE(ntlm_verify(client, {reply}, sig_r));
        auto bad = ntlm_verify(copy, {altered}, sig_r);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, OpcDaError::Kind::AuthFailed);
        // After the first check the client expects sequence number 1, while this signature still
        // carries 0.
        EXPECT_FALSE(ntlm_verify(client, {reply}, sig_r));

        // Sealed traffic: the peer unseals and checks it.
        auto client2 = ntlm_derive_keys(key, flags);
        // New contexts on both sides, so sequence numbers and streams start level again after the
        // checks above.
        auto server2 = server_view(key, flags);
        auto stub = bytes_of("sealed stub data");
        const auto plain = stub;
        const auto sig_s = ntlm_sign_seal(client2, {plain}, stub);
        EXPECT_NE(stub, plain);
        // The same buffer is both the data to unseal and the text to check, so it has to be
        // decrypted before the checksum is computed. Signing needed a separate plain copy because
        // there the buffer ends up encrypted.
        EXPECT_TRUE(ntlm_verify(server2, {stub}, sig_s, stub));
        EXPECT_EQ(stub, plain);
    }
}

}  // namespace
}  // namespace wb::io::opc_da::test
