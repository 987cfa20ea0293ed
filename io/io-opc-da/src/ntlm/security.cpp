/*
 * Signs and encrypts outgoing traffic and decrypts and checks incoming traffic under an
 * established NTLM session key. ntlm_derive_keys must come first: it makes a signing and a sealing
 * key per direction and starts the two RC4 streams. ntlm_sign_seal then advances the client stream
 * and counter, ntlm_verify the server ones. Calls must follow the order of the messages on the
 * wire, since a skipped or repeated one puts keys and numbers out of step with the peer.
 */
#include "wirebench/io/opc_da/ntlm/security.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <string_view>

namespace wb::io::opc_da {
namespace {

// The constant has to be a string literal or other NUL-terminated text, because one byte past its
// view is read.
Digest16 derive(const Digest16& key, std::string_view constant) {
    // The constant enters with its terminating NUL.
    const std::span<const std::uint8_t> c(reinterpret_cast<const std::uint8_t*>(constant.data()), constant.size() + 1);
    return md5({key, c});
}

// Version 1, the first 8 bytes of HMAC-MD5(key, seq || data) (RC4-encrypted with key
// exchange), the sequence number.
NtlmSignature make_signature(const Digest16& signing_key, std::uint32_t seq, std::span<const Bytes> parts,
                             Rc4* checksum_handle) {
    const std::uint8_t seq_bytes[4] = {static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 8),
                                       static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 24)};
    // Slot 0 holds the sequence number, which leaves room for seven parts of data.
    std::array<Bytes, 8> all{};
    std::size_t n = 0;
    all[n++] = seq_bytes;
    for (Bytes p : parts) {
        if (n == all.size()) break;
        all[n++] = p;
    }
    const Digest16 mac = hmac_md5(signing_key, std::span<const Bytes>(all.data(), n));
    NtlmSignature sig{};
    sig[0] = 1;
    std::memcpy(sig.data() + 4, mac.data(), 8);
    // Encrypting the checksum consumes 8 bytes of the stream, so it has to happen after the
    // message data has gone through the same handle.
    if (checksum_handle) checksum_handle->apply(std::span(sig).subspan(4, 8));
    std::memcpy(sig.data() + 12, seq_bytes, 4);
    return sig;
}

}  // namespace

NtlmSecurityContext ntlm_derive_keys(const Digest16& k, std::uint32_t flags) {
    NtlmSecurityContext ctx;
    ctx.client_signing_key = derive(k, "session key to client-to-server signing key magic constant");
    ctx.server_signing_key = derive(k, "session key to server-to-client signing key magic constant");
    ctx.client_sealing_key = derive(k, "session key to client-to-server sealing key magic constant");
    ctx.server_sealing_key = derive(k, "session key to server-to-client sealing key magic constant");
    ctx.client_handle = Rc4(ctx.client_sealing_key);
    ctx.server_handle = Rc4(ctx.server_sealing_key);
    ctx.key_exchange = (flags & 0x40000000u) != 0;
    return ctx;
}

NtlmSignature ntlm_sign_seal(NtlmSecurityContext& ctx, std::span<const Bytes> parts,
                             std::span<std::uint8_t> seal) {
    // The checksum is taken over the plain text; the stream then encrypts the data and, with
    // key exchange, the checksum, in that order (both sides keep one RC4 stream per direction).
    const std::uint32_t seq = ctx.client_seq++;
    // No handle is passed, because the data must take its share of the key stream before the
    // checksum does. The checksum is encrypted further down.
    const NtlmSignature plain = make_signature(ctx.client_signing_key, seq, parts, nullptr);
    if (!seal.empty()) ctx.client_handle.apply(seal);
    NtlmSignature sig = plain;
    if (ctx.key_exchange) ctx.client_handle.apply(std::span(sig).subspan(4, 8));
    return sig;
}

OpcDaResult<void> ntlm_verify(NtlmSecurityContext& ctx, std::span<const Bytes> parts,
                              std::span<const std::uint8_t> signature, std::span<std::uint8_t> unseal) {
    // Decryption comes first so that parts which view this buffer show plain text when the
    // checksum is computed.
    if (!unseal.empty()) ctx.server_handle.apply(unseal);
    const std::uint32_t seq = ctx.server_seq++;
    // The expected checksum is encrypted with the server stream instead of decrypting the received
    // one. That advances the stream by the same 8 bytes as on the sending side.
    const NtlmSignature expected =
        make_signature(ctx.server_signing_key, seq, parts, ctx.key_exchange ? &ctx.server_handle : nullptr);
    // The length is tested first, so the comparison stays within both buffers. CRYPTO_memcmp takes
    // the same time wherever the bytes differ.
    if (signature.size() != expected.size() || CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0)
        return std::unexpected(OpcDaError::auth_failed("response signature does not match"));
    return {};
}

}  // namespace wb::io::opc_da
