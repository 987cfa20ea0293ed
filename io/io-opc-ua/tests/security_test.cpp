// Secured channels: the policy table and setting texts, key derivation (cross-checked with
// node-opcua-crypto), the sizes and checks of protected chunks, the secured OpenSecureChannel
// (built here and opened by a mirrored context, and live against node-opcua servers of every
// policy and mode), trust on first use, and the stored client certificate.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/security.hpp"
#include "wirebench/io/opcua/session.hpp"
#include "wirebench/io/opcua/transport.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace wb;
using namespace wb::io::opcua;
namespace test = wb::testing;
namespace fs = std::filesystem;

namespace {

// Tests protected channels by giving the client context a mirror, a second context with the
// server's key and the client's certificate, so whatever one side protects the other opens. Tests
// of sizes, padding and refusals use that pair directly; exchange tests put it behind a scripted
// connection that answers HEL, OPN and MSG; live tests replace it with node-opcua processes.
// Identity 0 is the client, 1 the expected server and 2 a stranger. On the mirror, client_keys are
// the keys the server sends with and server_keys those it receives with, a swap that runs through
// the whole code.
const fs::path kNodeDir = WB_NODE_DIR;
const std::string kPeer = (kNodeDir / "opcua_peer.js").string();

bool node_opcua_installed() {
    return test::have_program("node") && fs::exists(kNodeDir / "node_modules" / "node-opcua");
}
constexpr const char* kNotInstalled = "node or testenv/node/node_modules/node-opcua missing: run scripts/deps";

// Takes pairs of digits and drops a single one at the end; text that does not start like a hex
// number makes stoi throw.
Bytes from_hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string to_hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto x : b) out += fmt::format("{:02x}", x);
    return out;
}

// The exit status is not looked at. A failed command shows as empty or partial text, so callers
// check the text or the file it should have made.
std::string shell_output(const std::string& cmd) {
    std::string text;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
    return text;
}

// A file that cannot be opened gives empty bytes, not an error, so a test that compares contents
// first checks that they are not empty.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The stored certificate with its validity moved into the past, signed again with its key.
Bytes expired_copy(const Bytes& cert_der, const Bytes& key_der) {
    // The d2i functions move the pointer they are given past what they parsed, so they get a copy
    // and the buffer's own start is left alone.
    const unsigned char* p = cert_der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    const unsigned char* q = key_der.data();
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &q, static_cast<long>(key_der.size()));
    // The window runs from two hours ago to one hour ago. It lies wholly in the past, and its
    // start still comes before its end.
    X509_gmtime_adj(X509_getm_notBefore(x), -7200);
    X509_gmtime_adj(X509_getm_notAfter(x), -3600);
    // The signature covers the validity dates, so signing has to come after both changes;
    // otherwise the copy would fail as badly signed and not as expired.
    X509_sign(x, k, EVP_sha256());
    unsigned char* out = nullptr;
    // Given a null output pointer, i2d_X509 allocates the buffer itself. The bytes are copied out
    // before OPENSSL_free releases it.
    const int n = i2d_X509(x, &out);
    Bytes b(out, out + n);
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(k);
    return b;
}

// Folds success and failure into one string, so a table row can name either outcome.
std::string text_of(const UaResult<Bytes>& r) { return r ? "ok" : opcua_error_text(r.error()); }

// Identities are slow to make; the tests share a few.
const ClientIdentity& identity(int which) {
    // Filled on the first call and kept for the rest of the run, so each index means the same key
    // pair in every test.
    static std::vector<ClientIdentity> ids = [] {
        std::vector<ClientIdentity> v;
        for (int i = 0; i < 3; ++i) v.push_back(*opcua_generate_client_cert(kClientApplicationUri));
        return v;
    }();
    // at() throws for anything but 0, 1 and 2; a negative index becomes a huge unsigned one and
    // throws as well.
    return ids.at(static_cast<std::size_t>(which));
}

// Our context towards "server" identity 1, and the server's mirror of it (its own key, our
// certificate as its peer's): what one encrypts and signs, the other opens and verifies.
struct Pair {
    test::TempDir dir;
    std::shared_ptr<SecuredChannelContext> client;
    std::shared_ptr<SecuredChannelContext> server;

    // A different server_identity gives a pair whose server holds another key and certificate,
    // which tests use to produce replies from the wrong server.
    Pair(SecurityPolicy policy, SecurityMode mode, int server_identity = 1) {
        auto c = SecuredChannelContext::create(policy, mode, identity(0), identity(server_identity).certificate, "server:4840",
                                               dir.path() / "tls");
        // Both contexts share one pin directory, so they go under different names; under one name,
        // the pin of one certificate would clash with the other.
        auto s = SecuredChannelContext::create(policy, mode, identity(server_identity), identity(0).certificate,
                                               "client:1", dir.path() / "tls");
        EXPECT_TRUE(c && s);
        client = *c;
        server = *s;
        // The server's sending keys are our receiving keys and the other way round.
        const Bytes nc(32, 0x11), ns(32, 0x22);
        const auto suite = client->suite();
        // The secret is the other side's nonce and the seed is one's own: the client's keys come
        // from the server nonce as secret and the client nonce as seed, and the server's the other
        // way round.
        auto ck = p_sha256(ns, nc, 32, suite.encryption_key_length, 16);
        auto sk = p_sha256(nc, ns, 32, suite.encryption_key_length, 16);
        // The first argument is what a context sends with and the second what it receives with,
        // hence the swapped order for the server.
        client->set_keys_for_test(ck, sk);
        server->set_keys_for_test(sk, ck);
    }
};

}  // namespace

// ------------------------------------------------------------------------------------------
// policy table and setting texts

TEST(OpcUaSecurityPolicy, PolicyTexts) {
    // The rows fix these rules: blanks around the text are ignored, the short names work with or
    // without underscores, case counts, and a full URI must match exactly, so the form without
    // underscores is refused after the prefix.
    const std::vector<std::pair<std::string, std::optional<SecurityPolicy>>> rows = {
        {"None", SecurityPolicy::None},
        {"  Basic256Sha256 \t", SecurityPolicy::Basic256Sha256},
        {"Aes128Sha256RsaOaep", SecurityPolicy::Aes128_Sha256_RsaOaep},
        {"Aes128_Sha256_RsaOaep", SecurityPolicy::Aes128_Sha256_RsaOaep},
        {"Aes256Sha256RsaPss", SecurityPolicy::Aes256_Sha256_RsaPss},
        {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", SecurityPolicy::Aes256_Sha256_RsaPss},
        {"http://opcfoundation.org/UA/SecurityPolicy#None", SecurityPolicy::None},
        {"basic256sha256", std::nullopt},
        {"Basic256", std::nullopt},
        {"", std::nullopt},
        {"http://opcfoundation.org/UA/SecurityPolicy#Aes128Sha256RsaOaep", std::nullopt},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(opcua_parse_security_policy(text), want) << "'" << text << "'";
}

TEST(OpcUaSecurityPolicy, ModeTexts) {
    // Modes are read more loosely than policies: case and underscores do not count, and
    // "signencrypt" is taken too. "encrypt" alone is refused, since there is no mode that encrypts
    // without signing.
    const std::vector<std::pair<std::string, std::optional<SecurityMode>>> rows = {
        {" Sign ", SecurityMode::Sign},          {"SIGN_AND_ENCRYPT", SecurityMode::SignAndEncrypt},
        {"SignAndEncrypt", SecurityMode::SignAndEncrypt}, {"signencrypt", SecurityMode::SignAndEncrypt},
        {"encrypt", std::nullopt},               {"none", SecurityMode::None},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(opcua_parse_security_mode(text), want) << "'" << text << "'";
    EXPECT_EQ(security_mode_wire(SecurityMode::Sign), 2u);
    EXPECT_EQ(security_mode_wire(SecurityMode::SignAndEncrypt), 3u);
}

TEST(OpcUaSecurityPolicy, Suites) {
    // None has no algorithms to describe. The same gap makes creating a context for it fail, as
    // KeysAndModeChecks shows.
    EXPECT_FALSE(security_policy_suite(SecurityPolicy::None));
    struct Row {
        SecurityPolicy p;
        std::string_view signature, encryption;
        std::size_t key;
        bool oaep256, pss;
    };
    // The first two policies share their RSA algorithms and differ in the AES key length, 32 bytes
    // against 16. OpenResponseFailures builds on that.
    const Row rows[] = {
        {SecurityPolicy::Basic256Sha256, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
         "http://www.w3.org/2001/04/xmlenc#rsa-oaep", 32, false, false},
        {SecurityPolicy::Aes128_Sha256_RsaOaep, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
         "http://www.w3.org/2001/04/xmlenc#rsa-oaep", 16, false, false},
        {SecurityPolicy::Aes256_Sha256_RsaPss, "http://opcfoundation.org/UA/security/rsa-pss-sha2-256",
         "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256", 32, true, true},
    };
    for (const auto& r : rows) {
        auto s = security_policy_suite(r.p);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->asymmetric_signature_uri, r.signature);
        EXPECT_EQ(s->asymmetric_encryption_uri, r.encryption);
        EXPECT_EQ(s->signing_key_length, 32u);
        EXPECT_EQ(s->encryption_key_length, r.key);
        EXPECT_EQ(s->iv_length, 16u);
        // Ties the short name to the part of the URI after the hash sign, so the two tables cannot
        // drift apart.
        EXPECT_TRUE(security_policy_uri(r.p).ends_with("#" + std::string(security_policy_name(r.p))));
        // The flags of a context must agree with its policy's row, because they select the
        // algorithms actually used.
        Pair pair(r.p, SecurityMode::Sign);
        EXPECT_EQ(pair.client->oaep_sha256(), r.oaep256);
        EXPECT_EQ(pair.client->pss(), r.pss);
        EXPECT_EQ(pair.client->aes256(), r.key == 32);
    }
}

// ------------------------------------------------------------------------------------------
// key derivation

TEST(OpcUaSecurityPrf, Tls12PrfVector) {
    // The widely published TLS 1.2 P_SHA256 vector: the label goes in front of the seed.
    const Bytes secret = from_hex("9b63232436de25e783fae7d5b7c17e88");
    // The function has no label argument, so the ten bytes of the label are put in front of the
    // seed by hand.
    Bytes seed = {'t', 'e', 's', 't', ' ', 'l', 'a', 'b', 'e', 'l'};
    const Bytes s2 = from_hex("a0ba9f936cda311827a6f796ffd5198c");
    seed.insert(seed.end(), s2.begin(), s2.end());
    // The split into 32, 52 and 16 serves the vector: together they make its 100 bytes. The middle
    // length is no real AES key size.
    const auto k = p_sha256(secret, seed, 32, 52, 16);
    Bytes all = k.signing_key;
    all.insert(all.end(), k.encryption_key.begin(), k.encryption_key.end());
    all.insert(all.end(), k.iv.begin(), k.iv.end());
    // Joining the three parts again also proves that they are cut from the output one after
    // another, with no gap between them.
    EXPECT_EQ(to_hex(all),
              "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa0"
              "22f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
    // A shorter output is a prefix of a longer one: Aes128_Sha256_RsaOaep stops after two rounds.
    const auto short_keys = p_sha256(secret, seed, 32, 16, 16);
    EXPECT_EQ(short_keys.signing_key, k.signing_key);
    // Here 32 + 16 + 16 = 64 bytes are two SHA-256 rounds. The IV is not compared, because it now
    // starts at byte 48 of the stream and not at byte 84.
    EXPECT_EQ(short_keys.encryption_key, Bytes(k.encryption_key.begin(), k.encryption_key.begin() + 16));
}

// Compares both directions of the derivation with the other library, once for each AES key length
// in use, and then checks that the context's own derivation uses the same order of nonces.
TEST(OpcUaSecurityPrf, DerivedKeysMatchNodeOpcuaCrypto) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    auto pair = Pair(SecurityPolicy::Basic256Sha256, SecurityMode::Sign);
    for (std::size_t enc : {std::size_t{16}, std::size_t{32}}) {
        // The two nonces differ, so swapping secret and seed would give other keys and be noticed.
        const Bytes nc = from_hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
        const Bytes ns = from_hex("f1f2f3f4f5f6f7f8f9fafbfcfdfeff00a1a2a3a4a5a6a7a8a9aaabacadaeafb0");
        const auto out = shell_output(fmt::format("node '{}' derive {} {} {}", kPeer, to_hex(nc), to_hex(ns), enc));
        const auto j = nlohmann::json::parse(out);
        const auto client = p_sha256(ns, nc, 32, enc, 16);
        const auto server = p_sha256(nc, ns, 32, enc, 16);
        EXPECT_EQ(to_hex(client.signing_key), j["client"]["sign"].get<std::string>());
        EXPECT_EQ(to_hex(client.encryption_key), j["client"]["enc"].get<std::string>());
        EXPECT_EQ(to_hex(client.iv), j["client"]["iv"].get<std::string>());
        EXPECT_EQ(to_hex(server.signing_key), j["server"]["sign"].get<std::string>());
        EXPECT_EQ(to_hex(server.encryption_key), j["server"]["enc"].get<std::string>());
        EXPECT_EQ(to_hex(server.iv), j["server"]["iv"].get<std::string>());
    }
    // The context derives the same way, and an empty server nonce still gives keys.
    pair.client->derive_keys({});
    // The keys set when the pair was built are replaced here. The expected ones use an empty
    // secret and the nonce that the context now reports as its own.
    ASSERT_TRUE(pair.client->client_keys());
    EXPECT_EQ(*pair.client->client_keys(), p_sha256({}, *pair.client->client_nonce(), 32, 32, 16));
}

// ------------------------------------------------------------------------------------------
// sizes

TEST(OpcUaSecuritySizes, OpenChunkGoldenRows) {
    struct Row {
        std::size_t k;
        bool sha256;
        std::size_t l, padding, blocks;
        bool extra;
    };
    // OAEP takes 42 bytes of a block with SHA-1 and 66 with SHA-256. So 108 + 1 + 256 = 365 needs
    // 63 more to reach 2 x 214 = 428, or 15 to reach 2 x 190 = 380. With a 512-byte key, 108 + 2 +
    // 256 = 366 needs 104 to fill one block of 470.
    const Row rows[] = {
        {256, false, 214, 63, 2, false},   // Basic256Sha256, 2048-bit server key
        {256, true, 190, 15, 2, false},    // Aes256_Sha256_RsaPss
        {512, false, 470, 104, 1, true},   // 4096-bit server key
    };
    for (const auto& r : rows) {
        const auto layout = opcua_open_chunk_layout(108, 100, 256, r.k, r.sha256);
        EXPECT_EQ(layout.plain_block, r.l);
        EXPECT_EQ(layout.padding, r.padding);
        EXPECT_EQ(layout.blocks, r.blocks);
        EXPECT_EQ(layout.extra_padding, r.extra);
        // Only the part after the headers is encrypted: 12 bytes of message header and 100 of
        // security header stay as they are, so the first row comes to 12 + 100 + 512 = 624.
        EXPECT_EQ(layout.message_size, 12 + 100 + r.k * r.blocks);
    }
}

TEST(OpcUaSecuritySizes, SymmetricGoldenRows) {
    struct Row {
        SecurityMode mode;
        std::size_t w, size;
        int padding;  // -1: no padding
    };
    // With encryption, the size is 16 clear bytes plus w, one padding size byte, the padding and a
    // 32-byte signature: 16 + 20 + 1 + 11 + 32 = 80. At w = 31 no padding is needed, and at 32 a
    // whole block is added. Signing alone gives 16 + 20 + 32 = 68.
    const Row rows[] = {
        {SecurityMode::SignAndEncrypt, 20, 80, 11},
        {SecurityMode::SignAndEncrypt, 31, 80, 0},
        {SecurityMode::SignAndEncrypt, 32, 96, 15},
        {SecurityMode::Sign, 20, 68, -1},
    };
    for (const auto& r : rows) {
        Pair pair(SecurityPolicy::Basic256Sha256, r.mode);
        // The row's w counts the 8-byte sequence header, so the service itself is 8 bytes shorter.
        const Bytes service(r.w - 8, 0xAB);
        auto chunk = opcua_protect_message(*pair.client, "MSG", 'F', 7, 8, 9, 10, service);
        ASSERT_TRUE(chunk) << text_of(chunk);
        ASSERT_EQ(chunk->size(), r.size);
        // The size field at bytes 4 to 7 must give the final length, with padding and signature
        // counted in.
        EXPECT_EQ(UaReader(std::span(*chunk).subspan(4, 4)).read_u32().value(), r.size);
        // The type character is passed apart and the span starts after the 8-byte message header.
        // The signature covers that header, so the receiver has to rebuild it from what it is
        // given.
        auto opened = opcua_unprotect_chunk(*pair.server, pair.server->server_keys(), 'F', std::span(*chunk).subspan(8));
        ASSERT_TRUE(opened) << opcua_error_text(opened.error());
        EXPECT_EQ(opened->service, service);
        // Four different numbers, so two fields exchanged by writer or reader would show.
        EXPECT_EQ(opened->channel_id, 7u);
        EXPECT_EQ(opened->token_id, 8u);
        EXPECT_EQ(opened->sequence_number, 9u);
        EXPECT_EQ(opened->request_id, 10u);
    }
}

// ------------------------------------------------------------------------------------------
// symmetric protection

TEST(OpcUaSecuritySymmetric, RoundTripEveryPolicyModeAndChunkPayload) {
    for (auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128_Sha256_RsaOaep,
                        SecurityPolicy::Aes256_Sha256_RsaPss}) {
        for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
            Pair pair(policy, mode);
            // The sizes lie just below, on and above an AES block, then come many blocks and
            // finally the most that fits into one chunk.
            for (std::size_t n : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{1000},
                                  pair.client->max_chunk_payload(8192)}) {
                Bytes service(n);
                // The step of 7 makes neighbouring bytes differ and repeats only after 256, so
                // shifted or exchanged blocks would not compare equal.
                for (std::size_t i = 0; i < n; ++i) service[i] = static_cast<std::uint8_t>(i * 7);
                auto chunk = opcua_protect_message(*pair.client, "MSG", 'C', 1, 2, 3, 4, service);
                ASSERT_TRUE(chunk);
                EXPECT_LE(chunk->size(), 8192u);
                if (mode == SecurityMode::SignAndEncrypt) {
                    // The first 16 bytes, message header, channel id and token id, stay readable;
                    // everything after them must be whole AES blocks.
                    EXPECT_EQ((chunk->size() - 16) % 16, 0u);
                }
                auto opened = opcua_unprotect_chunk(*pair.server, pair.server->server_keys(), 'C', std::span(*chunk).subspan(8));
                ASSERT_TRUE(opened) << opcua_error_text(opened.error());
                EXPECT_EQ(opened->service, service);
            }
            // The largest payload fills the chunk limit exactly in SignAndEncrypt (whole blocks).
            const auto max = pair.client->max_chunk_payload(8192);
            // One byte more has to pass the limit in both modes. Encrypted, 8135 service bytes
            // give 16 + 8 + 8135 + 1 + 32 = 8192, and one more starts a new block. Signed only,
            // the limit is reached at 8136.
            auto full = opcua_protect_message(*pair.client, "MSG", 'C', 1, 2, 3, 4, Bytes(max + 1));
            EXPECT_GT(full->size(), 8192u);
        }
    }
}

TEST(OpcUaSecuritySymmetric, AFlippedBitAnywhereIsRefused) {
    for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
        Pair pair(SecurityPolicy::Aes128_Sha256_RsaOaep, mode);
        const Bytes service(40, 0x5A);
        auto chunk = opcua_protect_message(*pair.client, "MSG", 'F', 1, 2, 3, 4, service);
        ASSERT_TRUE(chunk);
        // Byte 3 is the chunk type; bytes 0-2 and the size are rebuilt from what was read.
        ASSERT_TRUE(opcua_unprotect_chunk(*pair.server, pair.server->server_keys(), 'F', std::span(*chunk).subspan(8)));
        // The untouched chunk was opened just before, so each refusal in this loop comes from the
        // flipped bit and not from a wrong setup.
        for (std::size_t at = 3; at < chunk->size(); ++at) {
            // Bytes 4 to 7 are the size, which the receiver does not take from the chunk; flipping
            // them would change nothing it sees.
            if (at >= 4 && at < 8) continue;
            // The lowest and the highest bit of each byte stand for all eight.
            for (int bit : {0, 7}) {
                // A new copy for each flip, so that every chunk differs from the good one in a
                // single bit.
                Bytes bad = *chunk;
                bad[at] ^= static_cast<std::uint8_t>(1 << bit);
                // The type character comes from the altered copy, because byte 3 lies outside the
                // span and its flip would otherwise never reach the check.
                auto opened = opcua_unprotect_chunk(*pair.server, pair.server->server_keys(), static_cast<char>(bad[3]),
                                                    std::span(bad).subspan(8));
                EXPECT_FALSE(opened) << "byte " << at << " bit " << bit;
            }
        }
    }
}

TEST(OpcUaSecuritySymmetric, PaddingAndShortChunks) {
    // strip_padding's table: the padding bytes' values are never looked at.
    const std::vector<std::pair<Bytes, std::string>> rows = {
        {Bytes(8, 0), "protocol error: secured body too short"},
        {[] { Bytes b(100, 1); b.back() = 200; return b; }(), "protocol error: invalid padding size"},
        {[] { Bytes b(12, 0); b.back() = 9; return b; }(), "protocol error: padding overran body"},
        {[] { Bytes b(16, 0xEE); b[13] = 1; b[14] = 9; b[15] = 2; return b; }(), "ok"},
    };
    // The plain text is an 8-byte sequence header, the service, the PaddingSize byte and the
    // padding, with the size read from the last byte. Eight bytes leave no room for it, a size of
    // 200 exceeds the 100 bytes present, and 9 in a body of 12 would cut into the sequence header.
    for (const auto& [plain, want] : rows) EXPECT_EQ(text_of(strip_padding(plain)), want);
    // Sixteen bytes, less the 8-byte header, the size byte and two of padding, leave five. Byte 13
    // holds 0xEE and not 2 here, and the result is the same.
    EXPECT_EQ(*strip_padding([] { Bytes b(16, 0xEE); b[15] = 2; return b; }()), Bytes(5, 0xEE));

    Pair sign(SecurityPolicy::Basic256Sha256, SecurityMode::Sign);
    Pair enc(SecurityPolicy::Basic256Sha256, SecurityMode::SignAndEncrypt);
    // The error text tells which check refused the body, so the rows below also fix the order of
    // the checks.
    auto fail = [](const Pair& p, std::span<const std::uint8_t> body) {
        auto r = opcua_unprotect_chunk(*p.server, p.server->server_keys(), 'F', body);
        return r ? std::string("ok") : opcua_error_text(r.error());
    };
    // Channel id and token id take 8 bytes, so with 7 not even these can be read.
    EXPECT_EQ(fail(sign, Bytes(7)), "protocol error: MSG chunk too short");
    // A signed body needs 8 bytes of ids, 8 of sequence header and 32 of signature. 47 is one
    // short of that sum, and 48 passes the length check and fails at the signature.
    EXPECT_EQ(fail(sign, Bytes(47)), "protocol error: signed MSG chunk too short");
    EXPECT_EQ(fail(sign, Bytes(48)), "protocol error: MSG signature invalid");
    // 32 encrypted bytes could hold a signature and nothing else. One byte more gets past this
    // check and is then stopped by the block size.
    EXPECT_EQ(fail(enc, Bytes(8 + 32)), "protocol error: encrypted MSG chunk too short");
    EXPECT_EQ(fail(enc, Bytes(8 + 33)), "AES decrypt: length 33 is not a multiple of 16");

    // A SignAndEncrypt chunk whose padding bytes differ from its PaddingSize byte, signed and
    // encrypted properly by hand, is accepted.
    const auto& keys = *enc.client->client_keys();
    ByteWriter w;
    // The size adds 16 bytes of clear header, 11 of sequence header and service, 5 of padding with
    // its size byte, and 32 of signature: 64 in all, of which the last 48 are encrypted.
    w.text("MSG").u8('F').u32le(16 + 11 + 5 + 32).u32le(1).u32le(2).u32le(3).u32le(4);
    w.bytes(Bytes{9, 9, 9}).bytes(Bytes{4, 0, 0, 0, 4});  // PaddingSize 4, then padding 0 0 0 4
    Bytes plain = w.take();
    unsigned int mac_len = 0;
    std::array<std::uint8_t, 32> mac{};
    // The signature is made over the plain text from the first header byte on, so it has to be
    // computed before encryption and with the final size already in the header.
    HMAC(EVP_sha256(), keys.signing_key.data(), static_cast<int>(keys.signing_key.size()), plain.data(), plain.size(),
         mac.data(), &mac_len);
    plain.insert(plain.end(), mac.begin(), mac.end());
    // The first 16 bytes go into the chunk unencrypted, since the receiver needs the token id to
    // choose its keys.
    Bytes chunk(plain.begin(), plain.begin() + 16);
    Bytes cipher(plain.size());
    int len = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, keys.encryption_key.data(), keys.iv.data());
    // The 48 bytes are already whole blocks, so OpenSSL's own padding is turned off, and the
    // update call alone delivers all of the ciphertext.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, cipher.data(), &len, plain.data() + 16, static_cast<int>(plain.size() - 16));
    EVP_CIPHER_CTX_free(c);
    // The buffer was made as long as the whole plain text, header included; this cuts it to the 48
    // bytes really written.
    cipher.resize(static_cast<std::size_t>(len));
    chunk.insert(chunk.end(), cipher.begin(), cipher.end());
    auto opened = opcua_unprotect_chunk(*enc.server, enc.server->server_keys(), 'F', std::span(chunk).subspan(8));
    ASSERT_TRUE(opened) << opcua_error_text(opened.error());
    // After decryption the last padding byte, 4, decides: 16 - 8 - 1 - 4 leaves the three service
    // bytes, whatever the other padding bytes hold.
    EXPECT_EQ(opened->service, (Bytes{9, 9, 9}));
}

// Opening in place returns a view into the caller's buffer instead of a copy. The service must
// therefore be compared before the buffer is filled again, and it is not valid beyond that.
TEST(OpcUaSecuritySymmetric, OpenedInPlaceTheServiceIsAPartOfTheChunk) {
    // Compares both ends, so a part that starts inside but runs past the end is rejected too.
    const auto inside = [](std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
        return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
    };
    for (auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128_Sha256_RsaOaep,
                        SecurityPolicy::Aes256_Sha256_RsaPss}) {
        for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
            Pair pair(policy, mode);
            // One buffer for every chunk, a larger one first: what is left of it must not leak
            // into a later, smaller chunk.
            Bytes buffer;
            for (std::size_t n : {std::size_t{3000}, std::size_t{0}, std::size_t{17}, std::size_t{1000}}) {
                Bytes service(n);
                // The pattern also depends on n, so bytes left over from a chunk of another size
                // would not match by chance.
                for (std::size_t i = 0; i < n; ++i) service[i] = static_cast<std::uint8_t>(i * 13 + n);
                ASSERT_TRUE(opcua_protect_message_into(buffer, *pair.client, "MSG", 'C', 1, 2, 3, 4, service));
                // Keys, IV and numbers are the same in both calls, so the results must be equal.
                // The comparison includes the length, which shows that the buffer shrank along
                // with the chunk.
                EXPECT_EQ(buffer, *opcua_protect_message(*pair.client, "MSG", 'C', 1, 2, 3, 4, service));
                const auto body = std::span(buffer).subspan(8);
                // Decrypts over the chunk itself: in SignAndEncrypt the buffer no longer holds the
                // ciphertext afterwards.
                auto opened = opcua_unprotect_chunk_in_place(*pair.server, pair.server->server_keys(), 'C', body);
                ASSERT_TRUE(opened) << opcua_error_text(opened.error());
                EXPECT_TRUE(inside(opened->service, body));
                EXPECT_EQ(Bytes(opened->service.begin(), opened->service.end()), service);
                EXPECT_EQ(opened->channel_id, 1u);
                EXPECT_EQ(opened->token_id, 2u);
                EXPECT_EQ(opened->sequence_number, 3u);
                EXPECT_EQ(opened->request_id, 4u);
            }
        }
    }
    // The padding is stripped by narrowing: the same answers as strip_padding, inside its input.
    for (const auto& plain : {Bytes(8, 0), [] { Bytes b(12, 0); b.back() = 9; return b; }(),
                              [] { Bytes b(16, 0xEE); b[15] = 2; return b; }()}) {
        auto view = strip_padding_view(plain);
        auto copy = strip_padding(plain);
        // Checked before either result is read, so the view and the copy are both present or both
        // errors from here on.
        ASSERT_EQ(view.has_value(), copy.has_value());
        if (!view) {
            EXPECT_EQ(opcua_error_text(view.error()), opcua_error_text(copy.error()));
            continue;
        }
        EXPECT_TRUE(inside(*view, plain));
        EXPECT_EQ(Bytes(view->begin(), view->end()), *copy);
    }
}

// The copying and the in-place variant must give the same error for the same input, so a caller
// can change between them without seeing other messages.
TEST(OpcUaSecuritySymmetric, InPlaceAndCopyingOpenRefuseAlike) {
    Pair sign(SecurityPolicy::Basic256Sha256, SecurityMode::Sign);
    Pair enc(SecurityPolicy::Basic256Sha256, SecurityMode::SignAndEncrypt);
    // Serves as the base for the last two rows: one cuts a byte, so the ciphertext is no longer
    // whole blocks, and the other flips a bit inside the first encrypted block.
    const Bytes good = *opcua_protect_message(*enc.client, "MSG", 'F', 1, 2, 3, 4, Bytes(40, 0x5A));
    const std::vector<std::pair<const Pair*, Bytes>> rows = {
        {&sign, Bytes(7)},
        {&sign, Bytes(47)},
        {&sign, Bytes(48)},
        {&enc, Bytes(8 + 32)},
        {&enc, Bytes(8 + 33)},
        {&enc, Bytes(good.begin() + 8, good.end() - 1)},
        {&enc, [&] { Bytes b(good.begin() + 8, good.end()); b[20] ^= 1; return b; }()},
    };
    for (const auto& [pair, body] : rows) {
        auto copied = opcua_unprotect_chunk(*pair->server, pair->server->server_keys(), 'F', body);
        // The in-place variant writes into its input, so it gets a copy and the row stays as it
        // was.
        Bytes mine = body;
        auto in_place = opcua_unprotect_chunk_in_place(*pair->server, pair->server->server_keys(), 'F', mine);
        ASSERT_FALSE(copied);
        ASSERT_FALSE(in_place);
        EXPECT_EQ(opcua_error_text(in_place.error()), opcua_error_text(copied.error())) << body.size();
    }
}

TEST(OpcUaSecuritySymmetric, KeysAndModeChecks) {
    test::TempDir dir;
    // Made directly and not through Pair, because Pair sets keys at once and this test needs a
    // context that has none.
    auto ctx = SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, SecurityMode::Sign, identity(0),
                                             identity(1).certificate, "h:1", dir.path());
    ASSERT_TRUE(ctx);
    auto sent = opcua_protect_message(**ctx, "MSG", 'F', 1, 2, 3, 4, Bytes(4));
    EXPECT_EQ(text_of(sent), "symmetric keys not derived");
    // 64 zero bytes would be long enough for a signed body, so the answer is about the missing
    // keys and not about the length.
    auto got = opcua_unprotect_chunk(**ctx, (*ctx)->server_keys(), 'F', Bytes(64));
    EXPECT_EQ(opcua_error_text(got.error()), "symmetric keys not derived");
    auto none = SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, SecurityMode::None, identity(0),
                                              identity(1).certificate, "h:1", dir.path());
    ASSERT_TRUE(none);
    (*none)->derive_keys(Bytes(32, 1));
    // The keys were derived just before, so the call gets past the key check and reaches the one
    // for the mode. Creating the context with this mode is allowed.
    EXPECT_EQ(text_of(opcua_protect_message(**none, "MSG", 'F', 1, 2, 3, 4, Bytes(4))), "SecurityMode::None in secure context");
    auto no_policy = SecuredChannelContext::create(SecurityPolicy::None, SecurityMode::Sign, identity(0),
                                                   identity(1).certificate, "h:1", dir.path());
    // A policy without a suite is refused at creation, before there is a context that could be
    // used.
    EXPECT_FALSE(no_policy);
}

// ------------------------------------------------------------------------------------------
// asymmetric: the secured OPN between our context and its mirror

TEST(OpcUaSecurityAsymmetric, OpenRequestAndResponseEveryPolicy) {
    for (auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128_Sha256_RsaOaep,
                        SecurityPolicy::Aes256_Sha256_RsaPss}) {
        Pair pair(policy, SecurityMode::SignAndEncrypt);
        const Bytes service(100, 0x42);  // W = 108
        // The channel id is 0, as the server has not given one yet; 51 and 52 are the sequence
        // number and the request id that the mirror must read back.
        auto request = opcua_encrypt_open_request(*pair.client, 0, 51, 52, service);
        ASSERT_TRUE(request) << text_of(request);
        // 12 bytes of message header and channel id, then three fields with a 4-byte length each:
        // the policy URI, the client certificate and the 20-byte thumbprint of the server's
        // certificate.
        const std::size_t header = 12 + 4 + security_policy_uri(policy).size() + 4 + identity(0).certificate.size() + 4 + 20;
        // All three policies come to two blocks of 256 here. The sum of 108 + 1 + 256 = 365 does
        // not fit one block of 214 or 190, but it does fit two.
        EXPECT_EQ(request->size(), header + 512);
        EXPECT_EQ(UaReader(std::span(*request).subspan(4, 4)).read_u32().value(), request->size());
        // The mirror opens it: decrypts with the server key, verifies our signature.
        auto opened = opcua_decrypt_open_response(*pair.server, 'F', std::span(*request).subspan(8));
        // The function named for responses also opens requests when it runs in the mirror, because
        // each context knows only its own key and the peer's certificate.
        ASSERT_TRUE(opened) << opcua_error_text(opened.error());
        EXPECT_EQ(opened->service, service);
        EXPECT_EQ(opened->sequence_number, 51u);
        EXPECT_EQ(opened->request_id, 52u);

        // A flipped bit anywhere after the size field is refused.
        for (std::size_t at : {std::size_t{3}, std::size_t{9}, header - 1, header, request->size() - 1}) {
            // The places are the chunk type, the channel id, the last thumbprint byte, the first
            // encrypted byte and the last one, so clear headers and ciphertext are both covered.
            Bytes bad = *request;
            bad[at] ^= 0x01;
            EXPECT_FALSE(opcua_decrypt_open_response(*pair.server, static_cast<char>(bad[3]), std::span(bad).subspan(8)))
                << "byte " << at;
        }
    }
}

TEST(OpcUaSecurityAsymmetric, OpenResponseFailures) {
    Pair pair(SecurityPolicy::Basic256Sha256, SecurityMode::Sign);
    // A response from another key (identity 2 claiming to be the server).
    Pair forged(SecurityPolicy::Basic256Sha256, SecurityMode::Sign, 2);
    // The stranger encrypts to the client's real certificate, so decryption works and the refusal
    // comes from checking the signature against the certificate the client was set up with.
    auto response = opcua_encrypt_open_request(*forged.server, 5, 1, 1, Bytes(60, 1));
    ASSERT_TRUE(response);
    auto refused = opcua_decrypt_open_response(*pair.client, 'F', std::span(*response).subspan(8));
    ASSERT_FALSE(refused);
    EXPECT_EQ(opcua_error_text(refused.error()), "protocol error: OPN response signature invalid");

    // A ciphertext that is not whole client-key blocks.
    ByteWriter w;
    // The security header is written by hand with correct values, so what is refused is the
    // encrypted part after it.
    write_u32(w, 5);
    write_string(w, security_policy_uri(SecurityPolicy::Basic256Sha256));
    write_byte_string(w, identity(1).certificate);
    write_byte_string(w, pair.client->client_thumbprint());
    w.zeros(300);
    auto short_cipher = opcua_decrypt_open_response(*pair.client, 'F', w.data());
    // The client key takes blocks of 256 bytes, and 300 is one block and 44 bytes over.
    EXPECT_EQ(opcua_error_text(short_cipher.error()), "ciphertext 300 not a multiple of key size 256");
    // Whole blocks that are no OAEP ciphertext.
    Bytes junk = w.take();
    // Shortens the zero tail from 300 to 256 bytes, one whole block, so the length check passes
    // and the RSA step itself has to refuse it.
    junk.resize(junk.size() - 300 + 256, 0x33);
    auto undecryptable = opcua_decrypt_open_response(*pair.client, 'F', junk);
    // Only the start is compared, as the remainder of the text comes from the RSA failure itself.
    EXPECT_TRUE(opcua_error_text(undecryptable.error()).starts_with("RSA decrypt: ")) << opcua_error_text(undecryptable.error());

    // A properly signed response that names another policy is refused after verifying.
    Pair other(SecurityPolicy::Aes128_Sha256_RsaOaep, SecurityMode::Sign);
    // This policy uses the same RSA signature and OAEP hash as the client's, so the reply decrypts
    // and verifies. What is left to refuse is the policy name in the header.
    auto wrong_policy = opcua_encrypt_open_request(*other.server, 5, 1, 1, Bytes(60, 1));
    auto r = opcua_decrypt_open_response(*pair.client, 'F', std::span(*wrong_policy).subspan(8));
    EXPECT_TRUE(opcua_error_text(r.error()).starts_with("protocol error: OPN response names policy")) << opcua_error_text(r.error());
}

TEST(OpcUaSecurityAsymmetric, OaepBlocksAndKeyLimits) {
    test::TempDir dir;
    auto ctx = SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, SecurityMode::Sign, identity(0),
                                             identity(1).certificate, "h:1", dir.path());
    ASSERT_TRUE(ctx);
    // 214 is the most that one 256-byte block takes with SHA-1, so 214 gives one block, while 215
    // and 428 give two.
    for (std::size_t n : {std::size_t{1}, std::size_t{214}, std::size_t{215}, std::size_t{428}}) {
        auto c = rsa_oaep_encrypt_blocks((*ctx)->server_public_key(), OaepHash::Sha1, Bytes(n, 7));
        ASSERT_TRUE(c);
        // Adding 213 before dividing by 214 rounds up: 214 gives 427 / 214 = 1, and 215 gives 428
        // / 214 = 2.
        EXPECT_EQ(c->size(), 256 * ((n + 213) / 214));
    }
    // Three bytes that are no public key have to come back as an error result.
    auto bad = rsa_oaep_encrypt_blocks(Bytes{1, 2, 3}, OaepHash::Sha1, Bytes(4));
    EXPECT_TRUE(opcua_error_text(bad.error()).starts_with("RSA encrypt: "));

    // Server keys outside 2048 to 4096 bits and certificates that are no RSA certificates.
    const auto make = [&](const std::string& args) {
        const auto pem = dir.path() / "c.pem";
        const auto der = dir.path() / "c.der";
        // The second command turns the PEM file into DER and runs only if the first one succeeded.
        shell_output(fmt::format("openssl req -x509 {} -nodes -keyout {} -out {} -days 1 -subj /CN=t 2>/dev/null && "
                                 "openssl x509 -in {} -outform DER -out {}",
                                 args, (dir.path() / "k.pem").string(), pem.string(), pem.string(), der.string()));
        return read_file(der);
    };
    const auto small = make("-newkey rsa:1024");
    const auto ec = make("-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
    // All three use a name with no pin, so the certificate itself is examined. An RSA key that is
    // too short is reported under the same opening words as a key of another kind.
    for (const auto& [cert, prefix] : {std::pair{small, "certificate is not RSA: a key of 1024 bits"},
                                       std::pair{ec, "certificate is not RSA: "}, std::pair{Bytes{0x30, 0x03, 1}, "parse certificate: "}}) {
        auto r = SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, SecurityMode::Sign, identity(0), cert,
                                               "other:1", dir.path());
        ASSERT_FALSE(r);
        EXPECT_TRUE(opcua_error_text(r.error()).starts_with(prefix)) << opcua_error_text(r.error());
    }
}

TEST(OpcUaSecurityTrust, ChangedPinFailsFirstAndNewPinsWaitForTheResponse) {
    test::TempDir dir;
    auto first = SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, SecurityMode::Sign, identity(0),
                                               identity(1).certificate, "plc:4840", dir.path());
    ASSERT_TRUE(first);
    EXPECT_FALSE(fs::exists(dir.path() / "trusted.txt"));  // nothing pinned before a verified response
    // Stands in for a verified response: creating the context only remembers the pin, and this
    // call writes it.
    ASSERT_TRUE((*first)->save_pending_pin());
    const auto pinned = read_file(dir.path() / "trusted.txt");
    EXPECT_FALSE(pinned.empty());
    // The same name with another certificate is refused while the context is being created, so no
    // connection is needed to notice the change.
    auto changed = SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, SecurityMode::Sign, identity(0),
                                                 identity(2).certificate, "plc:4840", dir.path());
    ASSERT_FALSE(changed);
    EXPECT_TRUE(opcua_error_text(changed.error()).starts_with("certificate fingerprint changed for plc:4840: pinned "))
        << opcua_error_text(changed.error());
    // The refused attempt must not replace or extend the stored pin; otherwise a second try with
    // the new certificate would succeed.
    EXPECT_EQ(read_file(dir.path() / "trusted.txt"), pinned);
    // Even an unparsable certificate under a pinned key fails with the pin, before parsing.
    auto junk = SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, SecurityMode::Sign, identity(0), Bytes{1},
                                              "plc:4840", dir.path());
    // The single byte would also fail to parse. Getting the pin error shows that the fingerprint
    // is compared on the raw bytes first.
    EXPECT_TRUE(opcua_error_text(junk.error()).starts_with("certificate fingerprint changed"));
}

// ------------------------------------------------------------------------------------------
// the secured exchange against a scripted server that opens our chunks with the mirror context

namespace {

// The size field counts the whole message, so it is the body plus the 8 bytes of type, chunk type
// and size.
Bytes message(std::string_view type, char chunk_type, std::span<const std::uint8_t> body) {
    ByteWriter w;
    w.text(type).u8(static_cast<std::uint8_t>(chunk_type)).u32le(static_cast<std::uint32_t>(body.size() + 8)).bytes(body);
    return w.take();
}

// Type id, timestamp, request handle, a service result of 0 for good, an empty diagnostics byte, a
// string table length of -1 for no table, and an empty extension object. The reader goes through
// them in this order.
Bytes response_header(std::uint32_t type_id, std::uint32_t handle) {
    ByteWriter w;
    write_node_id(w, NodeId{0, type_id});
    write_i64(w, 0);
    write_u32(w, handle);
    write_u32(w, 0);
    write_u8(w, 0);
    write_i32(w, -1);
    write_extension_object(w, ExtensionObject{});
    return w.take();
}

// Plays the server inside the write callback of a scripted connection. An OPN sets new keys on the
// mirror, and each later MSG is opened with them and answered under the token that the test asked
// for. The fields can be changed before the exchange to make a reply wrong in one single respect.
struct MirrorServer {
    Pair pair{SecurityPolicy::Basic256Sha256, SecurityMode::SignAndEncrypt};
    // Taken from the pair, so the pair has to be declared before it.
    std::shared_ptr<SecuredChannelContext> signer = pair.server;  // who signs the OPN response
    std::size_t nonce_size = 32;
    std::uint32_t channel_id = 5;
    // A renewal counts this up by one, so the second token is 41 and the previous one can be named
    // as token_id - 1.
    std::uint32_t token_id = 40;
    // Raised before each use, so the first reply carries 901 and the numbers grow across OPN and
    // MSG replies alike.
    std::uint32_t sequence = 900;
    // Set by a renewal only. A reply that asks for the previous keys therefore needs a renewal to
    // have come first.
    std::optional<SymmetricKeys> previous_sending;
    // Problems inside the callback are stored here for the test to check, as the callback has no
    // way to hand back a result.
    std::vector<std::string> errors;
    // MSG answers: which token (and so which keys) each reply uses: 0 current, 1 previous, 2 the
    // previous token's id under the current keys.
    std::vector<int> reply_tokens;

    // Opens the request with the mirror, reads on to its nonce, derives both sets of keys and
    // builds the reply. An empty result means that the request could not be opened or the reply
    // not protected.
    Bytes open_reply(std::span<const std::uint8_t> chunk) {
        auto req = opcua_decrypt_open_response(*pair.server, static_cast<char>(chunk[3]), chunk.subspan(8));
        if (!req) {
            errors.push_back(opcua_error_text(req.error()));
            return {};
        }
        // The fields have no tags, so each one in front of the handle, the request type and the
        // nonce has to be read in turn, even though its value is dropped.
        UaReader r(req->service);
        (void)r.read_node_id();
        (void)r.read_node_id();
        (void)r.read_i64();
        // Repeated in the reply header, which is how a response names the request it belongs to.
        const auto handle = *r.read_u32();
        (void)r.read_u32();
        (void)r.read_string();
        (void)r.read_u32();
        (void)r.read_extension_object();
        (void)r.read_u32();
        const auto type = *r.read_u32();
        (void)r.read_u32();
        const Bytes nc = r.read_byte_string().value().value_or(Bytes{});
        // 1 is a renewal. The sending keys have to be saved here, before the call below overwrites
        // them.
        if (type == 1) {
            previous_sending = pair.server->client_keys();
            ++token_id;
        }
        // The fill byte depends on the token: 0x40 + 40 gives 0x68 and the renewal 0x69. A new
        // token thus has a new nonce and other keys.
        const Bytes ns(nonce_size, static_cast<std::uint8_t>(0x40 + token_id));
        // The server sends with keys made from the client nonce as secret and its own as seed, and
        // receives with the reverse, in line with the order used in Pair.
        pair.server->set_keys_for_test(p_sha256(nc, ns, 32, 32, 16), p_sha256(ns, nc, 32, 32, 16));
        ByteWriter w;
        w.bytes(response_header(kOpenSecureChannelResponseId, handle));
        // Protocol version, channel id, token id, creation time and a lifetime of 600000 ms,
        // followed by the server nonce.
        w.u32le(0).u32le(channel_id).u32le(token_id).u64le(0).u32le(600000);
        write_byte_string(w, ns);
        // An OPN reply has the same layout as a request, so the same function builds it; the
        // request id is the one that came in.
        auto out = opcua_encrypt_open_request(*signer, channel_id, ++sequence, req->request_id, w.data());
        return out ? *out : Bytes{};
    }

    void attach(wb::testing::CommScript& script) {
        // The callback holds a pointer to this object, so the object must neither move nor die
        // while the script is in use. That is why mirror_open keeps it on the heap.
        script.on_write = [this](std::span<const std::uint8_t> bytes, wb::testing::CommScript& sc) {
            // Each write is taken as one complete chunk that starts with its three-letter type.
            const std::string type(bytes.begin(), bytes.begin() + 3);
            if (type == "HEL") {
                ByteWriter w;
                // Version, the two buffer sizes of 65535, and 0 for the message size and the chunk
                // count, meaning no limit.
                w.u32le(0).u32le(65535).u32le(65535).u32le(0).u32le(0);
                return sc.push(message("ACK", 'F', w.data()));
            }
            if (type == "OPN") return sc.push(open_reply(bytes));
            // A CLO ends up here and gets no reply, as closing a channel is not answered.
            if (type != "MSG") return;
            auto req = opcua_unprotect_chunk(*pair.server, pair.server->server_keys(), static_cast<char>(bytes[3]),
                                             bytes.subspan(8));
            // Notes the error and sends nothing, so the client's request fails too and the test
            // can see why in errors.
            if (!req) return errors.push_back(opcua_error_text(req.error()));
            // Each entry serves one reply, front first; once the list is used up, replies go out
            // under the current token.
            const int which = reply_tokens.empty() ? 0 : reply_tokens.front();
            const bool old = which == 1;
            if (!reply_tokens.empty()) reply_tokens.erase(reply_tokens.begin());
            auto keys = pair.server->client_keys();
            // Swaps only the sending keys. The receiving keys stay, since the client already sends
            // with its new ones.
            if (old) pair.server->set_keys_for_test(*previous_sending, *pair.server->server_keys());
            const Bytes service = response_header(634, 1);
            // Both 1 and 2 name the earlier token. They differ in the keys: case 1 uses the old
            // ones swapped in above, case 2 the current ones.
            auto reply = opcua_protect_message(*pair.server, "MSG", 'F', channel_id, which != 0 ? token_id - 1 : token_id,
                                               ++sequence, req->request_id, service);
            // Restores the current sending keys, or the next reply would be protected with the old
            // ones.
            if (old) pair.server->set_keys_for_test(*keys, *pair.server->server_keys());
            sc.push(*reply);
        };
    }
};

struct MirrorRig {
    MirrorServer server;
    std::shared_ptr<wb::testing::CommScript> script;
    std::optional<SecureChannel> channel;
    // Keeps the result of opening the channel without asserting on it, so tests of refusals can
    // look at the error.
    UaResult<void> opened;
};

std::unique_ptr<MirrorRig> mirror_open(const std::function<void(MirrorServer&)>& setup = {}) {
    // Allocated so that the address of the server stays the same after the rig is returned; the
    // script's callback points to it.
    auto rig = std::make_unique<MirrorRig>();
    // Runs before the first byte is exchanged, so a changed signer or nonce size already applies
    // to the first OPN.
    if (setup) setup(rig->server);
    auto [comm, script] = wb::testing::scripted_comm();
    rig->script = script;
    rig->server.attach(*script);
    CommPtr link = std::move(comm);
    auto ch = test::run_task([&]() -> Task<UaResult<SecureChannel>> {
        co_return co_await opcua_send_hello("opc.tcp://127.0.0.1:4840", std::move(link));
    });
    EXPECT_TRUE(ch);
    rig->channel.emplace(std::move(*ch));
    rig->opened = test::run_task([&]() -> Task<UaResult<void>> {
        // The channel uses the pair's own client context, so tests can read the keys and the nonce
        // it derived straight from the pair.
        co_return co_await opcua_open_secure_channel(*rig->channel, rig->server.pair.client);
    });
    return rig;
}

// The body is filler: the mirror opens the chunk but does not look into the service, so 20
// arbitrary bytes will do.
UaResult<Bytes> mirror_request(SecureChannel& ch) {
    const Bytes body(20, 1);
    return test::run_task([&]() -> Task<UaResult<Bytes>> { co_return co_await opcua_send_request(ch, 631, body); });
}

}  // namespace

TEST(OpcUaSecurityExchange, OpenPinsOnlyAfterTheSignatureVerified) {
    auto rig = mirror_open();
    ASSERT_TRUE(rig->opened) << opcua_error_text(rig->opened.error());
    EXPECT_TRUE(rig->server.errors.empty());
    EXPECT_TRUE(rig->channel->is_secured());
    EXPECT_EQ(rig->channel->channel_id, 5u);
    EXPECT_EQ(rig->channel->client_certificate(), identity(0).certificate);
    EXPECT_EQ(rig->channel->client_nonce()->size(), 32u);
    // The pin exists now, after a verified response. The refusal test below looks for the same
    // file and must not find it.
    EXPECT_TRUE(fs::exists(rig->server.pair.dir.path() / "tls" / "trusted.txt"));
    auto reply = mirror_request(*rig->channel);
    ASSERT_TRUE(reply) << opcua_error_text(reply.error());
    EXPECT_TRUE(opcua_check_response(*reply, 634));

    // CLO travels protected.
    test::run_task([&]() -> Task<void> { co_await opcua_close_channel(*rig->channel); });
    // The last write of the connection, taken after the close has run to its end.
    const auto& clo = rig->script->writes.back();
    ASSERT_EQ(std::string(clo.begin(), clo.begin() + 3), "CLO");
    EXPECT_EQ((clo.size() - 16) % 16, 0u);
    // The type is passed as CLO because the signature covers the message header; with the usual
    // MSG the rebuilt header would not match.
    EXPECT_TRUE(opcua_unprotect_chunk(*rig->server.pair.server, rig->server.pair.server->server_keys(), 'F',
                                      std::span(clo).subspan(8), "CLO"));
}

TEST(OpcUaSecurityExchange, RefusedResponsesPinNothingAndDeriveNothing) {
    // Each row spoils one thing: the key that signs the reply, or the length of the server nonce.
    // The stranger's context outlives its temporary pair because it is held by a shared pointer.
    const std::vector<std::pair<std::function<void(MirrorServer&)>, std::string>> rows = {
        {[](MirrorServer& s) { s.signer = Pair(SecurityPolicy::Basic256Sha256, SecurityMode::SignAndEncrypt, 2).server; },
         "protocol error: OPN response signature invalid"},
        {[](MirrorServer& s) { s.nonce_size = 16; }, "protocol error: OPN response carries a 16-byte ServerNonce (expected 32)"},
        {[](MirrorServer& s) { s.nonce_size = 0; }, "protocol error: OPN response carries a 0-byte ServerNonce (expected 32)"},
    };
    for (const auto& [setup, want] : rows) {
        auto rig = mirror_open(setup);
        ASSERT_FALSE(rig->opened);
        EXPECT_EQ(opcua_error_text(rig->opened.error()), want);
        EXPECT_FALSE(fs::exists(rig->server.pair.dir.path() / "tls" / "trusted.txt"));
        // The pair set keys of its own when it was built, so the empty server nonce is what shows
        // that this response led to no derivation.
        EXPECT_TRUE(rig->server.pair.client->server_nonce().empty());  // nothing derived
        EXPECT_FALSE(rig->channel->is_secured());
    }
}

TEST(OpcUaSecurityExchange, RenewalKeepsThePreviousKeysUntilTheNewTokenArrives) {
    auto rig = mirror_open();
    ASSERT_TRUE(rig->opened);
    // Kept to compare with the keys after the renewal, which have to be different.
    const auto first_keys = rig->server.pair.client->server_keys();
    auto renewed = test::run_task([&]() -> Task<UaResult<void>> {
        co_return co_await opcua_open_channel(*rig->channel, OpenRequestType::Renew);
    });
    ASSERT_TRUE(renewed) << opcua_error_text(renewed.error());
    EXPECT_EQ(rig->channel->token_id, 41u);
    EXPECT_NE(rig->server.pair.client->server_keys(), first_keys);
    // Old token with the old keys, then the new token, then the old token again: refused.
    rig->server.reply_tokens = {1, 0, 1};
    // Replies that were under way during a renewal may still use the old token, so this one has to
    // open with the earlier keys.
    auto a = mirror_request(*rig->channel);
    ASSERT_TRUE(a) << opcua_error_text(a.error());
    // A chunk under the new token shows that the server has switched, and the client drops the
    // earlier keys at this point.
    auto b = mirror_request(*rig->channel);
    ASSERT_TRUE(b) << opcua_error_text(b.error());
    auto c = mirror_request(*rig->channel);
    ASSERT_FALSE(c);
    // The earlier keys are gone by now, so the chunk is tried with the new ones, and its signature
    // cannot match.
    EXPECT_EQ(opcua_error_text(c.error()), "protocol error: MSG signature invalid");
    // The mirror opened all three requests, so the client had been sending under its new keys from
    // the first one on.
    EXPECT_TRUE(rig->server.errors.empty());
}

TEST(OpcUaSecurityExchange, AChunkNamingAnEarlierTokenUnderTheNewestKeysOpens) {
    // Its first try with the earlier token's keys decrypts the chunk into noise; the newest keys
    // must still meet the ciphertext.
    auto rig = mirror_open();
    ASSERT_TRUE(rig->opened);
    auto renewed = test::run_task([&]() -> Task<UaResult<void>> {
        co_return co_await opcua_open_channel(*rig->channel, OpenRequestType::Renew);
    });
    ASSERT_TRUE(renewed) << opcua_error_text(renewed.error());
    // The first reply names token 40 but uses the keys of token 41; the second names 40 and really
    // uses its old keys.
    rig->server.reply_tokens = {2, 1};
    auto a = mirror_request(*rig->channel);
    ASSERT_TRUE(a) << opcua_error_text(a.error());
    EXPECT_TRUE(opcua_check_response(*a, 634));
    // Still opens, because the reply before it named the old token. The earlier keys are given up
    // when a chunk names the new token, not when the new keys happen to fit.
    auto b = mirror_request(*rig->channel);
    ASSERT_TRUE(b) << opcua_error_text(b.error());
    EXPECT_TRUE(opcua_check_response(*b, 634));
    EXPECT_TRUE(rig->server.errors.empty());
}

TEST(OpcUaSecurityExchange, RequestsReuseTheChannelsBuffers) {
    auto rig = mirror_open();
    ASSERT_TRUE(rig->opened);
    auto& ch = *rig->channel;
    // The first request brings the buffers to their size, so their addresses are noted after it
    // and not before.
    ASSERT_TRUE(mirror_request(ch));
    const auto* sent = ch.send_buffer.data();
    const auto* received = ch.receive_buffer.data();
    ASSERT_NE(sent, nullptr);
    ASSERT_NE(received, nullptr);
    for (int i = 0; i < 3; ++i) {
        auto reply = mirror_request(ch);
        ASSERT_TRUE(reply) << opcua_error_text(reply.error());
        EXPECT_TRUE(opcua_check_response(*reply, 634));
    }
    // Requests and replies of the same size fit the space already there, so an unchanged address
    // means that nothing was allocated anew.
    EXPECT_EQ(ch.send_buffer.data(), sent);
    EXPECT_EQ(ch.receive_buffer.data(), received);
}

// ------------------------------------------------------------------------------------------
// the client certificate

TEST(OpcUaClientCertificate, StoredOnceReusedAndMadeAgainWhenUnusable) {
    test::TempDir dir;
    const auto where = dir.path() / "opcua";
    test::Runtime rt;
    auto first = rt.run(opcua_client_identity(where));
    ASSERT_TRUE(first) << opcua_error_text(first.error());
    struct stat st {};
    ASSERT_EQ(::stat(where.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the directory is for its owner
    // alone, and the key file can be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((where / "client-key.der").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = rt.run(opcua_client_identity(where));
    ASSERT_TRUE(again);
    // Comparing both parts shows that the pair came from disk, as a newly made one would have
    // another key.
    EXPECT_EQ(again->certificate, first->certificate);
    EXPECT_EQ(again->private_key, first->private_key);

    // What openssl reads in it.
    const auto text = shell_output(fmt::format("openssl x509 -inform DER -in '{}' -noout -text", (where / "client.der").string()));
    // Taken from the text form that openssl prints, so the certificate is judged by another reader
    // than the code that wrote it.
    for (const char* want : {"Version: 3", "sha256WithRSAEncryption", "Issuer: O = WireBench, CN = WireBench",
                             "Subject: O = WireBench, CN = WireBench", "Public-Key: (2048 bit)", "Exponent: 65537",
                             "X509v3 Basic Constraints: critical", "CA:FALSE", "X509v3 Key Usage: critical",
                             "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment",
                             "TLS Web Client Authentication, TLS Web Server Authentication",
                             "URI:urn:WireBench:Client", "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    const auto serial = shell_output(fmt::format("openssl x509 -inform DER -in '{}' -noout -serial", (where / "client.der").string()));
    // 7 characters for "serial=", 32 hex digits and the newline make 40, so the serial number is
    // 16 bytes long.
    EXPECT_EQ(serial.size(), std::string("serial=").size() + 32 + 1) << serial;
    const auto dates = shell_output(fmt::format(
        "openssl x509 -inform DER -in '{}' -noout -startdate -enddate -dateopt iso_8601", (where / "client.der").string()));
    EXPECT_NE(dates.find("notBefore="), std::string::npos);

    // An expired certificate is made again, and so is an unreadable one or one for another URI.
    write_file(where / "client.der", expired_copy(first->certificate, first->private_key));
    auto renewed = rt.run(opcua_client_identity(where));
    ASSERT_TRUE(renewed);
    // The private key is new as well, so an expired certificate leads to a whole new pair and not
    // to a new certificate for the old key.
    EXPECT_NE(renewed->private_key, first->private_key);

    write_file(where / "client.der", Bytes{1, 2, 3});
    auto remade = rt.run(opcua_client_identity(where));
    ASSERT_TRUE(remade);
    EXPECT_NE(remade->certificate, first->certificate);
    auto other_uri = rt.run(opcua_client_identity(where, "urn:other"));
    ASSERT_TRUE(other_uri);
    // The stored certificate is valid but names the default URI, so asking for another URI has to
    // make one again.
    EXPECT_NE(other_uri->certificate, remade->certificate);

    // A URI in the subject alternative name may hold ASCII only, and the last letter here is two
    // bytes of UTF-8, so the function has to refuse it.
    auto bad = opcua_generate_client_cert("urn:caf\xc3\xa9");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(opcua_error_text(bad.error()).starts_with("SAN uri: "));
}

// The random parts must be fresh for each identity. Equal keys would also spoil the other tests,
// which rely on identity 1 not being able to stand in for identity 0.
TEST(OpcUaClientCertificate, TwoGeneratedDifferInKeyAndSerial) {
    const auto& a = identity(0);
    const auto& b = identity(1);
    EXPECT_NE(a.private_key, b.private_key);
    EXPECT_NE(a.certificate, b.certificate);
    EXPECT_EQ(a.application_uri, "urn:WireBench:Client");
}

// ------------------------------------------------------------------------------------------
// live against node-opcua servers

namespace {

constexpr std::uint32_t kReadRequest = 631;

// One node to read, under an empty session token. The server therefore answers with a
// ServiceFault, which takes a protected request and a protected reply without needing a session.
Bytes read_request() {
    ByteWriter w;
    opcua_request_header(w, NodeId{}, 10, 10000);
    write_f64(w, 0);
    write_u32(w, 0);
    write_i32(w, 1);
    write_node_id(w, NodeId{0, std::uint32_t{2258}});
    write_u32(w, 13);
    write_string(w, std::optional<std::string>{});
    write_qualified_name(w, QualifiedName{});
    return w.take();
}

// Owns a server process for the length of a scope. The constructor waits for the script's ready
// line; if that never comes, url stays empty, and callers have to check it before connecting.
struct NodeServer {
    test::ChildProcess proc;
    std::string url;
    Bytes certificate;
    std::uint16_t port = 0;

    NodeServer(const std::string& policy, const std::string& mode, const std::vector<std::string>& extra = {}) {
        port = test::free_loopback_port();
        std::vector<std::string> argv{"node", kPeer, "secure-server", std::to_string(port), policy, mode};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = test::ChildProcess(argv, test::ChildProcess::Stdio::Piped);
        // Other lines that node prints are skipped. The 120 seconds count anew for each line.
        while (auto line = proc.read_line(std::chrono::seconds(120))) {
            if (!line->starts_with("ready ")) continue;
            const auto sp = line->find(' ', 6);
            url = line->substr(6, sp - 6);
            certificate = from_hex(line->substr(sp + 1));
            return;
        }
    }
};

// Takes the URL and the context by value, so both live in the coroutine's frame and the caller's
// arguments may go away while it is suspended.
Task<UaResult<SecureChannel>> secured_connect(std::uint16_t port, std::string url, std::shared_ptr<SecuredChannelContext> ctx) {
    CommTcpClientConnector connector("127.0.0.1", port, 5000, CommLog::make());
    auto link = co_await connector.connect();
    // The connection layer has its own error type, which is converted so that callers deal with
    // one kind of error for all three steps.
    if (!link) co_return ua_fail(OpcUaError::from_comm(link.error()));
    auto channel = co_await opcua_send_hello(std::move(url), std::move(*link));
    if (!channel) co_return ua_fail(channel.error());
    auto opened = co_await opcua_open_secure_channel(*channel, std::move(ctx));
    if (!opened) co_return ua_fail(opened.error());
    // The channel is handed over only after the secured open succeeded; on an earlier failure it
    // ends together with this coroutine.
    co_return std::move(*channel);
}

// The secured OPN, a Read without a session (its protected ServiceFault proves both
// directions), a renewal, the Read again under the new keys, and CLO.
void exchange(test::Runtime& rt, const NodeServer& server, SecurityPolicy policy, SecurityMode mode,
              const ClientIdentity& id, const fs::path& trust) {
    auto ctx = SecuredChannelContext::create(policy, mode, id, server.certificate, fmt::format("127.0.0.1:{}", server.port), trust);
    // An ASSERT leaves this helper only, so a caller goes on after a failure in here.
    ASSERT_TRUE(ctx) << opcua_error_text(ctx.error());
    auto channel = rt.run(secured_connect(server.port, server.url, *ctx));
    ASSERT_TRUE(channel) << opcua_error_text(channel.error());
    EXPECT_TRUE(channel->is_secured());
    EXPECT_EQ((*ctx)->server_nonce().size(), 32u);
    // The same request runs once under the first keys and once under the renewed ones; the renewal
    // happens at the end of the first round.
    for (int round = 0; round < 2; ++round) {
        const Bytes read = read_request();
        // The lambda is called on the spot. It is a temporary that lives until the end of the full
        // expression, and so until run has finished the coroutine.
        auto body = rt.run([&]() -> Task<UaResult<Bytes>> { co_return co_await opcua_send_request(*channel, kReadRequest, read); }());
        ASSERT_TRUE(body) << opcua_error_text(body.error());
        auto checked = opcua_check_response(*body, 634);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, OpcUaError::Kind::ServiceFault) << opcua_error_text(checked.error());
        if (round == 0) {
            const auto old_token = channel->token_id;
            auto renewed = rt.run([&]() -> Task<UaResult<void>> {
                co_return co_await opcua_open_channel(*channel, OpenRequestType::Renew);
            }());
            ASSERT_TRUE(renewed) << opcua_error_text(renewed.error());
            // A new token id shows that the server really issued a new token and did not repeat
            // the old one.
            EXPECT_NE(channel->token_id, old_token);
        }
    }
    rt.run([&]() -> Task<void> { co_await opcua_close_channel(*channel); }());
}

}  // namespace

TEST(OpcUaSecurityLive, EveryPolicyAndMode) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    test::TempDir dir;
    test::Runtime rt;
    for (auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128_Sha256_RsaOaep,
                        SecurityPolicy::Aes256_Sha256_RsaPss}) {
        for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
            SCOPED_TRACE(fmt::format("{} {}", security_policy_name(policy), mode == SecurityMode::Sign ? "Sign" : "SignAndEncrypt"));
            // Each combination gets a server of its own, as policy and mode are fixed when the
            // script starts.
            NodeServer server(std::string(security_policy_name(policy)), mode == SecurityMode::Sign ? "Sign" : "SignAndEncrypt");
            ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
            exchange(rt, server, policy, mode, identity(0), dir.path() / "tls");
        }
    }
}

// A server key above 2048 bits makes the client use the second padding size byte in its OPN. The
// server's own reply still uses blocks of the client's 256-byte key, so the two directions differ
// in block size.
TEST(OpcUaSecurityLive, FourThousandNinetySixBitServerKey) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    if (!test::have_program("openssl")) WB_MISSING_PEER("openssl is not installed");
    test::TempDir dir;
    test::Runtime rt;
    const auto cert = dir.path() / "server.pem";
    const auto key = dir.path() / "server-key.pem";
    // Makes a self-signed certificate with the names and key usages of a server. A failure is not
    // reported by shell_output, which is why the file is looked for afterwards.
    shell_output(fmt::format("openssl req -x509 -newkey rsa:4096 -nodes -keyout '{}' -out '{}' -days 2 -subj /CN=wb-test "
                             "-addext 'subjectAltName=URI:urn:wb-test,DNS:localhost,IP:127.0.0.1' "
                             "-addext 'keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment' 2>/dev/null",
                             key.string(), cert.string()));
    ASSERT_TRUE(fs::exists(cert));
    NodeServer server("Basic256Sha256", "SignAndEncrypt", {cert.string(), key.string()});
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    // Serves only to read the key size. It uses a name of its own and never opens a channel, so it
    // leaves no pin for the exchange below.
    auto ctx = SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, SecurityMode::SignAndEncrypt, identity(0),
                                             server.certificate, "x:1", dir.path() / "tls");
    ASSERT_TRUE(ctx);
    // 4096 bits are 512 bytes, the block size of the last row in OpenChunkGoldenRows.
    EXPECT_EQ((*ctx)->server_key_size(), 512u);
    exchange(rt, server, SecurityPolicy::Basic256Sha256, SecurityMode::SignAndEncrypt, identity(0), dir.path() / "tls");
}

TEST(OpcUaSecurityLive, AServerThatRefusesUnknownCertificatesAcceptsOurStoredOne) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    test::TempDir dir;
    test::Runtime rt;
    auto stored = rt.run(opcua_client_identity(dir.path() / "opcua"));
    ASSERT_TRUE(stored) << opcua_error_text(stored.error());
    const auto trusted = dir.path() / "opcua" / "client.der";

    {   // Our fresh identity 0 is unknown there: refused.
        // The two dashes hold the places where the test above passes a certificate and a key; the
        // third argument is the one client certificate this server accepts.
        NodeServer server("Basic256Sha256", "Sign", {"-", "-", trusted.string()});
        ASSERT_FALSE(server.url.empty());
        auto ctx = SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, SecurityMode::Sign, identity(0),
                                                 server.certificate, "y:1", dir.path() / "tls");
        // Creating the context succeeds here, so the refusal that follows comes from the server
        // during the exchange.
        ASSERT_TRUE(ctx);
        auto channel = rt.run(secured_connect(server.port, server.url, *ctx));
        EXPECT_FALSE(channel);
        // A refused attempt pins nothing.
        EXPECT_FALSE(fs::exists(dir.path() / "tls" / "trusted.txt"));
    }
    // The first server ended with its scope. This one gets the same arguments, so the client
    // identity is what makes the difference.
    NodeServer server("Basic256Sha256", "Sign", {"-", "-", trusted.string()});
    ASSERT_FALSE(server.url.empty());
    exchange(rt, server, SecurityPolicy::Basic256Sha256, SecurityMode::Sign, *stored, dir.path() / "tls");
    // The verified response pinned the server; another certificate under its key is now refused.
    EXPECT_TRUE(fs::exists(dir.path() / "tls" / "trusted.txt"));
    // Uses the name under which exchange stored its pin, address and port of this server, since
    // the pin is looked up by that name.
    auto changed = SecuredChannelContext::create(SecurityPolicy::Basic256Sha256, SecurityMode::Sign, *stored,
                                                 identity(2).certificate, fmt::format("127.0.0.1:{}", server.port),
                                                 dir.path() / "tls");
    ASSERT_FALSE(changed);
    EXPECT_TRUE(opcua_error_text(changed.error()).starts_with("certificate fingerprint changed for 127.0.0.1:"));
}

// ------------------------------------------------------------------------------------------
// CreateSession on a secured channel: the server proves itself with the channel's certificate
// and its signature over our certificate and nonce.

namespace {

// RSA PKCS#1 v1.5 SHA-256 (Basic256Sha256) with a PKCS#8 key.
Bytes sign_sha256(const Bytes& key_der, std::span<const std::uint8_t> data) {
    const unsigned char* p = key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size()));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = 0;
    // With no padding mode set, OpenSSL signs with PKCS#1 v1.5 for an RSA key, which is what this
    // policy asks for.
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    // The call without a buffer only reports the largest possible length. The second call writes
    // the signature and sets the real one, to which the result is cut.
    EVP_DigestSign(md, nullptr, &len, data.data(), data.size());
    Bytes sig(len);
    EVP_DigestSign(md, sig.data(), &len, data.data(), data.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    sig.resize(len);
    return sig;
}

// The client nonce of a CreateSession request body (after its type NodeId).
Bytes create_session_nonce(UaReader& r) {
    (void)r.read_node_id();  // request header
    (void)r.read_i64();
    (void)r.read_u32();
    (void)r.read_u32();
    (void)r.read_string();
    (void)r.read_u32();
    (void)r.read_extension_object();
    (void)r.read_string();  // client description
    (void)r.read_string();
    (void)r.read_localized_text();
    (void)r.read_u32();
    (void)r.read_string();
    (void)r.read_string();
    (void)r.read_i32();
    (void)r.read_string();  // serverUri, endpointUrl, sessionName
    (void)r.read_string();
    (void)r.read_string();
    // Correct only if each field before it was read in order. An absent nonce comes back as empty
    // bytes.
    return r.read_byte_string().value().value_or(Bytes{});
}

}  // namespace

// Opens a channel with the mirror as usual, then replaces the callback with one that answers
// CreateSession. Each row changes the certificate named in the reply or the signature, so a
// refusal can be put down to that one thing.
TEST(OpcUaSecurityExchange, CreateSessionChecksTheServersCertificateAndSignature) {
    struct Row {
        const char* name;
        int certificate_of;  // the identity whose certificate the response names
        bool sign_other_nonce;
        bool signed_at_all;
        std::string error;  // empty: accepted
    };
    // A missing signature has to give the same error as a wrong one, so leaving it out brings the
    // server no further than forging it.
    const Row rows[] = {
        {"the channel's certificate, signed", 1, false, true, ""},
        {"another certificate", 2, false, true,
         "CreateSession: the server certificate differs from the secure channel's"},
        {"signed over another nonce", 1, true, true, "CreateSession: the server signature does not verify"},
        {"not signed", 1, false, false, "CreateSession: the server signature does not verify"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto rig = mirror_open();
        ASSERT_TRUE(rig->opened) << opcua_error_text(rig->opened.error());
        MirrorServer& server = rig->server;
        // Takes over from the mirror's own callback, which was needed up to here for HEL and OPN.
        // It refers to locals of this pass, which outlive the request sent below.
        rig->script->on_write = [&](std::span<const std::uint8_t> bytes, test::CommScript& sc) {
            auto req = opcua_unprotect_chunk(*server.pair.server, server.pair.server->server_keys(),
                                             static_cast<char>(bytes[3]), bytes.subspan(8));
            if (!req) return server.errors.push_back(opcua_error_text(req.error()));
            UaReader r(req->service);
            // Gets no reply to anything but CreateSession, as reading the nonce depends on the
            // field order of that one request.
            if (r.read_node_id() != NodeId::numeric(0, kCreateSessionRequestId)) return;
            Bytes nonce = create_session_nonce(r);
            // One changed bit gives a signature that is valid in itself but made over other data
            // than the client sent.
            if (row.sign_other_nonce) nonce.at(0) ^= 1;
            // The signed data is the client's certificate followed by the client's nonce; the
            // client checks against the same order.
            Bytes signed_data = identity(0).certificate;
            signed_data.insert(signed_data.end(), nonce.begin(), nonce.end());
            ByteWriter w;
            w.bytes(response_header(kCreateSessionResponseId, 1));
            // Session id and authentication token have different numbers, so the check at the end
            // can tell whether the client took the right one.
            write_node_id(w, NodeId::numeric(1, 7));  // sessionId
            write_node_id(w, NodeId::numeric(1, 8));  // authenticationToken
            write_f64(w, 60000);
            write_byte_string(w, Bytes(32, 0x33));
            // In the second row this is identity 2's certificate, while the signature still comes
            // from identity 1. The client has to notice that it is not the certificate the channel
            // was opened with.
            write_byte_string(w, identity(row.certificate_of).certificate);
            write_i32(w, 0);  // serverEndpoints
            write_i32(w, 0);  // serverSoftwareCertificates
            write_string(w, std::string("http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"));
            // Absent is written as a null byte string, not as an empty one.
            write_byte_string(w, row.signed_at_all ? std::optional<Bytes>(sign_sha256(identity(1).private_key, signed_data))
                                                   : std::optional<Bytes>());
            write_u32(w, 0);
            auto reply = opcua_protect_message(*server.pair.server, "MSG", 'F', server.channel_id, server.token_id,
                                               ++server.sequence, req->request_id, w.data());
            if (reply) sc.push(*reply);
        };
        auto session = test::run_task([&]() -> Task<UaResult<SessionInfo>> {
            co_return co_await opcua_create_session(*rig->channel, "WireBench");
        });
        // Makes sure that the request was opened properly, so a refusal below is about the reply
        // and not about a failure in the mirror.
        EXPECT_TRUE(server.errors.empty());
        if (row.error.empty()) {
            ASSERT_TRUE(session) << opcua_error_text(session.error());
            EXPECT_EQ(session->authentication_token, NodeId::numeric(1, 8));
        } else {
            ASSERT_FALSE(session);
            EXPECT_EQ(opcua_error_text(session.error()), row.error);
        }
    }
}
