/*
 * Runs the client side of an NTLMv2 handshake: it builds the first message, parses the server's
 * challenge and answers with proofs derived from the password. The raw bytes of the first two
 * messages must be kept as they were exchanged, because the integrity code in the third covers
 * them. ntlm_authenticate gathers random values and the clock, while ntlm_authenticate_with works
 * from its arguments alone, so equal inputs give equal bytes. The result holds the message to
 * send, the flags in force and the session key.
 */
#include "wirebench/io/opc_da/ntlm/messages.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/io/opc_da/rpc/ndr.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <chrono>
#include <cstring>

namespace wb::io::opc_da {
namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint16_t kAvEol = 0;
constexpr std::uint16_t kAvFlags = 6;
constexpr std::uint16_t kAvTimestamp = 7;
constexpr std::uint32_t kAvFlagMicPresent = 0x00000002;
// The Unix epoch as a FILETIME, which counts 100-nanosecond ticks from the start of 1601.
constexpr std::uint64_t kFiletimeEpoch = 116444736000000000ull;

std::vector<std::uint8_t> utf16le(std::string_view text) { return utf16le_bytes(utf8_to_utf16(text)); }

std::string upper_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // A malformed byte becomes one U+FFFD and is stepped over singly, so the loop moves on
        // even when the decoder reports an error.
        if (n <= 0) {
            cp = 0xFFFD;
            n = 1;
        }
        utf8proc_uint8_t buf[4];
        const auto len = utf8proc_encode_char(utf8proc_toupper(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
        p += n;
        left -= n;
    }
    return out;
}

// Neither this nor le32 checks bounds: the caller must have made sure that the bytes at this
// offset exist.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

}  // namespace

std::vector<std::uint8_t> ntlm_negotiate() {
    ByteWriter w(32);
    w.bytes(kSignature).u32le(1).u32le(kNtlmNegotiateFlags);
    // Two empty fields, as length, capacity and offset. Both point at 32, the end of this message:
    // 8 bytes of signature, 4 of type, 4 of flags and two descriptors of 8.
    w.u16le(0).u16le(0).u32le(32);
    w.u16le(0).u16le(0).u32le(32);
    return w.take();
}

OpcDaResult<NtlmChallenge> ntlm_parse_challenge(std::span<const std::uint8_t> m) {
    // 48 bytes reach to the end of the target info descriptor at 40 to 47, so the fixed reads
    // below stay inside the message.
    if (m.size() < 48 || std::memcmp(m.data(), kSignature, 8) != 0)
        return std::unexpected(OpcDaError::auth_failed("invalid NTLM CHALLENGE"));
    const std::uint32_t type = le32(m, 8);
    if (type != 2) return std::unexpected(OpcDaError::auth_failed(fmt::format("expected CHALLENGE, got type {}", type)));
    NtlmChallenge c;
    c.flags = le32(m, 20);
    std::memcpy(c.server_challenge.data(), m.data() + 24, 8);
    const std::uint16_t ti_len = le16(m, 40);
    const std::uint32_t ti_off = le32(m, 44);
    // The sum is formed in 64 bits, since an offset near 2^32 would wrap in 32 and pass the test.
    // A descriptor that points outside the message leaves target_info empty and does not fail the
    // parse.
    if (ti_len != 0 && static_cast<std::uint64_t>(ti_off) + ti_len <= m.size())
        c.target_info.assign(m.begin() + ti_off, m.begin() + ti_off + ti_len);
    c.message.assign(m.begin(), m.end());
    return c;
}

Digest16 ntlm_nt_hash(std::string_view password) { return md4(utf16le(password)); }

// The user name enters in upper case but the domain exactly as given, so the case of the domain
// affects the key.
Digest16 ntlmv2_response_key(std::string_view password, std::string_view username, std::string_view domain) {
    const Digest16 nt_hash = ntlm_nt_hash(password);
    const auto user = utf16le(upper_case(username));
    const auto dom = utf16le(domain);
    return hmac_md5(nt_hash, {user, dom});
}

// Walks the list of id, length and value. The cursor moves on only after the value is known to
// fit, so at never passes the end and the unsigned subtraction in the loop condition cannot wrap.
std::optional<std::uint64_t> ntlm_server_timestamp(std::span<const std::uint8_t> ti) {
    std::size_t at = 0;
    while (ti.size() - at >= 4) {
        const std::uint16_t id = le16(ti, at);
        const std::uint16_t len = le16(ti, at + 2);
        if (id == kAvEol) break;
        const std::size_t value = at + 4;
        if (id == kAvTimestamp && len >= 8 && ti.size() - value >= 8) {
            std::uint64_t v = 0;
            for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(ti[value + i]) << (8 * i);
            return v;
        }
        if (ti.size() - value < len) break;
        at = value + len;
    }
    return std::nullopt;
}

// Copies the server's list while setting the bit that announces an integrity code. An existing
// flags pair keeps its other bits, and without one a pair is appended. The terminator is left out
// of the copy and written afresh, so an added pair comes before it.
std::vector<std::uint8_t> ntlmv2_target_info(std::span<const std::uint8_t> ti) {
    ByteWriter w(ti.size() + 16);
    bool flags_met = false;
    std::size_t at = 0;
    while (ti.size() - at >= 4) {
        const std::uint16_t id = le16(ti, at);
        const std::uint16_t len = le16(ti, at + 2);
        if (id == kAvEol) break;
        const std::size_t value = at + 4;
        // A pair whose value runs past the list is cut short: it is dropped (an MsvAvFlags
        // among them too), and nothing after it can be read.
        if (ti.size() - value < len) break;
        if (id == kAvFlags && len >= 4) {
            w.u16le(kAvFlags).u16le(4).u32le(le32(ti, value) | kAvFlagMicPresent);
            flags_met = true;
        } else {
            w.bytes(ti.subspan(at, 4 + len));
        }
        at = value + len;
    }
    if (!flags_met) w.u16le(kAvFlags).u16le(4).u32le(kAvFlagMicPresent);
    w.u16le(kAvEol).u16le(0);
    return w.take();
}

// Fixed layout: 28 bytes come before the target info when the client challenge has 8, and 4 zero
// bytes follow it. The proof is computed over exactly these bytes, so the same buffer has to be
// hashed and sent.
std::vector<std::uint8_t> ntlmv2_blob(std::uint64_t timestamp, std::span<const std::uint8_t> client_challenge,
                                      std::span<const std::uint8_t> target_info) {
    ByteWriter w(32 + target_info.size());
    w.u8(1).u8(1).u16le(0).u32le(0).u64le(timestamp).bytes(client_challenge).u32le(0);
    w.bytes(target_info).u32le(0);
    return w.take();
}

std::uint64_t unix_seconds_to_filetime(std::int64_t seconds) {
    // A clock at or before 1970 is held at the epoch, which keeps a negative count out of the
    // unsigned conversion. One second after it gives 116444736010000000.
    if (seconds <= 0) return kFiletimeEpoch;
    return static_cast<std::uint64_t>(seconds) * 10000000ull + kFiletimeEpoch;
}

OpcDaResult<NtlmAuthInputs> ntlm_fresh_inputs() {
    NtlmAuthInputs in;
    if (auto ok = os_random(in.client_challenge); !ok) return std::unexpected(ok.error());
    if (auto ok = os_random(in.random_session_key); !ok) return std::unexpected(ok.error());
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    in.now_filetime = unix_seconds_to_filetime(secs);
    in.no_key_exchange = opcda_diagnostic_switch("OPCDA_NO_KEYEXCH").has_value();
    return in;
}

NtlmAuthResult ntlm_authenticate_with(std::span<const std::uint8_t> negotiate, const NtlmChallenge& challenge,
                                      const NtlmCredentials& cred, const NtlmAuthInputs& in) {
    std::uint32_t flags = challenge.flags;
    // The bit is cleared before anything depends on it, so the choice of key below and the flags
    // sent to the server agree.
    if (in.no_key_exchange) flags &= ~kNtlmKeyExch;
    const Digest16 key = ntlmv2_response_key(cred.password, cred.username, cred.domain);
    // The server's own time is preferred; the local clock fills in when the challenge carries
    // none.
    const std::uint64_t timestamp = ntlm_server_timestamp(challenge.target_info).value_or(in.now_filetime);
    const auto ti = ntlmv2_target_info(challenge.target_info);
    const auto blob = ntlmv2_blob(timestamp, in.client_challenge, ti);
    const Digest16 proof = hmac_md5(key, {challenge.server_challenge, blob});
    std::vector<std::uint8_t> nt_response(proof.begin(), proof.end());
    nt_response.insert(nt_response.end(), blob.begin(), blob.end());
    const Digest16 lm_mac = hmac_md5(key, {challenge.server_challenge, in.client_challenge});
    std::vector<std::uint8_t> lm_response(lm_mac.begin(), lm_mac.end());
    lm_response.insert(lm_response.end(), in.client_challenge.begin(), in.client_challenge.end());
    const Digest16 session_base_key = hmac_md5(key, {proof});

    NtlmAuthResult out;
    out.flags = flags;
    std::vector<std::uint8_t> encrypted_key;
    // With key exchange, the random key becomes the session key and travels encrypted under the
    // base key. Otherwise both sides use the base key itself, and the last field of the message
    // stays empty.
    if (flags & kNtlmKeyExch) {
        out.exported_session_key = in.random_session_key;
        encrypted_key.assign(in.random_session_key.begin(), in.random_session_key.end());
        Rc4(session_base_key).apply(encrypted_key);
    } else {
        out.exported_session_key = session_base_key;
    }

    const auto domain = utf16le(cred.domain);
    const auto user = utf16le(cred.username);
    const auto workstation = utf16le(cred.workstation);
    const std::span<const std::uint8_t> items[] = {lm_response, nt_response, domain, user, workstation, encrypted_key};
    ByteWriter w(88 + lm_response.size() + nt_response.size() + domain.size() + user.size() + 16);
    w.bytes(kSignature).u32le(3);
    // Payload starts after a fixed head of 88 bytes: 12 for signature and type, 48 for six
    // descriptors, 4 for flags, 8 for the version and 16 for the integrity code. A 24-byte LM
    // response therefore puts the NT response at 112.
    std::uint32_t offset = 88;
    for (auto item : items) {
        w.u16le(static_cast<std::uint16_t>(item.size())).u16le(static_cast<std::uint16_t>(item.size())).u32le(offset);
        offset += static_cast<std::uint32_t>(item.size());
    }
    w.u32le(flags);
    static constexpr std::uint8_t kVersion[8] = {0x06, 0x01, 0xB1, 0x1D, 0x00, 0x00, 0x00, 0x0F};
    w.bytes(kVersion).zeros(16);
    // Must follow the order of the descriptors above, because the offsets were summed in that
    // order.
    for (auto item : items) w.bytes(item);
    out.message = w.take();
    // The code is computed while its own field still holds zeros and is then written over them at
    // 72. Any later change to the message would invalidate it.
    const Digest16 mic = hmac_md5(out.exported_session_key, {negotiate, challenge.message, out.message});
    std::memcpy(out.message.data() + 72, mic.data(), mic.size());
    return out;
}

OpcDaResult<NtlmAuthResult> ntlm_authenticate(std::span<const std::uint8_t> negotiate, const NtlmChallenge& challenge,
                                              const NtlmCredentials& credentials) {
    auto in = ntlm_fresh_inputs();
    if (!in) return std::unexpected(in.error());
    return ntlm_authenticate_with(negotiate, challenge, credentials, *in);
}

}  // namespace wb::io::opc_da
