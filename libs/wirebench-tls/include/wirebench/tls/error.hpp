#pragma once
// The error value of the TLS layer and the sentences the user sees for TLS failures.
//
// A TLS failure is first captured as a TlsError (what went wrong, in terms of the handshake and
// the certificate); tls_error_text turns it into a sentence that names the cause and, where
// there is one, the remedy.

#include "wirebench/core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace wb::tls {

// Why a certificate was refused.
enum class CertProblem : std::uint8_t {
    Expired,
    NotYetValid,
    Revoked,
    UnknownIssuer,       // not signed by any of the trusted roots
    BadSignature,
    NotValidForName,
    InvalidPurpose,      // not issued for use by a server (or client)
    CaUsedAsEndEntity,   // a CA certificate presented as the peer's own certificate
    UnsupportedVersion,  // an X.509 version other than 3
    Other,
};

// A failure of the TLS engine, reduced to what the user text needs.
struct TlsError {
    enum class Kind : std::uint8_t {
        NoCertificate,     // the peer presented no certificate
        PeerIncompatible,  // no common protocol version, cipher suite, group, ...
        AlertReceived,     // the peer ended the session with a fatal alert
        Certificate,       // the peer's certificate was refused
        General,           // a failure that carries its own text (pinning, trust store)
        Other,             // anything else
    };

    Kind kind = Kind::Other;
    // PeerIncompatible: the engine's name for the incompatibility; Certificate with
    // CertProblem::Other: the engine's name for the error; General: the text; Other: the engine's
    // own text.
    std::string text;
    int alert = 0;  // AlertReceived: the alert number
    CertProblem cert = CertProblem::Other;
    // Certificate: the validity bounds of the refused certificate (seconds since 1970), when known.
    std::optional<std::int64_t> not_before;
    std::optional<std::int64_t> not_after;
    // NotValidForName: the names the certificate lists, when known, and the name expected.
    std::optional<std::vector<std::string>> presented_names;
    std::string expected_name;
    // The engine's own short text for the failure (what TlsConn reports).
    std::string engine_text;

    static TlsError general(std::string text);
    static TlsError other(std::string text);
    static TlsError alert_received(int alert);
    static TlsError certificate(CertProblem problem, std::string engine_name = {});
};

// The user text of a TLS failure.
std::string tls_error_text(const TlsError& e);

// "{:04}-{:02}-{:02}" (UTC) of a count of seconds since 1970-01-01.
std::string cert_date_text(std::int64_t seconds);

// The error of every part of the TLS layer.
struct TlsLinkError {
    struct Closed {  // the link ended before the TLS exchange completed
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    struct Tls {  // a protocol or certificate failure with its text
        std::string text;
        friend bool operator==(const Tls&, const Tls&) = default;
    };
    struct Setup {  // a configuration failure (settings, files, keys, trust store)
        std::string text;
        friend bool operator==(const Setup&, const Setup&) = default;
    };

    std::variant<CommError, Closed, Tls, Setup> value;

    TlsLinkError(CommError e) : value(std::move(e)) {}  // an error of the link underneath
    TlsLinkError(Closed c) : value(c) {}
    TlsLinkError(Tls t) : value(std::move(t)) {}
    TlsLinkError(Setup s) : value(std::move(s)) {}

    static TlsLinkError closed() { return TlsLinkError(Closed{}); }
    static TlsLinkError tls(std::string text) { return TlsLinkError(Tls{std::move(text)}); }
    static TlsLinkError setup(std::string text) { return TlsLinkError(Setup{std::move(text)}); }

    const CommError* comm() const { return std::get_if<CommError>(&value); }
    bool is_closed() const { return std::holds_alternative<Closed>(value); }
    const Tls* tls_failure() const { return std::get_if<Tls>(&value); }
    const Setup* setup_failure() const { return std::get_if<Setup>(&value); }
    friend bool operator==(const TlsLinkError&, const TlsLinkError&) = default;
};

template <class T>
using TlsResult = std::expected<T, TlsLinkError>;

inline std::unexpected<TlsLinkError> fail_setup(std::string text) {
    return std::unexpected(TlsLinkError::setup(std::move(text)));
}

// Tls and Setup give their text; Closed "the server closed the connection during the TLS
// handshake"; a carried CommError its own text.
std::string tls_link_error_text(const TlsLinkError& e);

// What a Comm operation reports: a carried CommError unchanged; Closed as Other "TLS: the
// connection was closed"; Tls and Setup as Other "TLS: {text}".
CommError comm_error_from_tls(const TlsLinkError& e);

// The I/O error of TlsStream: a socket error, or invalid data carrying the TLS failure.
struct TlsIoError {
    std::error_code code;
    std::optional<TlsError> tls;
};

// Its text: tls_error_text of the TLS failure, else the system's text.
std::string to_string(const TlsIoError& e);

// A TLS failure becomes Tls with tls_error_text; anything else CommError::Io with its own text.
TlsLinkError tls_error_from_io(const TlsIoError& e);

}  // namespace wb::tls
