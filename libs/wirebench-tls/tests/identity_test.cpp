/*
 * Exercises the self-signed identity that is made on first use, stored as a certificate file and a
 * key file, and read back later. The tests call load_or_create_identity on a temporary directory,
 * or server_identity with the data directory set through the environment. They then judge the
 * result from outside, by running the openssl command on the stored files or by parsing the DER
 * with libcrypto. The remaining tests cover what happens when a file is missing or damaged, when
 * the name cannot be used, and when several threads start at once.
 */
#include "support.hpp"

#include "wirebench/tls/identity.hpp"
#include "wirebench/tls/verifier.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <thread>

namespace wb::tls {
namespace {

using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

// Runs the command to its end and returns its standard output. A non-zero exit fails the test but
// does not stop it, so callers still get whatever was printed.
std::string run_openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Process p(argv);
    // Closed so that a command that reads its input sees the end of it and does not wait.
    p.close_stdin();
    EXPECT_EQ(p.wait(), 0) << p.errors();
    return p.output();
}

unsigned file_mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits and drops the file type bits, so a directory and a file compare
    // alike.
    return st.st_mode & 0777;
}

// Reads dates such as "Nov 14 22:13:20 2023 GMT". timegm takes the fields as UTC; mktime would
// shift them by the local time zone.
std::time_t parse_openssl_date(const std::string& text) {
    std::tm tm{};
    EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << text;
    return timegm(&tm);
}

// Returns the text between the first occurrence of `prefix` and the end of that line, or an empty
// string if the prefix is absent. On a last line without a newline the count is huge and substr
// stops at the end.
std::string line_value(const std::string& out, const std::string& prefix) {
    auto pos = out.find(prefix);
    if (pos == std::string::npos) return {};
    pos += prefix.size();
    return out.substr(pos, out.find('\n', pos) - pos);
}

// Whether the certificate's public key belongs to the PKCS#8 key.
bool pair_matches(const std::vector<std::uint8_t>& cert_der, const std::vector<std::uint8_t>& key_der) {
    // The d2i functions advance the pointer they are given, so they get copies here and not the
    // vectors' own data pointers.
    const unsigned char* c = cert_der.data();
    X509* x = d2i_X509(nullptr, &c, static_cast<long>(cert_der.size()));
    const unsigned char* k = key_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key_der.size()));
    // Either parse may have returned null, which counts as no match; both free functions accept
    // null.
    bool ok = x && key && X509_check_private_key(x, key) == 1;
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

// The first call must create the directories, the certificate and the key; the second must read
// the same bytes back and not make a new pair.
TEST(ServerIdentity, FreshDataDirectoryIsCreatedAndReusedWithPrivateModes) {
    TempDir tmp;
    ScopedEnv data("WIREBENCH_DATA_DIR", (tmp / "data").string());
    auto first = server_identity();
    ASSERT_TRUE(first) << first.error();
    fs::path dir = tmp / "data" / "tls" / "server-identity";
    EXPECT_EQ(first->directory, dir);
    ASSERT_EQ(first->certificates.size(), 1u);
    EXPECT_EQ(file_mode(tmp / "data" / "tls"), 0700u);
    EXPECT_EQ(file_mode(dir), 0700u);
    // The key is readable by its owner only, on top of directories that nobody else can enter.
    EXPECT_EQ(file_mode(dir / "client-key.der"), 0600u);
    EXPECT_TRUE(pair_matches(first->certificates[0], first->key));

    auto second = server_identity();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->certificates, first->certificates);
    EXPECT_EQ(second->key, first->key);
}

// A plain file stands where the data directory should be, so creating a directory below it fails
// even for root, whom permission bits would not stop.
TEST(ServerIdentity, UnusableDataDirectory) {
    TempDir tmp;
    test::write_text(tmp / "file", "");
    ScopedEnv data("WIREBENCH_DATA_DIR", (tmp / "file").string());
    auto r = server_identity();
    ASSERT_FALSE(r);
    // Only the start is compared, because the rest is the system's own error text.
    EXPECT_TRUE(r.error().starts_with("could not make a server certificate: create " +
                                      (tmp / "file" / "tls" / "server-identity").string() + ": "))
        << r.error();
}

// The profile as another X.509 implementation reads it.
TEST(GeneratedIdentity, CertificateProfileAsOpensslSeesIt) {
    TempDir tmp;
    auto id = load_or_create_identity(tmp.path(), "WireBench server");
    ASSERT_TRUE(id) << to_string(id.error());
    std::string cert = (tmp / "client.der").string();

    // One run prints all these fields, one to a line, and line_value picks them out. RFC2253 lists
    // a name from its last part to its first, so CN comes first here although it is encoded last.
    std::string out = run_openssl({"x509", "-inform", "DER", "-in", cert, "-noout", "-serial", "-subject", "-issuer",
                                   "-nameopt", "RFC2253", "-startdate", "-enddate", "-fingerprint", "-sha256"});
    EXPECT_EQ(line_value(out, "serial="), "01");
    EXPECT_EQ(line_value(out, "subject="), "CN=WireBench server,O=WireBench");
    EXPECT_EQ(line_value(out, "issuer="), "CN=WireBench server,O=WireBench");
    std::string ours = Fingerprint::of_der(id->certificate).to_colon_text();
    // openssl prints the fingerprint in capitals, so ours is raised to match. The unsigned char
    // parameter keeps toupper within its valid range.
    std::transform(ours.begin(), ours.end(), ours.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(line_value(out, "sha256 Fingerprint="), ours);
    std::time_t from = parse_openssl_date(line_value(out, "notBefore="));
    std::time_t to = parse_openssl_date(line_value(out, "notAfter="));
    // 315360000 seconds are 3650 days of 86400 seconds.
    EXPECT_EQ(to - from, 315360000);
    // The validity starts about now; two minutes either way leave room for a slow key generation.
    EXPECT_LE(std::abs(std::time(nullptr) - from), 120);

    std::string text = run_openssl({"x509", "-inform", "DER", "-in", cert, "-noout", "-text"});
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
    EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos);
    // The extensions, in this order, with their criticality and contents.
    std::vector<std::string> in_order = {
        "X509v3 Subject Key Identifier: \n",
        "X509v3 Authority Key Identifier: \n",
        "X509v3 Basic Constraints: critical\n                CA:FALSE\n",
        "X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation, Key Encipherment\n",
        "X509v3 Subject Alternative Name: \n                DNS:WireBench server\n",
    };
    // Each search starts behind the piece found before, which is what checks the order. After a
    // miss `at` stays put, so the later pieces are still looked for.
    std::size_t at = 0;
    for (const auto& piece : in_order) {
        auto found = text.find(piece, at);
        EXPECT_NE(found, std::string::npos) << piece << "\n" << text;
        if (found != std::string::npos) at = found + piece.size();
    }
    // Nothing may follow the subject alternative name.
    EXPECT_EQ(text.find("X509v3", at), std::string::npos) << "an extension too many";

    std::string key = run_openssl({"pkey", "-inform", "DER", "-in", (tmp / "client-key.der").string(), "-noout", "-text"});
    EXPECT_NE(key.find("Private-Key: (2048 bit, 2 primes)"), std::string::npos) << key;
}

// Looks at the encoded fields themselves, which the printed form in the test above does not show:
// name order, key usage bits and key identifiers.
TEST(GeneratedIdentity, SubjectIssuerAndKeyIdentifiersAreConsistent) {
    TempDir tmp;
    auto id = load_or_create_identity(tmp.path(), "node");
    ASSERT_TRUE(id);
    const unsigned char* p = id->certificate.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(id->certificate.size()));
    ASSERT_NE(x, nullptr);
    // libcrypto hands out a pointer into the name object; the copy lets two encodings be compared
    // byte for byte.
    auto der_of = [](const X509_NAME* n) {
        const unsigned char* d = nullptr;
        std::size_t len = 0;
        X509_NAME_get0_der(const_cast<X509_NAME*>(n), &d, &len);
        return std::vector<std::uint8_t>(d, d + len);
    };
    EXPECT_EQ(der_of(X509_get_subject_name(x)), der_of(X509_get_issuer_name(x)));
    // The encoded sequence lists the organisation first and the common name last.
    X509_NAME* name = X509_get_subject_name(x);
    ASSERT_EQ(X509_NAME_entry_count(name), 2);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 0))), NID_organizationName);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(name, 1))), NID_commonName);
    // Key Usage is exactly the three bits.
    auto* usage = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, nullptr, nullptr));
    ASSERT_NE(usage, nullptr);
    ASSERT_EQ(ASN1_STRING_length(usage), 1);
    // Bit strings count from the top bit, so bits 0, 1 and 2 give 1110 0000, which is 0xE0:
    // digital signature, non-repudiation and key encipherment.
    EXPECT_EQ(ASN1_STRING_get0_data(usage)[0], 0xE0);
    ASN1_BIT_STRING_free(usage);
    // Both identifiers belong to `x` and must be compared before it is freed, unlike `usage`,
    // which is a separate object. They are equal because the certificate is signed by its own key.
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
    const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x);
    ASSERT_TRUE(ski && aki);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(ski, aki), 0);
    X509_free(x);
}

// A comma separates the parts of a distinguished name, so it must be escaped there, while the
// alternative name carries it as it is.
TEST(GeneratedIdentity, CommaInTheCommonName) {
    EXPECT_EQ(escape_dn_value("a,b"), "a\\,b");
    // Every character in this list gets a backslash in front, the backslash itself included.
    EXPECT_EQ(escape_dn_value("\"+,;<=>\\x"), "\\\"\\+\\,\\;\\<\\=\\>\\\\x");
    TempDir tmp;
    ASSERT_TRUE(load_or_create_identity(tmp.path(), "a,b"));
    std::string out = run_openssl({"x509", "-inform", "DER", "-in", (tmp / "client.der").string(), "-noout",
                                   "-subject", "-nameopt", "RFC2253", "-ext", "subjectAltName"});
    EXPECT_EQ(line_value(out, "subject="), "CN=a\\,b,O=WireBench");
    EXPECT_NE(out.find("DNS:a,b\n"), std::string::npos) << out;
}

// A letter outside ASCII, a leading '#', a leading space and an empty name are all refused while
// building the certificate. That happens before anything is written: the directory does not exist
// afterwards.
TEST(GeneratedIdentity, CommonNamesThatCannotBeUsed) {
    TempDir tmp;
    for (std::string cn : {"Gerät", "#hash", " lead", ""}) {
        auto r = load_or_create_identity(tmp / "x", cn);
        ASSERT_FALSE(r) << cn;
        EXPECT_EQ(r.error().kind, IdentityError::Kind::BuildCertificate) << cn;
        EXPECT_TRUE(to_string(r.error()).starts_with("build certificate: ")) << to_string(r.error());
    }
    EXPECT_FALSE(fs::exists(tmp / "x"));
}

// `kept` names the file that stays and the other one is removed. Keeping the survivor would leave
// a certificate and a key that do not belong together, so both must be new.
TEST(GeneratedIdentity, AHalfIdentityIsReplacedAsAWhole) {
    for (const char* kept : {"client.der", "client-key.der"}) {
        TempDir tmp;
        auto original = load_or_create_identity(tmp.path(), "n");
        ASSERT_TRUE(original);
        fs::remove(tmp / (std::string(kept) == "client.der" ? "client-key.der" : "client.der"));
        auto renewed = load_or_create_identity(tmp.path(), "n");
        ASSERT_TRUE(renewed);
        EXPECT_NE(renewed->certificate, original->certificate) << kept;
        EXPECT_NE(renewed->key, original->key) << kept;
        EXPECT_TRUE(pair_matches(renewed->certificate, renewed->key)) << kept;
        // Reading once more shows that the new pair was stored and not just returned.
        auto reread = load_or_create_identity(tmp.path(), "n");
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->certificate, renewed->certificate);
    }
}

// Unlike a missing file, a damaged one is not replaced: the caller gets an error and the bytes on
// disk stay, so no key is lost by overwriting it.
TEST(GeneratedIdentity, AnUnreadableKeyIsReportedAndLeftAlone) {
    TempDir tmp;
    ASSERT_TRUE(load_or_create_identity(tmp.path(), "n"));
    test::write_text(tmp / "client-key.der", "not a key");
    auto r = load_or_create_identity(tmp.path(), "n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IdentityError::Kind::ParseStoredKey);
    EXPECT_TRUE(to_string(r.error()).starts_with("parse stored key: "));
    EXPECT_EQ(test::read_text(tmp / "client-key.der"), "not a key");
}

// Servers starting together on a fresh directory all end up with the one identity on disk.
TEST(GeneratedIdentity, ConcurrentFirstStartsAgree) {
    TempDir tmp;
    fs::path dir = tmp / "id";
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::optional<TlsIdentity>> got(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // `i` is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            auto r = load_or_create_identity(dir, "n");
            // A failed call leaves the slot empty, which the main thread reports below.
            if (r) got[i] = std::move(*r);
        });
    }
    for (auto& t : threads) t.join();
    auto on_disk = load_or_create_identity(dir, "n");
    ASSERT_TRUE(on_disk);
    EXPECT_TRUE(pair_matches(on_disk->certificate, on_disk->key));
    for (const auto& g : got) {
        ASSERT_TRUE(g);
        // Comparing with the disk catches a thread that returned a pair which another thread then
        // replaced.
        EXPECT_EQ(g->certificate, on_disk->certificate);
        EXPECT_EQ(g->key, on_disk->key);
    }
}

}  // namespace
}  // namespace wb::tls
