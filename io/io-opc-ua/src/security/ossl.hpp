#pragma once
// Small owners and helpers around the OpenSSL 3 objects the security modules use.

#include "wirebench/io/opcua/encoding.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string>

namespace wb::io::opcua::detail {

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// The library's last error text, or `fallback` when it has none. Clears the error queue.
std::string ossl_reason(std::string_view fallback);

PkeyPtr load_private_key(std::span<const std::uint8_t> pkcs8);
PkeyPtr load_public_key(std::span<const std::uint8_t> spki);

// HMAC-SHA256 over the concatenation of the parts.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace wb::io::opcua::detail
