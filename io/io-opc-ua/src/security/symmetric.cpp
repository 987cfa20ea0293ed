#include "wirebench/io/opcua/security.hpp"

#include "ossl.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace wb::io::opcua {

namespace {

constexpr std::size_t kSignatureSize = 32;
constexpr std::size_t kAesBlock = 16;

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
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, keys.encryption_key.data(), keys.iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1 || static_cast<std::size_t>(len + tail) != in.size())
        return std::unexpected(detail::ossl_reason("cipher failed"));
    return {};
}

// The header fields come from the checked bytes: ids in `ids`, sequence header first in `plain`.
OpenedChunk opened(std::span<const std::uint8_t> ids, std::span<const std::uint8_t> plain, Bytes service) {
    UaReader a(ids);
    UaReader b(plain);
    OpenedChunk c;
    c.channel_id = a.read_u32().value_or(0);
    c.token_id = a.read_u32().value_or(0);
    c.sequence_number = b.read_u32().value_or(0);
    c.request_id = b.read_u32().value_or(0);
    c.service = std::move(service);
    return c;
}

}  // namespace

UaResult<Bytes> strip_padding(std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() <= 8) return ua_fail(OpcUaError::protocol("secured body too short"));
    const std::size_t p = plaintext.back();
    if (p >= plaintext.size()) return ua_fail(OpcUaError::protocol("invalid padding size"));
    const std::size_t start = plaintext.size() - 1 - p;
    if (start < 8) return ua_fail(OpcUaError::protocol("padding overran body"));
    return Bytes(plaintext.begin() + 8, plaintext.begin() + static_cast<std::ptrdiff_t>(start));
}

UaResult<Bytes> opcua_protect_message(const SecuredChannelContext& ctx, std::string_view message_type,
                                      char chunk_type, std::uint32_t channel_id, std::uint32_t token_id,
                                      std::uint32_t sequence_number, std::uint32_t request_id,
                                      std::span<const std::uint8_t> service) {
    const auto& keys = ctx.client_keys();
    if (!keys) return ua_fail(OpcUaError::message("symmetric keys not derived"));
    if (ctx.mode() == SecurityMode::None) return ua_fail(OpcUaError::message("SecurityMode::None in secure context"));
    const bool encrypt = ctx.mode() == SecurityMode::SignAndEncrypt;
    const std::size_t w = 8 + service.size();
    const std::size_t padding = encrypt ? 15 - (w % kAesBlock) : 0;
    const std::size_t size = 16 + w + (encrypt ? 1 + padding : 0) + kSignatureSize;

    ByteWriter out(size);
    out.text(message_type).u8(static_cast<std::uint8_t>(chunk_type)).u32le(static_cast<std::uint32_t>(size));
    out.u32le(channel_id).u32le(token_id).u32le(sequence_number).u32le(request_id).bytes(service);
    if (encrypt) {
        for (std::size_t i = 0; i <= padding; ++i) out.u8(static_cast<std::uint8_t>(padding));
    }
    const auto signature = detail::hmac_sha256(keys->signing_key, {out.data()});
    out.bytes(signature);
    if (!encrypt) return out.take();

    Bytes chunk = out.take();
    const auto encrypted = std::span(chunk).subspan(16);
    auto done = aes_cbc_run(true, *keys, encrypted, encrypted);
    if (!done) return ua_fail(OpcUaError::message(fmt::format("AES encrypt: {}", done.error())));
    return chunk;
}

UaResult<OpenedChunk> opcua_unprotect_chunk(const SecuredChannelContext& ctx, const std::optional<SymmetricKeys>& keys,
                                            char chunk_type, std::span<const std::uint8_t> body,
                                            std::string_view message_type) {
    if (!keys) return ua_fail(OpcUaError::message("symmetric keys not derived"));
    if (body.size() < 8) return ua_fail(OpcUaError::protocol("MSG chunk too short"));
    ByteWriter header(8);
    header.text(message_type).u8(static_cast<std::uint8_t>(chunk_type)).u32le(static_cast<std::uint32_t>(body.size() + 8));

    switch (ctx.mode()) {
    case SecurityMode::None: return ua_fail(OpcUaError::message("SecurityMode::None in secure context"));
    case SecurityMode::Sign: {
        if (body.size() < 16 + kSignatureSize) return ua_fail(OpcUaError::protocol("signed MSG chunk too short"));
        const auto signed_part = body.first(body.size() - kSignatureSize);
        const auto expected = detail::hmac_sha256(keys->signing_key, {header.data(), signed_part});
        if (CRYPTO_memcmp(expected.data(), body.data() + signed_part.size(), kSignatureSize) != 0)
            return ua_fail(OpcUaError::protocol("MSG signature invalid"));
        return opened(body.first(8), signed_part.subspan(8), Bytes(signed_part.begin() + 16, signed_part.end()));
    }
    case SecurityMode::SignAndEncrypt: break;
    }
    std::optional<Bytes> plain(std::in_place, body.size() - 8);
    auto done = aes_cbc_run(false, *keys, body.subspan(8), *plain);
    if (!done) return ua_fail(OpcUaError::message(fmt::format("AES decrypt: {}", done.error())));
    if (plain->size() <= 8 + kSignatureSize) return ua_fail(OpcUaError::protocol("encrypted MSG chunk too short"));
    const auto signed_plain = std::span<const std::uint8_t>(*plain).first(plain->size() - kSignatureSize);
    const auto expected = detail::hmac_sha256(keys->signing_key, {header.data(), body.first(8), signed_plain});
    if (CRYPTO_memcmp(expected.data(), plain->data() + signed_plain.size(), kSignatureSize) != 0)
        return ua_fail(OpcUaError::protocol("MSG signature invalid"));
    auto service = strip_padding(signed_plain);
    if (!service) return std::unexpected(service.error());
    return opened(body.first(8), signed_plain, std::move(*service));
}

}  // namespace wb::io::opcua
