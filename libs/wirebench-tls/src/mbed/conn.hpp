#pragma once
// The parts of the mbedTLS engine behind MbedConn and MbedComm.

#include "mbed/context.hpp"
#include "wirebench/tls/mbed/engine.hpp"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace wb::tls {

// The bytes as mbedTLS's parsers want them: PEM ("-----BEGIN") gets a terminating NUL unless it
// already ends with one (the parsers count the NUL in the length); DER is returned unchanged.
std::vector<std::uint8_t> pem_with_nul(std::span<const std::uint8_t> bytes);

using CertBox = mbed_detail::MbedBox<mbedtls_x509_crt>;
using KeyBox = mbed_detail::MbedBox<mbedtls_pk_context>;

struct MbedCert {
    // A parsed certificate (PEM or DER), or Invalid "certificate" with mbedTLS's text.
    static MbedResult<CertBox> parse(std::span<const std::uint8_t> bytes);
};

// The buffers mbedTLS's transport callbacks work on. The callbacks never wait: what mbedTLS sends
// collects in the outbox, what it reads comes from the inbox.
struct MbedExchange {
    std::deque<std::uint8_t> inbox;
    std::vector<std::uint8_t> outbox;
    bool eof = false;  // the inner link ended
};

int mbed_bio_send(void* exchange, const unsigned char* buf, std::size_t len);
int mbed_bio_recv(void* exchange, unsigned char* buf, std::size_t len);

// Size of the buffer each WANT_READ is answered with (one read of the inner link).
inline constexpr std::size_t kInboxReadSize = 16384;

struct MbedConn::State {
    explicit State(CommPtr inner_link);
    ~State();

    // Reads once from the inner link into the inbox: Closed at its end, Comm for its errors.
    Task<MbedResult<void>> fill_inbox();
    // Writes everything mbedTLS produced, in one write, leaving the outbox empty.
    Task<MbedResult<void>> transmit_outbox();

    // Declaration order is lifetime order: the SSL context refers to the configuration, which
    // refers to the generator, certificates, key and suite list; the generator refers to the
    // entropy source; the SSL context's transport refers to the exchange buffers.
    CommPtr inner;
    MbedExchange exchange;
    std::vector<std::uint8_t> inner_read;  // fill_inbox reads into it; kept, so a read allocates nothing
    mbed_detail::MbedBox<mbedtls_entropy_context> entropy;
    mbed_detail::MbedBox<mbedtls_ctr_drbg_context> drbg;
    CertBox ca;
    CertBox own_cert;
    KeyBox own_key;
    std::vector<int> suites;  // zero-terminated
    std::string server_name;
    mbed_detail::MbedBox<mbedtls_ssl_config> conf;
    mbed_detail::MbedBox<mbedtls_ssl_context> ssl;
};

struct MbedConfig {
    // Installs the identity (DER or PEM certificate, PKCS#8 or PKCS#1 key) as the own certificate
    // and key, replacing any earlier one. Invalid "certificate", Invalid "private key" or Call
    // "ssl_conf_own_cert".
    static MbedResult<void> set_own_cert(MbedConn::State& conn, const TlsIdentity& identity);
};

}  // namespace wb::tls
