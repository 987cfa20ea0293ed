/*
 * Checks how JSON settings become client and server TLS configurations, and how the PEM files,
 * ALPN lists and host names inside them are parsed. The fixture issues a CA and a leaf signed by
 * it into a temporary directory, and the tests pass those paths in as settings. The same directory
 * is set as the data directory, so pins and generated server identities are expected beneath it.
 * Failures are compared by exact text or by prefix, so rewording a message breaks these tests.
 */
#include "support.hpp"

#include "config.hpp"

#include "wirebench/tls/settings.hpp"

#include <gtest/gtest.h>

namespace wb::tls {
namespace {

using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

// Any other kind of error comes back with a marker in front, so a comparison fails and still shows
// what actually happened.
std::string setup_text(const TlsLinkError& e) {
    if (auto* s = e.setup_failure()) return s->text;
    return "not a setup error: " + tls_link_error_text(e);
}

// Declaration order matters: tmp must exist before data reads its path, and ca before leaf, which
// is signed through its address. GoogleTest builds a new fixture for each test, so no test sees
// another's files.
class TlsSettings : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv data{"WIREBENCH_DATA_DIR", tmp.path().string()};
    test::Issued ca = test::issue_cert(tmp.path(), "ca", test::CertSpec().named("Test CA").as_ca());
    test::Issued leaf = test::issue_cert(tmp.path(), "leaf", test::CertSpec().named("plc").dns_name("plc.local"), &ca);
};

TEST_F(TlsSettings, SettingsTextTakesTrimmedNonEmptyStringsOnly) {
    // A number is not converted to text, and a string that trims to nothing counts as absent, just
    // like a missing key.
    json s = {{"a", "  x  "}, {"b", 5}, {"c", "   "}, {"d", ""}};
    EXPECT_EQ(settings_text(s, "a"), "x");
    EXPECT_EQ(settings_text(s, "b"), std::nullopt);
    EXPECT_EQ(settings_text(s, "c"), std::nullopt);
    EXPECT_EQ(settings_text(s, "d"), std::nullopt);
    EXPECT_EQ(settings_text(s, "missing"), std::nullopt);
}

// Several cases hold more than one fault and so fix which one is reported. A bad server name wins
// over the missing CA file, and a half-given client identity is reported before its nonexistent
// path is opened.
TEST_F(TlsSettings, ClientErrorsInOrder) {
    const std::string no_ca =
        "no CA file: give the root certificate that signed the server's certificate, or trust the server by pinning";
    struct Case {
        json settings;
        std::string text;
    };
    // A tlsVerify of 7 or "" counts as absent and falls back to the CA check, hence the missing CA
    // message. "PIN" is rejected because the match is case-sensitive.
    std::vector<Case> cases = {
        {json::object(), no_ca},
        {{{"tlsVerify", 7}}, no_ca},
        {{{"tlsVerify", ""}}, no_ca},
        {{{"tlsVerify", "PIN"}}, "unknown certificate check \"PIN\""},
        {{{"tlsServerName", "bad name!"}}, "\"bad name!\" is not a host name or address"},
        {{{"tlsVerify", "insecure"}, {"tlsClientKeyFile", "/nonexistent/key.pem"}},
         "a client certificate needs both its certificate file and its key file"},
        {{{"tlsVerify", "insecure"}, {"tlsClientCertFile", "/nonexistent/c.pem"}},
         "a client certificate needs both its certificate file and its key file"},
        {{{"tlsCaFile", leaf.key.string()}}, leaf.key.string() + ": no certificate in the file"},
    };
    for (const auto& c : cases) {
        auto r = client_tls_from_settings(c.settings, "plc.local", 4840);
        ASSERT_FALSE(r) << c.settings.dump();
        EXPECT_EQ(setup_text(r.error()), c.text) << c.settings.dump();
    }
}

// The pin key comes from the host and port being connected to, here "plc1:8883". Overriding
// tlsServerName changes server_name but must not move the pin to another key.
TEST_F(TlsSettings, PinUsesTheConnectionHostAndPortAsKey) {
    json s = {{"tlsVerify", " pin "}, {"tlsServerName", "other.example"}};
    auto r = client_tls_from_settings(s, "plc1", 8883);
    ASSERT_TRUE(r) << tls_link_error_text(r.error());
    ASSERT_TRUE(r->pin_save);
    EXPECT_EQ(r->pin_save->dir, tmp.path() / "tls");
    EXPECT_EQ(r->server_name, "other.example");
    ASSERT_TRUE(r->config->pin);
    EXPECT_EQ(r->config->pin->peer(), "plc1:8883");
    EXPECT_EQ(r->config->pin->store(), r->pin_save->store);
}

// Equivalent spellings of an address must give one form, so the eight-group IPv6 loopback becomes
// "::1". The bracketed form used in URLs is refused.
TEST_F(TlsSettings, ServerNameDefaultsToTheHostAndIpAddressesAreNormalised) {
    json s = {{"tlsVerify", "insecure"}};
    EXPECT_EQ(client_tls_from_settings(s, "plc.local", 1)->server_name, "plc.local");
    EXPECT_EQ(client_tls_from_settings(s, "0:0:0:0:0:0:0:1", 1)->server_name, "::1");
    EXPECT_EQ(client_tls_from_settings(s, "10.0.0.5", 1)->server_name, "10.0.0.5");
    EXPECT_FALSE(client_tls_from_settings(s, "[::1]", 1));
}

// No tlsVerify is given, so the CA check is the default and nothing is prepared for saving a pin.
// The ALPN text splits into four pieces, of which the blank second and the empty last are dropped.
TEST_F(TlsSettings, CaWithClientIdentityAndAlpn) {
    json s = {{"tlsCaFile", ca.cert.string()},
              {"tlsClientCertFile", leaf.cert.string()},
              {"tlsClientKeyFile", leaf.key.string()},
              {"tlsAlpn", "mqtt, ,x-test,"}};
    auto r = client_tls_from_settings(s, "plc.local", 8883);
    ASSERT_TRUE(r) << tls_link_error_text(r.error());
    EXPECT_EQ(r->config->mode, CheckMode::Ca);
    EXPECT_EQ(r->config->alpn, (std::vector<std::string>{"mqtt", "x-test"}));
    EXPECT_FALSE(r->pin_save);
}

// Both files are readable on their own and only the pairing is wrong. The "insecure" mode keeps a
// missing CA file from being reported instead.
TEST_F(TlsSettings, ClientIdentityWhoseKeyDoesNotMatch) {
    json s = {{"tlsVerify", "insecure"}, {"tlsClientCertFile", leaf.cert.string()}, {"tlsClientKeyFile", ca.key.string()}};
    auto r = client_tls_from_settings(s, "plc.local", 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(setup_text(r.error()).starts_with("client certificate not usable: ")) << setup_text(r.error());
}

// Blank entries must vanish, because ALPN does not allow an empty protocol name.
TEST(TlsAlpn, Splitting) {
    EXPECT_EQ(detail::split_alpn("a, ,b,"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(detail::split_alpn(""), std::vector<std::string>{});
    EXPECT_EQ(detail::split_alpn("  "), std::vector<std::string>{});
    EXPECT_EQ(detail::split_alpn(" h2 "), std::vector<std::string>{"h2"});
}

TEST(TlsServerName, DnsNames) {
    std::string long_name;  // 51 labels: 255 characters with the last one
    for (int i = 0; i < 51; ++i) long_name += "abcd.";
    // Underscores and one trailing dot are accepted, and 63 characters is the longest label
    // allowed.
    const std::vector<std::string> good = {"plc1", "plc1.local", "a-b.c_d.example", "example.com.", "x1.y2",
                                           std::string(63, 'a')};
    // "1.2.3" and "a.123" fail on an all-digit last label, while "x1.y2" above passes. The long
    // name has 51 * 5 + 1 = 256 characters in short labels, so only its total length can reject
    // it.
    const std::vector<std::string> bad = {"", "-a", "a-", "a..b", ".a", "bad name", "1.2.3", "a.123", "ü.example",
                                          std::string(64, 'a'), long_name + "x"};
    for (const auto& name : good) EXPECT_TRUE(detail::is_dns_name(name)) << name;
    for (const auto& name : bad) EXPECT_FALSE(detail::is_dns_name(name)) << name;
}

TEST_F(TlsSettings, PemReaders) {
    // With a certificate and a key in one file, each reader must pick out its own kind and pass
    // over the other.
    test::write_text(tmp / "mixed.pem", test::read_text(leaf.cert) + test::read_text(leaf.key));
    auto key = load_private_key(tmp / "mixed.pem");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->form, PrivateKeyDer::Form::Pkcs8);
    auto certs = load_certs(tmp / "mixed.pem");
    ASSERT_TRUE(certs);
    ASSERT_EQ(certs->size(), 1u);
    EXPECT_EQ(certs->front(), leaf.der);

    test::write_chain(tmp / "chain.pem", {&leaf, &ca});
    EXPECT_EQ(load_certs(tmp / "chain.pem")->size(), 2u);

    struct Case {
        std::string content;
        std::string reason;
    };
    // The offset in the base64 error counts from zero within the encoded body: in "A*AA" the bad
    // symbol is at 1. Text without any section is not malformed, it just holds no certificate.
    std::vector<Case> cases = {
        {"-----BEGIN CERTIFICATE-----\nAAAA\n", "section end \"-----END CERTIFICATE-----\" missing"},
        {"-----BEGIN CERTIFICATE\nAAAA\n", "illegal section start: \"-----BEGIN CERTIFICATE\""},
        {"-----BEGIN CERTIFICATE-----\nA*AA\n-----END CERTIFICATE-----\n", "base64 decode error: invalid symbol at offset 1"},
        {"just text\n", "no certificate in the file"},
    };
    for (const auto& c : cases) {
        test::write_text(tmp / "bad.pem", c.content);
        auto r = load_certs(tmp / "bad.pem");
        ASSERT_FALSE(r);
        EXPECT_EQ(setup_text(r.error()), (tmp / "bad.pem").string() + ": " + c.reason);
    }
    auto none = load_private_key(leaf.cert);
    ASSERT_FALSE(none);
    EXPECT_EQ(setup_text(none.error()), leaf.cert.string() + ": no items found");
    auto missing = load_certs(tmp / "absent.pem");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(setup_text(missing.error()).starts_with((tmp / "absent.pem").string() + ": I/O error: "));
}

TEST_F(TlsSettings, ServerWithFilesAndWithTheGeneratedIdentity) {
    auto with_files = server_tls_from_settings({{"tlsCertFile", leaf.cert.string()}, {"tlsKeyFile", leaf.key.string()}});
    ASSERT_TRUE(with_files) << tls_link_error_text(with_files.error());
    EXPECT_EQ(with_files->fingerprint, Fingerprint::of_der(leaf.der).to_colon_text());
    EXPECT_FALSE(with_files->generated_in);

    // Half a pair must fail instead of falling back to a generated identity.
    auto one = server_tls_from_settings({{"tlsKeyFile", leaf.key.string()}});
    ASSERT_FALSE(one);
    EXPECT_EQ(setup_text(one.error()), "a server certificate needs both its certificate file and its key file");

    auto mismatch = server_tls_from_settings({{"tlsCertFile", leaf.cert.string()}, {"tlsKeyFile", ca.key.string()}});
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(setup_text(mismatch.error()).starts_with("server certificate not usable: "));

    auto generated = server_tls_from_settings(json::object());
    ASSERT_TRUE(generated) << tls_link_error_text(generated.error());
    EXPECT_EQ(generated->generated_in, (tmp / "tls" / "server-identity").string());
    // The equal fingerprint shows that the identity made by the previous call is reused. Asking
    // for client certificates does not change which identity is served.
    auto again = server_tls_from_settings({{"tlsClientCaFile", ca.cert.string()}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fingerprint, generated->fingerprint);
    EXPECT_TRUE(again->config->verify_clients);
}

}  // namespace
}  // namespace wb::tls
