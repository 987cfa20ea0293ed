/*
 * Checks how TLS failures are worded, from the typed error to the text a user reads. A TlsError
 * carries a kind and optional details, and tls_error_text turns it into a sentence that gets more
 * specific as dates or names are filled in. The later tests follow an error through the layers:
 * tls_error_from_io makes a TlsLinkError of a TlsIoError, tls_link_error_text words it, and
 * comm_error_from_tls turns it into a CommError. The tests share no state and need no order.
 */
#include "wirebench/tls/error.hpp"

#include <gtest/gtest.h>

namespace wb::tls {
namespace {

// The fixed text shows through only where the problem has no sentence of its own: the row for
// `Other` ends in "refused: engine name", the other certificate rows do not contain it.
TlsError cert_error(CertProblem p) { return TlsError::certificate(p, "engine name"); }

TEST(TlsErrorText, MapsEveryConditionToItsSentence) {
    struct Case {
        TlsError error;
        std::string text;
    };
    TlsError incompatible;
    incompatible.kind = TlsError::Kind::PeerIncompatible;
    incompatible.text = "no shared cipher";
    TlsError no_cert;
    no_cert.kind = TlsError::Kind::NoCertificate;
    TlsError expired = cert_error(CertProblem::Expired);
    // With a time the sentence names the day, without one it stays general; the table holds both
    // forms. 1700000000 is 22:13:20 UTC on 2023-11-14.
    expired.not_after = 1700000000;
    TlsError early = cert_error(CertProblem::NotYetValid);
    early.not_before = 1700000000;

    // Several alerts share a sentence: 40 and 70 both mean nothing in common, and 42, 43, 46 and
    // 48 all mean a refused client certificate, while 45 adds that it has expired. 200 is no
    // assigned alert, so its number is printed. The last two rows pass their text through
    // unchanged.
    std::vector<Case> cases = {
        {no_cert, "the server presented no certificate"},
        {incompatible, "the server's TLS is not compatible with this client: no shared cipher"},
        {TlsError::alert_received(40), "the server and this client have no TLS version or cipher suite in common"},
        {TlsError::alert_received(70), "the server and this client have no TLS version or cipher suite in common"},
        {TlsError::alert_received(42), "the server refused our client certificate"},
        {TlsError::alert_received(43), "the server refused our client certificate"},
        {TlsError::alert_received(46), "the server refused our client certificate"},
        {TlsError::alert_received(48), "the server refused our client certificate"},
        {TlsError::alert_received(45), "the server refused our client certificate: it has expired"},
        {TlsError::alert_received(116), "the server requires a client certificate"},
        {TlsError::alert_received(50), "the server ended the TLS session: decode error"},
        {TlsError::alert_received(200), "the server ended the TLS session: unknown alert 200"},
        {cert_error(CertProblem::Expired), "the server's certificate has expired"},
        {expired, "the server's certificate expired on 2023-11-14"},
        {cert_error(CertProblem::NotYetValid), "the server's certificate is not valid yet"},
        {early, "the server's certificate is not valid until 2023-11-14 (check this computer's clock)"},
        {cert_error(CertProblem::Revoked), "the server's certificate has been revoked"},
        {cert_error(CertProblem::UnknownIssuer),
         "the server's certificate is not signed by the CA given (check the CA file)"},
        {cert_error(CertProblem::BadSignature), "the server's certificate signature is invalid"},
        {cert_error(CertProblem::NotValidForName),
         "the server's certificate is for another name than the one connected to"},
        {cert_error(CertProblem::InvalidPurpose), "the server's certificate is not issued for use by a server"},
        {cert_error(CertProblem::CaUsedAsEndEntity),
         "the server's certificate is a CA certificate, not a server certificate (made self-signed as a CA): trust "
         "it by pinning, or give the server a certificate signed by that CA"},
        {cert_error(CertProblem::UnsupportedVersion),
         "the server's certificate is an old X.509 v1 certificate (no extensions, no subject alternative name), "
         "which cannot be checked against a host name: trust it by pinning, or re-issue it as v3 with a "
         "subjectAltName"},
        {cert_error(CertProblem::Other), "the server's certificate was refused: engine name"},
        {TlsError::general("certificate fingerprint changed for a:1"), "certificate fingerprint changed for a:1"},
        {TlsError::other("decryption failed or bad record mac"), "decryption failed or bad record mac"},
    };
    // EXPECT and not ASSERT, so one wrong sentence does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(tls_error_text(c.error), c.text);
}

// Once the names are filled in, the general sentence from the table gives way to one that lists
// what the certificate offers and what was asked for.
TEST(TlsErrorText, NameMismatchListsThePresentedNames) {
    TlsError e = cert_error(CertProblem::NotValidForName);
    e.expected_name = "10.0.0.5";
    e.presented_names = std::vector<std::string>{"plc1.local"};
    EXPECT_EQ(tls_error_text(e),
              "the server's certificate is for plc1.local, not 10.0.0.5 (set the server name, or connect by that name)");

    // Names may arrive in a wrapped or quoted form. Only the bare name is shown:
    // DnsName("a.example") becomes a.example, and the items are joined with commas.
    e.presented_names = std::vector<std::string>{"DnsName(\"a.example\")", "IpAddress(10.0.0.1)", "\"quoted\""};
    EXPECT_EQ(tls_error_text(e), "the server's certificate is for a.example, 10.0.0.1, quoted, not 10.0.0.5 (set the "
                                 "server name, or connect by that name)");

    // An empty list still gives a full sentence, with "no name" in place of the list.
    e.presented_names = std::vector<std::string>{};
    EXPECT_EQ(tls_error_text(e),
              "the server's certificate is for no name, not 10.0.0.5 (set the server name, or connect by that name)");
}

// The edges of the calendar: a leap day in a century year, the last second of 9999, and -1, which
// must round down to the day before 1970 and not towards zero.
TEST(TlsErrorText, CertDateText) {
    EXPECT_EQ(cert_date_text(0), "1970-01-01");
    EXPECT_EQ(cert_date_text(1700000000), "2023-11-14");
    EXPECT_EQ(cert_date_text(951782400), "2000-02-29");
    EXPECT_EQ(cert_date_text(-1), "1969-12-31");
    EXPECT_EQ(cert_date_text(253402300799), "9999-12-31");
}

TEST(TlsLinkErrorText, TextsAndCommErrors) {
    EXPECT_EQ(tls_link_error_text(TlsLinkError::closed()), "the server closed the connection during the TLS handshake");
    EXPECT_EQ(tls_link_error_text(TlsLinkError::tls("x")), "x");
    EXPECT_EQ(tls_link_error_text(TlsLinkError::setup("y")), "y");
    // An error of the link below keeps the wording of CommError.
    EXPECT_EQ(tls_link_error_text(TlsLinkError(CommError::io("reset"))), "i/o error: reset");

    EXPECT_EQ(comm_error_from_tls(TlsLinkError::closed()), CommError::other("TLS: the connection was closed"));
    EXPECT_EQ(comm_error_from_tls(TlsLinkError::tls("bad")), CommError::other("TLS: bad"));
    EXPECT_EQ(comm_error_from_tls(TlsLinkError::setup("cfg")), CommError::other("TLS: cfg"));
    // Only TLS failures get the "TLS: " prefix. A link error comes back as it was, so a timeout is
    // still recognisable as a timeout.
    EXPECT_EQ(comm_error_from_tls(TlsLinkError(CommError::timeout(5))), CommError::timeout(5));
}

// A TlsIoError holds a system code and perhaps a TlsError. With no TlsError the code's message
// becomes an i/o error; with one, its sentence wins and the code's message is not shown.
TEST(TlsLinkErrorText, FromIo) {
    TlsIoError socket_error{std::make_error_code(std::errc::connection_reset), std::nullopt};
    EXPECT_EQ(tls_error_from_io(socket_error), TlsLinkError(CommError::io(socket_error.code.message())));
    TlsIoError tls_error{std::make_error_code(std::errc::bad_message), TlsError::alert_received(42)};
    EXPECT_EQ(tls_error_from_io(tls_error), TlsLinkError::tls("the server refused our client certificate"));
    EXPECT_EQ(to_string(tls_error), "the server refused our client certificate");
}

}  // namespace
}  // namespace wb::tls
