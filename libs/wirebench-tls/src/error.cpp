/*
 * Turns TLS failures into the sentences a user reads and converts them between the TLS, link and
 * communication error types. Small factories build a TlsError of a given kind, and tls_error_text
 * later picks the wording from that kind, going to the alert or certificate helper where the kind
 * needs one. Link errors print the failure's text field as it stands, so an I/O error has to pass
 * through tls_error_text before it is wrapped as a link error. The functions share no state and
 * keep nothing between calls.
 */
#include "wirebench/tls/error.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <string_view>

namespace wb::tls {

namespace {

// Alert numbers of RFC 8446 that the texts distinguish.
constexpr int kHandshakeFailure = 40;
constexpr int kBadCertificate = 42;
constexpr int kUnsupportedCertificate = 43;
constexpr int kCertificateExpired = 45;
constexpr int kCertificateUnknown = 46;
constexpr int kUnknownCa = 48;
constexpr int kProtocolVersion = 70;
constexpr int kCertificateRequired = 116;

std::string alert_name(int alert) {
    std::string_view name = SSL_alert_desc_string_long(alert);
    // OpenSSL answers "unknown" for a number it has no name for, so the number is put in the text
    // to keep the alert identifiable.
    if (name == "unknown") return fmt::format("unknown alert {}", alert);
    return std::string(name);
}

// Names may come decorated as DnsName("x") or IpAddress(x), possibly quoted.
std::string clean_presented_name(std::string_view name) {
    // At most one wrapper is peeled, then the quotes inside it: DnsName("a.example") becomes
    // "a.example" with quotes, then a.example. A name without a wrapper only loses its outer
    // quotes.
    for (std::string_view prefix : {std::string_view("DnsName("), std::string_view("IpAddress(")}) {
        if (name.size() > prefix.size() && name.starts_with(prefix) && name.ends_with(')')) {
            name = name.substr(prefix.size(), name.size() - prefix.size() - 1);
            break;
        }
    }
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    return std::string(name);
}

// Chooses the wording from the client's side of the connection; numbers without a case of their
// own fall back to the engine's alert name.
std::string alert_text(int alert) {
    switch (alert) {
    case kHandshakeFailure:
    case kProtocolVersion: return "the server and this client have no TLS version or cipher suite in common";
    case kBadCertificate:
    case kUnsupportedCertificate:
    case kCertificateUnknown:
    case kUnknownCa: return "the server refused our client certificate";
    case kCertificateExpired: return "the server refused our client certificate: it has expired";
    case kCertificateRequired: return "the server requires a client certificate";
    default: return fmt::format("the server ended the TLS session: {}", alert_name(alert));
    }
}

// The dates and names are optional in the error, so a case that uses them also has a wording for
// when they are absent.
std::string certificate_text(const TlsError& e) {
    switch (e.cert) {
    case CertProblem::Expired:
        if (e.not_after) return fmt::format("the server's certificate expired on {}", cert_date_text(*e.not_after));
        return "the server's certificate has expired";
    case CertProblem::NotYetValid:
        if (e.not_before)
            return fmt::format("the server's certificate is not valid until {} (check this computer's clock)",
                               cert_date_text(*e.not_before));
        return "the server's certificate is not valid yet";
    case CertProblem::Revoked: return "the server's certificate has been revoked";
    case CertProblem::UnknownIssuer: return "the server's certificate is not signed by the CA given (check the CA file)";
    case CertProblem::BadSignature: return "the server's certificate signature is invalid";
    case CertProblem::NotValidForName: {
        // An absent list and an empty list differ: absent means the names are not known and gives
        // the general sentence, while empty means the certificate carries none and reads "is for
        // no name, not host".
        if (!e.presented_names) return "the server's certificate is for another name than the one connected to";
        std::string names;
        for (const auto& n : *e.presented_names) {
            if (!names.empty()) names += ", ";
            names += clean_presented_name(n);
        }
        if (e.presented_names->empty()) names = "no name";
        return fmt::format("the server's certificate is for {}, not {} (set the server name, or connect by that name)",
                           names, e.expected_name);
    }
    case CertProblem::InvalidPurpose: return "the server's certificate is not issued for use by a server";
    case CertProblem::CaUsedAsEndEntity:
        return "the server's certificate is a CA certificate, not a server certificate (made self-signed as a CA): "
               "trust it by pinning, or give the server a certificate signed by that CA";
    case CertProblem::UnsupportedVersion:
        return "the server's certificate is an old X.509 v1 certificate (no extensions, no subject alternative "
               "name), which cannot be checked against a host name: trust it by pinning, or re-issue it as v3 with "
               "a subjectAltName";
    // Leaves the switch for the shared fallback, which quotes the text stored by
    // TlsError::certificate.
    case CertProblem::Other: break;
    }
    return fmt::format("the server's certificate was refused: {}", e.text);
}

}  // namespace

TlsError TlsError::general(std::string text) {
    TlsError e;
    e.kind = Kind::General;
    // The copy has to come before the move on the next line, which leaves the parameter
    // unspecified.
    e.engine_text = text;
    e.text = std::move(text);
    return e;
}

TlsError TlsError::other(std::string text) {
    TlsError e;
    e.kind = Kind::Other;
    e.engine_text = text;
    e.text = std::move(text);
    return e;
}

// Leaves text empty on purpose of the kind: tls_error_text derives the sentence from the alert
// number, so code that prints text directly gets nothing for such an error.
TlsError TlsError::alert_received(int alert) {
    TlsError e;
    e.kind = Kind::AlertReceived;
    e.alert = alert;
    e.engine_text = fmt::format("received fatal alert: {}", alert_name(alert));
    return e;
}

// Sets neither dates nor names. Whoever knows them adds them to the returned error, otherwise
// certificate_text uses its shorter sentences.
TlsError TlsError::certificate(CertProblem problem, std::string engine_name) {
    TlsError e;
    e.kind = Kind::Certificate;
    e.cert = problem;
    e.engine_text = engine_name;
    e.text = std::move(engine_name);
    return e;
}

std::string tls_error_text(const TlsError& e) {
    switch (e.kind) {
    case TlsError::Kind::NoCertificate: return "the server presented no certificate";
    case TlsError::Kind::PeerIncompatible:
        return fmt::format("the server's TLS is not compatible with this client: {}", e.text);
    case TlsError::Kind::AlertReceived: return alert_text(e.alert);
    case TlsError::Kind::Certificate: return certificate_text(e);
    case TlsError::Kind::General:
    case TlsError::Kind::Other: return e.text;
    }
    // Reached only if kind holds a value outside the enumerators handled above.
    return e.text;
}

std::string cert_date_text(std::int64_t seconds) {
    // Days to civil date (proleptic Gregorian), after H. Hinnant's public-domain algorithm.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March, the leap day is the
    // last day of a year and needs no special case.
    days += 719468;
    // An era is 400 years, or 146097 days. The subtraction makes the division round down for
    // negative days too, which keeps doe within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // Takes out the leap days before dividing by 365. For seconds = 0, days is 719468, era 4, doe
    // 135080 and yoe 369, so year starts as 1969.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0. Continuing the example, doy is 306, mp 10, day 1 and month 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year but belong to the next civil one, so the
    // example ends as 1970-01-01.
    if (month <= 2) ++year;
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string tls_link_error_text(const TlsLinkError& e) {
    if (auto* c = e.comm()) return to_string(*c);
    if (e.is_closed()) return "the server closed the connection during the TLS handshake";
    if (auto* t = e.tls_failure()) return t->text;
    // Dereferenced without a test: this relies on a setup failure being present once the three
    // other cases are ruled out. comm_error_from_tls depends on the same order.
    return e.setup_failure()->text;
}

CommError comm_error_from_tls(const TlsLinkError& e) {
    if (auto* c = e.comm()) return *c;
    if (e.is_closed()) return CommError::other("TLS: the connection was closed");
    if (auto* t = e.tls_failure()) return CommError::other(fmt::format("TLS: {}", t->text));
    return CommError::other(fmt::format("TLS: {}", e.setup_failure()->text));
}

std::string to_string(const TlsIoError& e) {
    if (e.tls) return tls_error_text(*e.tls);
    return e.code.message();
}

TlsLinkError tls_error_from_io(const TlsIoError& e) {
    // Rendered to a full sentence first, since the link error texts would otherwise lose what the
    // kind, alert number and certificate details say.
    if (e.tls) return TlsLinkError::tls(tls_error_text(*e.tls));
    return TlsLinkError(CommError::io(e.code.message()));
}

}  // namespace wb::tls
