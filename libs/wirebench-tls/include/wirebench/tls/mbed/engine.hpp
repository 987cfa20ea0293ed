#pragma once
// The second TLS engine, on mbedTLS: a TLS 1.2 client for peers that need cipher suites or
// pre-shared keys the main engine does not offer (Secure ADS).
//
// mbedTLS never touches a socket here. Its send and receive callbacks only move bytes between
// memory buffers; every wait on the link underneath happens between mbedTLS calls, in this
// engine's coroutines. A WANT_READ is answered by one read of up to 16 KiB from the inner link,
// and everything mbedTLS produced during a call is written to the inner link in one write.

#include "wirebench/core/comm.hpp"
#include "wirebench/tls/identity.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace wb::tls {

// ---------------------------------------------------------------------------------------------
// MbedError

struct MbedError {
    enum class Kind : std::uint8_t {
        Comm,     // "comm error: {}" with the inner link's CommError text
        Closed,   // "connection closed"
        Call,     // "mbedtls: {operation} failed: {mbedTLS text} (0x{code as 32-bit hex})"
        Invalid,  // "invalid {subject}: {text}"
    };

    Kind kind = Kind::Closed;
    CommError comm;          // Comm
    std::string name;        // Call: the operation ("ssl_handshake", ...); Invalid: the subject
    int code = 0;            // Call
    std::string text;        // Call: mbed_error_text(code); Invalid: the reason

    static MbedError from_comm(CommError e);
    static MbedError closed();
    // The Call error of an mbedTLS function that returned `code`.
    static MbedError call(std::string operation, int code);
    static MbedError invalid(std::string subject, std::string text);
    friend bool operator==(const MbedError&, const MbedError&) = default;
};

std::string to_string(const MbedError& e);

// What a Comm operation reports: Comm gives the carried error unchanged, every other kind
// CommError::Io with the MbedError text.
CommError comm_error_from_mbed(const MbedError& e);

template <class T>
using MbedResult = std::expected<T, MbedError>;

// mbedTLS's own text for an error code (mbedtls_strerror), invalid UTF-8 replaced.
std::string mbed_error_text(int code);

// ---------------------------------------------------------------------------------------------
// Engine configuration

// Cipher suites Secure ADS offers (IANA numbers, in preference order).
inline constexpr std::array<std::uint32_t, 2> kSecureAdsCertSuites = {
    0x006B,  // TLS_DHE_RSA_WITH_AES_256_CBC_SHA256
    0x0067,  // TLS_DHE_RSA_WITH_AES_128_CBC_SHA256
};
inline constexpr std::array<std::uint32_t, 2> kSecureAdsPskSuites = {
    0x00AF,  // TLS_PSK_WITH_AES_256_CBC_SHA384
    0x00AE,  // TLS_PSK_WITH_AES_128_CBC_SHA256
};

// The peer is not verified by mbedTLS; an own certificate is presented when given.
struct MbedOwnCert {
    std::optional<TlsIdentity> identity;
};
// The given CA certificate (PEM or DER) is installed as the chain; `verify` makes mbedTLS require
// a peer certificate that chains to it. The own certificate is always presented.
struct MbedCaChain {
    std::vector<std::uint8_t> ca;
    TlsIdentity identity;
    bool verify = true;
};
// A pre-shared key with its identity; no certificates at all.
struct MbedPsk {
    std::array<std::uint8_t, 32> key{};
    std::string identity;
};

using MbedAuth = std::variant<MbedOwnCert, MbedCaChain, MbedPsk>;

struct MbedEngineConfig {
    std::optional<std::string> server_name;  // SNI and, with MbedCaChain verify, the name checked
    std::vector<std::uint32_t> cipher_suites;
    MbedAuth auth;
};

// ---------------------------------------------------------------------------------------------
// MbedConn: one client connection after its handshake. Owns the mbedTLS contexts, the
// certificates and keys they refer to, and the inner link.

class MbedConn {
public:
    ~MbedConn();
    MbedConn(const MbedConn&) = delete;
    MbedConn& operator=(const MbedConn&) = delete;

    // Sets up mbedTLS (TLS 1.2 only, client) over `inner` and runs the handshake. Fails with Call
    // for an mbedTLS failure (operations "ctr_drbg_seed", "ssl_config_defaults", "ssl_conf_psk",
    // "ssl_conf_own_cert", "ssl_setup", "ssl_set_hostname", "ssl_handshake"), Invalid for a
    // certificate, key or server name mbedTLS refuses, Closed when the inner link ends, Comm for
    // its errors. Nothing is retried; a failure frees everything.
    static Task<MbedResult<std::unique_ptr<MbedConn>>> connect(CommPtr inner, MbedEngineConfig config);

    // The DER of the server's certificate (none in the pre-shared-key mode).
    std::optional<std::vector<std::uint8_t>> peer_cert_der() const;

    struct State;

private:
    friend class MbedComm;
    explicit MbedConn(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// MbedComm: the plaintext side of an MbedConn as a Comm.
//
// - read: plaintext that mbedTLS delivered beyond the caller's buffer is kept (the spill) and
//   handed out first by the next reads. 0 once the server sent close_notify or the inner link
//   ended. A cancelled read loses nothing.
// - One read and one write may be requested together; both need the connection lock, so they run
//   one after the other (a read holds it while it waits for the inner link).
// - Any failure marks the link not connected; errors are comm_error_from_mbed.
// - discard_input, drain_input and shutdown keep the defaults (no close_notify is sent).

class MbedComm final : public Comm {
public:
    explicit MbedComm(std::unique_ptr<MbedConn> conn);
    ~MbedComm() override;

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override;
    // Marks the link closed; closes the inner link unless a read or write is running.
    void close() override;

    std::optional<std::vector<std::uint8_t>> peer_cert_der() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace wb::tls
