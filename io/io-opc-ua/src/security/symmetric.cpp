/*
 * Signs outgoing chunks with symmetric keys, encrypts them too in SignAndEncrypt mode, and undoes
 * this for received ones. A chunk is an 8-byte message header, channel and token id, sequence
 * number and request id, the service bytes, padding if encrypted, and a 32-byte HMAC-SHA256 over
 * all that precedes it. Sending signs before encrypting, so opening decrypts before it verifies,
 * and padding is looked at only once the signature matched. The work is done inside one buffer, so
 * an opened view points into the caller's body; opcua_unprotect_chunk() opens a copy and returns
 * owned bytes.
 */
#include "wirebench/io/opcua/security.hpp"

#include "ossl.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace wb::io::opcua {

namespace {

constexpr std::size_t kSignatureSize = 32;
constexpr std::size_t kAesBlock = 16;

// Only 16 and 32-byte keys have a cipher; another length gives null, which aes_cbc_run() turns
// into an error.
const EVP_CIPHER* aes_cbc(std::size_t key_length) {
    return key_length == 16 ? EVP_aes_128_cbc() : key_length == 32 ? EVP_aes_256_cbc() : nullptr;
}

// AES-CBC without cipher padding from `in` into `out` (same length; the same bytes is fine);
// `in` must be whole blocks. Every chunk starts afresh from the IV.
std::expected<void, std::string> aes_cbc_run(bool encrypt, const SymmetricKeys& keys, std::span<const std::uint8_t> in,
                                             std::span<std::uint8_t> out) {
    const EVP_CIPHER* cipher = aes_cbc(keys.encryption_key.size());
    if (cipher == nullptr) return std::unexpected(fmt::format("key of {} bytes", keys.encryption_key.size()));
    if (keys.iv.size() != kAesBlock) return std::unexpected(fmt::format("initialization vector of {} bytes", keys.iv.size()));
    if (in.size() % kAesBlock != 0)
        return std::unexpected(fmt::format("length {} is not a multiple of {}", in.size(), kAesBlock));
    detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    // The chunk format carries its own padding, so OpenSSL's is switched off; the output then has
    // the input's length, which the last comparison confirms.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, keys.encryption_key.data(), keys.iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1 || static_cast<std::size_t>(len + tail) != in.size())
        return std::unexpected(detail::ossl_reason("cipher failed"));
    return {};
}

// The header fields come from the checked bytes: ids in `ids`, sequence header first in `plain`.
ChunkHeader header_of(std::span<const std::uint8_t> ids, std::span<const std::uint8_t> plain) {
    UaReader a(ids);
    UaReader b(plain);
    ChunkHeader c;
    // Both callers pass at least 8 bytes in each span, so the zero defaults are not reached.
    c.channel_id = a.read_u32().value_or(0);
    c.token_id = a.read_u32().value_or(0);
    c.sequence_number = b.read_u32().value_or(0);
    c.request_id = b.read_u32().value_or(0);
    return c;
}

// The message header the signature covers, rebuilt from the chunk's type and length.
Bytes signed_header(std::string_view message_type, char chunk_type, std::size_t body_size) {
    ByteWriter header(8);
    // `body_size` counts what follows the 8 header bytes, while the length field counts the whole
    // chunk: a 72-byte body gives 80.
    header.text(message_type).u8(static_cast<std::uint8_t>(chunk_type)).u32le(static_cast<std::uint32_t>(body_size + 8));
    return header.take();
}

UaResult<OpenedChunkView> open_signed(const SymmetricKeys& keys, std::span<const std::uint8_t> header,
                                      std::span<const std::uint8_t> body) {
    // Ids and sequence header (16) plus the signature make 48, the smallest body, whose service is
    // empty. The slices below rely on this.
    if (body.size() < 16 + kSignatureSize) return ua_fail(OpcUaError::protocol("signed MSG chunk too short"));
    const auto signed_part = body.first(body.size() - kSignatureSize);
    const auto expected = detail::hmac_sha256(keys.signing_key, {header, signed_part});
    // Compares in constant time, so the duration does not tell how many leading bytes matched.
    if (CRYPTO_memcmp(expected.data(), body.data() + signed_part.size(), kSignatureSize) != 0)
        return ua_fail(OpcUaError::protocol("MSG signature invalid"));
    OpenedChunkView view;
    static_cast<ChunkHeader&>(view) = header_of(body.first(8), signed_part.subspan(8));
    view.service = signed_part.subspan(16);
    return view;
}

// Decrypts the body after its ids where it lies, then checks the signature over the plaintext
// and narrows it to the service bytes: no byte of the chunk is copied.
UaResult<OpenedChunkView> open_encrypted(const SymmetricKeys& keys, std::span<const std::uint8_t> header,
                                         std::span<std::uint8_t> body) {
    const auto plain = body.subspan(8);
    // Once this has run the body holds plaintext, even if a later check fails, so the same buffer
    // cannot be opened again.
    auto done = aes_cbc_run(false, keys, plain, plain);
    if (!done) return ua_fail(OpcUaError::message(fmt::format("AES decrypt: {}", done.error())));
    // Decryption has ensured whole blocks, so the smallest size that passes is 48: 16 signed bytes
    // and the signature.
    if (plain.size() <= 8 + kSignatureSize) return ua_fail(OpcUaError::protocol("encrypted MSG chunk too short"));
    const auto signed_plain = std::span<const std::uint8_t>(plain).first(plain.size() - kSignatureSize);
    const auto expected = detail::hmac_sha256(keys.signing_key, {header, body.first(8), signed_plain});
    if (CRYPTO_memcmp(expected.data(), plain.data() + signed_plain.size(), kSignatureSize) != 0)
        return ua_fail(OpcUaError::protocol("MSG signature invalid"));
    auto service = strip_padding_view(signed_plain);
    if (!service) return std::unexpected(service.error());
    OpenedChunkView view;
    static_cast<ChunkHeader&>(view) = header_of(body.first(8), signed_plain);
    view.service = *service;
    return view;
}

// The checks both ways of opening a chunk make before its protection is looked at.
UaResult<void> check_unprotect(const SecuredChannelContext& ctx, const std::optional<SymmetricKeys>& keys,
                               std::span<const std::uint8_t> body) {
    // After these checks the callers may dereference `keys` and slice off the 8 id bytes, and a
    // mode other than Sign is taken as SignAndEncrypt.
    if (!keys) return ua_fail(OpcUaError::message("symmetric keys not derived"));
    if (body.size() < 8) return ua_fail(OpcUaError::protocol("MSG chunk too short"));
    if (ctx.mode() == SecurityMode::None) return ua_fail(OpcUaError::message("SecurityMode::None in secure context"));
    return {};
}

}  // namespace

UaResult<std::span<const std::uint8_t>> strip_padding_view(std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() <= 8) return ua_fail(OpcUaError::protocol("secured body too short"));
    const std::size_t p = plaintext.back();
    if (p >= plaintext.size()) return ua_fail(OpcUaError::protocol("invalid padding size"));
    // The last byte tells how many padding bytes stand before it. With 32 bytes ending in 13,
    // start is 32 - 1 - 13 = 18, and the service is the 10 bytes at 8 to 17.
    const std::size_t start = plaintext.size() - 1 - p;
    // Padding may not reach into the 8-byte sequence header; start == 8 is a valid, empty service.
    if (start < 8) return ua_fail(OpcUaError::protocol("padding overran body"));
    return plaintext.subspan(8, start - 8);
}

UaResult<Bytes> strip_padding(std::span<const std::uint8_t> plaintext) {
    auto service = strip_padding_view(plaintext);
    if (!service) return std::unexpected(service.error());
    return Bytes(service->begin(), service->end());
}

UaResult<void> opcua_protect_message_into(Bytes& out, const SecuredChannelContext& ctx, std::string_view message_type,
                                          char chunk_type, std::uint32_t channel_id, std::uint32_t token_id,
                                          std::uint32_t sequence_number, std::uint32_t request_id,
                                          std::span<const std::uint8_t> service) {
    const auto& keys = ctx.client_keys();
    if (!keys) return ua_fail(OpcUaError::message("symmetric keys not derived"));
    if (ctx.mode() == SecurityMode::None) return ua_fail(OpcUaError::message("SecurityMode::None in secure context"));
    const bool encrypt = ctx.mode() == SecurityMode::SignAndEncrypt;
    const std::size_t w = 8 + service.size();
    // Fills sequence header, service, padding and its size byte up to whole blocks. A 10-byte
    // service gives w = 18 and padding 13, so 18 + 13 + 1 = 32; w = 16 gives 15, one more full
    // block. The 32-byte signature keeps the total a multiple of 16.
    const std::size_t padding = encrypt ? 15 - (w % kAesBlock) : 0;
    const std::size_t size = 16 + w + (encrypt ? 1 + padding : 0) + kSignatureSize;

    // Written once into the reused buffer, signed, then encrypted where it lies.
    ByteWriter head(16 + 8);
    // The size must be final here, signature included, because the signature covers this header.
    head.text(message_type).u8(static_cast<std::uint8_t>(chunk_type)).u32le(static_cast<std::uint32_t>(size));
    head.u32le(channel_id).u32le(token_id).u32le(sequence_number).u32le(request_id);
    // `service` must not lie in `out`, which is cleared and perhaps reallocated before the service
    // is copied.
    out.clear();
    out.reserve(size);
    out.insert(out.end(), head.data().begin(), head.data().end());
    out.insert(out.end(), service.begin(), service.end());
    if (encrypt) out.insert(out.end(), padding + 1, static_cast<std::uint8_t>(padding));
    const auto signature = detail::hmac_sha256(keys->signing_key, {out});
    out.insert(out.end(), signature.begin(), signature.end());
    if (!encrypt) return {};

    // Message header and both ids stay unencrypted, matching open_encrypted(), which starts after
    // the ids. If encryption fails, `out` is left filled but is not a chunk to send.
    const auto encrypted = std::span(out).subspan(16);
    auto done = aes_cbc_run(true, *keys, encrypted, encrypted);
    if (!done) return ua_fail(OpcUaError::message(fmt::format("AES encrypt: {}", done.error())));
    return {};
}

UaResult<Bytes> opcua_protect_message(const SecuredChannelContext& ctx, std::string_view message_type,
                                      char chunk_type, std::uint32_t channel_id, std::uint32_t token_id,
                                      std::uint32_t sequence_number, std::uint32_t request_id,
                                      std::span<const std::uint8_t> service) {
    Bytes chunk;
    auto done = opcua_protect_message_into(chunk, ctx, message_type, chunk_type, channel_id, token_id, sequence_number,
                                           request_id, service);
    if (!done) return ua_fail(done.error());
    return chunk;
}

UaResult<OpenedChunkView> opcua_unprotect_chunk_in_place(const SecuredChannelContext& ctx,
                                                         const std::optional<SymmetricKeys>& keys, char chunk_type,
                                                         std::span<std::uint8_t> body, std::string_view message_type) {
    if (auto checked = check_unprotect(ctx, keys, body); !checked) return ua_fail(checked.error());
    // `body` starts after the 8-byte message header, so type and length are put back for the
    // signature; a `message_type` or `chunk_type` other than the sender's makes the check fail.
    const Bytes header = signed_header(message_type, chunk_type, body.size());
    if (ctx.mode() == SecurityMode::Sign) return open_signed(*keys, header, body);
    return open_encrypted(*keys, header, body);
}

UaResult<OpenedChunk> opcua_unprotect_chunk(const SecuredChannelContext& ctx, const std::optional<SymmetricKeys>& keys,
                                            char chunk_type, std::span<const std::uint8_t> body,
                                            std::string_view message_type) {
    Bytes copy(body.begin(), body.end());
    auto view = opcua_unprotect_chunk_in_place(ctx, keys, chunk_type, copy, message_type);
    if (!view) return ua_fail(view.error());
    OpenedChunk chunk;
    static_cast<ChunkHeader&>(chunk) = *view;
    // The view points into `copy`, which ends with this call, so the service bytes are copied out
    // first.
    chunk.service.assign(view->service.begin(), view->service.end());
    return chunk;
}

}  // namespace wb::io::opcua
