/*
 * Wraps the OpenSSL calls behind the helpers of ossl.hpp and builds the key derivation on them.
 * p_sha256() stretches a secret and a seed into one run of HMAC-SHA256 output and cuts it into
 * signing key, encryption key and IV, in that order. The key loaders return an empty pointer when
 * the bytes do not parse.
 */
#include "wirebench/io/opcua/security.hpp"

#include "ossl.hpp"

#include <openssl/core_names.h>
#include <openssl/hmac.h>

namespace wb::io::opcua {

namespace detail {

std::string ossl_reason(std::string_view fallback) {
    // Takes the oldest queued code and drops the rest, so that they are not reported for a later
    // failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

PkeyPtr load_private_key(std::span<const std::uint8_t> pkcs8) {
    // The decoder advances the pointer it is given, hence the local copy.
    const unsigned char* p = pkcs8.data();
    return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size())));
}

PkeyPtr load_public_key(std::span<const std::uint8_t> spki) {
    const unsigned char* p = spki.data();
    return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::array<std::uint8_t, 32> out{};
    // Fetched once: a fetch per chunk costs more than the MAC of a small one.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // An empty key still needs a non-null pointer, since OpenSSL takes a null key as none
    // supplied.
    static const std::uint8_t empty = 0;
    EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params);
    for (auto part : parts) EVP_MAC_update(ctx, part.data(), part.size());
    std::size_t len = 0;
    EVP_MAC_final(ctx, out.data(), &len, out.size());
    EVP_MAC_CTX_free(ctx);
    return out;
}

}  // namespace detail

SymmetricKeys p_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed,
                       std::size_t signing_length, std::size_t encryption_length, std::size_t iv_length) {
    const std::size_t total = signing_length + encryption_length + iv_length;
    Bytes out;
    out.reserve(total + 32);
    auto a = detail::hmac_sha256(secret, {seed});
    // Each pass adds 32 bytes, HMAC(secret, a + seed), before `a` moves on to HMAC(secret, a).
    // Lengths 32, 32 and 16 need 80 bytes: three passes give 96 and the last 16 go unused.
    while (out.size() < total) {
        const auto block = detail::hmac_sha256(secret, {a, seed});
        out.insert(out.end(), block.begin(), block.end());
        a = detail::hmac_sha256(secret, {a});
    }
    SymmetricKeys keys;
    auto at = out.begin();
    keys.signing_key.assign(at, at + static_cast<std::ptrdiff_t>(signing_length));
    at += static_cast<std::ptrdiff_t>(signing_length);
    keys.encryption_key.assign(at, at + static_cast<std::ptrdiff_t>(encryption_length));
    at += static_cast<std::ptrdiff_t>(encryption_length);
    keys.iv.assign(at, at + static_cast<std::ptrdiff_t>(iv_length));
    return keys;
}

}  // namespace wb::io::opcua
