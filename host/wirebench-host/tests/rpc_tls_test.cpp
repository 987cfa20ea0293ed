/*
 * Checks what the host reports about its TLS server certificate, using the openssl command line
 * tool as an independent reference. The suite creates keys and certificates once in a shared
 * temporary directory, and the tests pass their paths as settings to server_certificate_info.
 * Fingerprints are compared with the tool's own output after both are brought into the same
 * lower-case form. The last test goes through the router instead, with no usable certificate
 * settings, so that the host falls back to an identity it generates in its data directory.
 */
#include "host_test_support.hpp"

#include "wirebench/host/rpc/router.hpp"
#include "wirebench/host/rpc/tls_info.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace wb::host {
namespace {

using nlohmann::json;
using wb::testing::TempDir;

// Returns whatever the command wrote to standard output and drops its exit status. A command that
// cannot start or fails shows up only as empty or unexpected text, which the callers must notice.
std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

// The ASSERT macros return from the enclosing function, which therefore has to be void; a failure
// leaves sh but not its caller. The redirection is appended to the text, so in a chain joined with
// && it silences the last command only.
void sh(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd; }

// The first certificate's SHA-256 fingerprint as the openssl tool prints it, in our form.
std::string openssl_fingerprint(const std::filesystem::path& cert) {
    // The tool prints a label, an equals sign and upper-case hex, so a line such as "label=AB:CD"
    // with its newline becomes "ab:cd". Given a file with several certificates, it reads the first
    // one.
    std::string line = run_capture("openssl x509 -noout -fingerprint -sha256 -in " + cert.string());
    auto eq = line.find('=');
    // This text can never equal a fingerprint, so the comparison fails and shows what the tool
    // printed.
    if (eq == std::string::npos) return "(no fingerprint: " + line + ")";
    std::string fp = line.substr(eq + 1);
    while (!fp.empty() && std::isspace(static_cast<unsigned char>(fp.back()))) fp.pop_back();
    // The cast to unsigned char is required, since std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fp;
}

// Keys and certificates made once for the whole suite.
class RpcTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("rpc-tls");
        const std::string d = dir_->path().string();
        // The three commands write the private key in different encodings: the traditional RSA
        // form, PKCS#8, and the EC form. The host has to load each of them.
        sh("cd " + d + " && openssl genrsa -traditional -out rsa1.key 2048");
        sh("cd " + d + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.key");
        sh("cd " + d + " && openssl ecparam -name prime256v1 -genkey -noout -out ec.key");
        for (const char* k : {"rsa1", "rsa8", "ec"}) {
            // Each certificate is self-signed with the key of the same name, so a matching pair
            // shares its base name and any other combination is a mismatch.
            sh(fmt::format("cd {} && openssl req -x509 -new -key {}.key -out {}.crt -days 2 -subj /CN={}", d, k, k, k));
        }
        // A chain file: leaf then another certificate; a key file with a certificate before the key.
        sh("cd " + d + " && cat rsa8.crt ec.crt > chain.crt && cat ec.crt rsa8.key > cert-then-key.pem");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Usable only between SetUpTestSuite and TearDownTestSuite, because dir_ is null outside that
    // span.
    static std::string path(const char* name) { return (dir_->path() / name).string(); }

    static TempDir* dir_;
};

TempDir* RpcTlsTest::dir_ = nullptr;

TEST_F(RpcTlsTest, FingerprintsAgreeWithTheOpensslTool) {
    struct Case {
        const char* cert;
        const char* key;
    };
    // The last pair mixes contents on purpose. The leaf in chain.crt is the rsa8 certificate, so
    // the key must be matched against the first certificate, and the EC certificate ahead of the
    // rsa8 key must be passed over.
    for (const Case c : {Case{"rsa1.crt", "rsa1.key"}, Case{"rsa8.crt", "rsa8.key"}, Case{"ec.crt", "ec.key"},
                         Case{"chain.crt", "cert-then-key.pem"}}) {
        SCOPED_TRACE(c.cert);
        auto info = server_certificate_info(json{{"tlsCertFile", path(c.cert)}, {"tlsKeyFile", path(c.key)}});
        ASSERT_TRUE(info.has_value()) << info.error();
        EXPECT_EQ(info->fingerprint, openssl_fingerprint(path(c.cert)));
        // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons between them make 95
        // characters.
        EXPECT_EQ(info->fingerprint.size(), 95u);
        EXPECT_EQ(info->generated_in, std::nullopt);
        EXPECT_TRUE(info->serialize()["generatedIn"].is_null());
    }
}

TEST_F(RpcTlsTest, FailuresAndTheirTexts) {
    const std::string both = "a server certificate needs both its certificate file and its key file";
    struct Case {
        json settings;
        std::string error;  // a prefix of the error
    };
    // A readable PEM file that holds a key but no certificate, used to reach the "no certificate"
    // error for the server file as well as for the client CA file.
    const std::string key_only = path("rsa1.key");
    // A path of blanks counts as not given, so it yields the same error as a missing key. A path
    // padded with blanks is trimmed first, which shows in the error naming the bare path. The
    // fourth case pairs a certificate with the key of another.
    const Case cases[] = {
        {json{{"tlsCertFile", path("rsa1.crt")}}, both},
        {json{{"tlsCertFile", " \t"}, {"tlsKeyFile", path("rsa1.key")}}, both},
        {json{{"tlsCertFile", "  " + key_only + " "}, {"tlsKeyFile", key_only}},
         key_only + ": no certificate in the file"},
        {json{{"tlsCertFile", path("rsa1.crt")}, {"tlsKeyFile", path("rsa8.key")}}, "server certificate not usable: "},
        {json{{"tlsCertFile", path("rsa1.crt")}, {"tlsKeyFile", path("rsa1.key")}, {"tlsClientCaFile", key_only}},
         key_only + ": no certificate in the file"},
        {json{{"tlsCertFile", path("missing.crt")}, {"tlsKeyFile", path("rsa1.key")}}, path("missing.crt") + ": "},
    };
    for (const auto& c : cases) {
        auto info = server_certificate_info(c.settings);
        ASSERT_FALSE(info.has_value()) << c.settings.dump();
        // Only the expected prefix is compared, leaving the detail after it open. An error shorter
        // than the prefix yields a shorter string and so fails as well.
        EXPECT_EQ(info.error().substr(0, c.error.size()), c.error) << info.error();
    }
    // A client CA file with certificates makes a usable configuration.
    auto with_ca = server_certificate_info(
        json{{"tlsCertFile", path("ec.crt")}, {"tlsKeyFile", path("ec.key")}, {"tlsClientCaFile", path("chain.crt")}});
    EXPECT_TRUE(with_ca.has_value());
}

TEST_F(RpcTlsTest, GeneratedIdentityThroughTheRouter) {
    TempDir data("rpc-tls-data");
    // The variable must be set before the host handles the request, and it is declared outside the
    // coroutine so that it stays in force for the whole run.
    wb::testing::ScopedEnv env("WIREBENCH_DATA_DIR", data.path().string());
    testing::run_host_test([&](Executor ex) -> Task<void> {
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = std::make_shared<testing::RecordingSink>();
        setup.registry = [] { return Registry{}; };
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        auto host = Host::create(std::move(setup));
        RpcContext ctx = RpcContext::for_host(host, nullptr, RpcCaller{});
        const RpcResult first = co_await dispatch_rpc(ctx, "tls_server_certificate", nullptr);
        CO_ASSERT_TRUE(first.has_value());
        const std::string dir = (data.path() / "tls" / "server-identity").string();
        EXPECT_EQ((*first)["generatedIn"], dir);
        // A settings value that is no object, and a certificate path that is no text, select it too.
        json not_object = json::object();
        not_object["settings"] = "x";
        const RpcResult second = co_await dispatch_rpc(ctx, "tls_server_certificate", not_object);
        // The full replies are compared, fingerprint included, so the later requests must find the
        // identity made by the first one and not generate another.
        EXPECT_EQ(second, first);
        json number_path = json::parse(R"({"settings": {"tlsCertFile": 5}})");
        const RpcResult third = co_await dispatch_rpc(ctx, "tls_server_certificate", number_path);
        EXPECT_EQ(third, first);
        const auto files = std::filesystem::directory_iterator(dir);
        // The directory holds the key beside the certificate, so the search skips names containing
        // "key"; openssl x509 could not read a key file.
        const auto cert = std::find_if(begin(files), end(files), [](const auto& e) {
            return e.path().extension() == ".der" && e.path().filename().string().find("key") == std::string::npos;
        });
        CO_ASSERT_TRUE(cert != end(files));
        const std::string der = cert->path().string();
        const std::string tool = run_capture("openssl x509 -inform DER -noout -fingerprint -sha256 -in " + der);
        // If there is no equals sign, npos + 1 wraps to 0 and the whole output is kept, so the
        // comparison below fails with the text visible.
        std::string fp = tool.substr(tool.find('=') + 1);
        fp.erase(fp.find_last_not_of(" \n") + 1);
        for (auto& ch : fp) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ((*first)["fingerprint"], fp);
    });
}

}  // namespace
}  // namespace wb::host
