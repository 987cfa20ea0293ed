/*
 * Implements the shim's C functions by choosing the matching mbedTLS call at compile time, from
 * the version and feature macros of the installed headers. The functions keep no state of their
 * own and work on contexts the caller passes in, so callers see one set of signatures whichever
 * branch was built.
 */
#include "wirebench/mbedtls/shim.hpp"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
#include <psa/crypto.h>
#endif

extern "C" {

int shim_crypto_init(void) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
    // PSA allows repeated initialisation, so calling this again after a success does no harm.
    return psa_crypto_init() == PSA_SUCCESS ? 0 : -1;
#else
    return 0;
#endif
}

int shim_conf_tls_version(mbedtls_ssl_config* conf, std::uint16_t min, std::uint16_t max) {
#if MBEDTLS_VERSION_NUMBER >= 0x03020000
    // The enumerators of mbedtls_ssl_protocol_version have the wire numbers as their values, so
    // 0x0303 converts directly to TLS 1.2.
    mbedtls_ssl_conf_min_tls_version(conf, static_cast<mbedtls_ssl_protocol_version>(min));
    mbedtls_ssl_conf_max_tls_version(conf, static_cast<mbedtls_ssl_protocol_version>(max));
    return 0;
#else
    // The 2.x API takes the major and minor wire bytes separately; only SSL 3 style versions exist.
    if ((min >> 8) != 3 || (max >> 8) != 3) return -1;
    // 0x0303 splits into major 3 and minor 3. Both versions are checked before either bound is
    // set, so a refused call leaves the configuration unchanged.
    mbedtls_ssl_conf_min_version(conf, min >> 8, min & 0xFF);
    mbedtls_ssl_conf_max_version(conf, max >> 8, max & 0xFF);
    return 0;
#endif
}

bool shim_peer_cert_der(const mbedtls_ssl_context* ssl, const std::uint8_t** der, std::size_t* len) {
    const mbedtls_x509_crt* crt = mbedtls_ssl_get_peer_cert(ssl);
    // On success the caller gets a pointer into the certificate held by mbedTLS, not a copy, and
    // must not use it after that certificate is freed.
    if (crt == nullptr || crt->raw.p == nullptr) return false;
    *der = crt->raw.p;
    *len = crt->raw.len;
    return true;
}

int shim_pk_parse_key(mbedtls_pk_context* pk, const std::uint8_t* key, std::size_t len,
                      int (*rng)(void*, unsigned char*, std::size_t), void* rng_ctx) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    // The null password with length 0 means that an encrypted key is refused.
    return mbedtls_pk_parse_key(pk, key, len, nullptr, 0, rng, rng_ctx);
#else
    (void)rng;
    (void)rng_ctx;
    return mbedtls_pk_parse_key(pk, key, len, nullptr, 0);
#endif
}

void shim_conf_psk_compat(mbedtls_ssl_config* conf) {
#if defined(MBEDTLS_SSL_ENCRYPT_THEN_MAC)
    mbedtls_ssl_conf_encrypt_then_mac(conf, MBEDTLS_SSL_ETM_DISABLED);
#else
    (void)conf;
#endif
}

// The sizes come from the headers used to compile this file, so memory allocated by them fits only
// a library with the same structure layouts.
std::size_t shim_sizeof_ssl_config(void) { return sizeof(mbedtls_ssl_config); }
std::size_t shim_sizeof_ctr_drbg(void) { return sizeof(mbedtls_ctr_drbg_context); }
std::size_t shim_sizeof_entropy(void) { return sizeof(mbedtls_entropy_context); }
std::size_t shim_sizeof_ssl_context(void) { return sizeof(mbedtls_ssl_context); }
std::size_t shim_sizeof_x509_crt(void) { return sizeof(mbedtls_x509_crt); }
std::size_t shim_sizeof_pk_context(void) { return sizeof(mbedtls_pk_context); }

// This is fixed at compile time and does not ask the library loaded at run time.
std::uint32_t shim_mbedtls_version(void) { return MBEDTLS_VERSION_NUMBER; }

}  // extern "C"
