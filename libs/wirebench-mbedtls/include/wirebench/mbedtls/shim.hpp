#pragma once
// The small native layer between the TLS engine and mbedTLS. It hides what differs between the
// mbedTLS releases the engine is built against (2.28 on Debian 12, 3.x elsewhere) and reports the
// sizes of the library's structures as compiled, so that the engine allocates its contexts
// without depending on their layouts.
//
// Pointers are mbedTLS's own context types; the caller owns them.

#include <cstddef>
#include <cstdint>

extern "C" {

struct mbedtls_ssl_config;
struct mbedtls_ssl_context;
struct mbedtls_pk_context;

// Prepares the crypto library once per process (PSA on mbedTLS 3; nothing on 2.28). 0 on success.
int shim_crypto_init(void);

// Sets both protocol-version bounds of a configuration. Versions are the wire numbers
// (0x0303 is TLS 1.2). 0 on success, -1 for a version this mbedTLS cannot express.
int shim_conf_tls_version(mbedtls_ssl_config* conf, std::uint16_t min, std::uint16_t max);

// The DER of the peer's certificate; false (and nothing written) before one was received.
bool shim_peer_cert_der(const mbedtls_ssl_context* ssl, const std::uint8_t** der, std::size_t* len);

// mbedtls_pk_parse_key without a password, on either API (3.x takes a random generator for
// blinding; 2.28 does not). `rng`/`rng_ctx` may be null on 2.28.
int shim_pk_parse_key(mbedtls_pk_context* pk, const std::uint8_t* key, std::size_t len,
                      int (*rng)(void*, unsigned char*, std::size_t), void* rng_ctx);

// Switches off the one client extension that pre-shared-key peers are known to mishandle:
// encrypt-then-MAC (compiled in on both API versions). A no-op when mbedTLS lacks it.
void shim_conf_psk_compat(mbedtls_ssl_config* conf);

std::size_t shim_sizeof_ssl_config(void);
std::size_t shim_sizeof_ctr_drbg(void);
std::size_t shim_sizeof_entropy(void);
std::size_t shim_sizeof_ssl_context(void);
std::size_t shim_sizeof_x509_crt(void);
std::size_t shim_sizeof_pk_context(void);

// The mbedTLS version the shim was compiled against, as MBEDTLS_VERSION_NUMBER (0xMMmmpp00).
std::uint32_t shim_mbedtls_version(void);

}  // extern "C"
