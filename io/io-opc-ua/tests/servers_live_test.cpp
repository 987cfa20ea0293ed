// The driver against node-opcua servers set up unlike the other live tests: several secured
// endpoints, browse results handed out a few at a time, short token lifetimes kept strictly, one
// session slot, certificates outside their validity, and the full range of the 64-bit types.

#include "connect.hpp"
#include "node_server.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/opcua/browse.hpp"
#include "wirebench/io/opcua/system.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"
#include "wirebench/tls/verifier.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

using namespace wb;
using namespace wb::io::opcua;
using nlohmann::json;
using wb::io::opcua::live::kNotInstalled;
using wb::io::opcua::live::node_opcua_installed;
using wb::io::opcua::live::NodeServer;

namespace {

VariableDef variable(std::string name, std::string node_id, std::string data_type = {}) {
    VariableDef v;
    v.name = std::move(name);
    v.parameters = {{"NodeId", std::move(node_id)}};
    if (!data_type.empty()) v.parameters["DataType"] = std::move(data_type);
    return v;
}

IoConfig tcp_config(std::uint16_t port, json settings) {
    IoConfig c;
    c.comm_type = CommType::TcpClient;
    c.connection = json{{"hostname", "127.0.0.1"}, {"port", port}};
    c.settings = std::move(settings);
    c.variables = {variable("speed", "ns=1;s=Int32")};
    return c;
}

// The driver's connect on a TCP link of the test's own, wrapped in the reply deadline as the
// host wraps it. `raw`, when given, is set to the TCP link itself, for the test to cut.
Task<SessionResult<IoSessionPtr>> connect_tcp(IoConfig config, Comm** raw = nullptr) {
    const std::uint16_t port = static_cast<std::uint16_t>(config.connection["port"].get<int>());
    CommTcpClientConnector connector("127.0.0.1", port, 5000, CommLog::make());
    auto link = co_await connector.connect();
    if (!link) co_return std::unexpected(SessionError(link.error()));
    if (raw) *raw = link->get();
    CommPtr comm = std::move(*link);
    if (auto timeout = opcua_reply_timeout(config)) comm = std::make_unique<DeadlineComm>(std::move(comm), *timeout, false);
    co_return co_await opcua_system().open_session(std::move(comm), std::move(config));
}

// Reads the server's lines until `line` (true) or until it is quiet for 30 s (false); every
// line read on the way goes to `seen`.
bool wait_for_line(NodeServer& server, std::string_view line, std::vector<std::string>* seen = nullptr) {
    while (auto got = server.proc.read_line(std::chrono::seconds(30))) {
        if (seen) seen->push_back(*got);
        if (*got == line) return true;
    }
    return false;
}

using X509Owner = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A self-signed RSA 2048 certificate valid from `from` until `until` (ASN.1 GeneralizedTime
// text) for 127.0.0.1, written as cert.pem and key.pem into `dir`.
bool write_dated_certificate(const std::filesystem::path& dir, const char* from, const char* until) {
    PkeyOwner key(EVP_RSA_gen(2048), EVP_PKEY_free);
    X509Owner cert(X509_new(), X509_free);
    if (!key || !cert) return false;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
    if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), from) != 1) return false;
    if (ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), until) != 1) return false;
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("wb-test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "URI:urn:wb-test,DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_key_usage, "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) return false;
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
    FILE* c = std::fopen((dir / "cert.pem").c_str(), "w");
    FILE* k = std::fopen((dir / "key.pem").c_str(), "w");
    const bool ok = c && k && PEM_write_X509(c, cert.get()) == 1 &&
                    PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
    return ok;
}

}  // namespace

// A server with one endpoint per secured policy names the token policies of each endpoint
// differently: the identity token carries the policyId of the endpoint the session was made
// on, for anonymous and user-name logins alike.
TEST(OpcUaServersLive, IdentityTokenPolicyOfTheEndpointInUse) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    wb::testing::Runtime rt;
    NodeServer server("Basic256Sha256", "SignAndEncrypt",
                      std::vector<std::string>{"policies=Basic256Sha256,Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss"});
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    for (const char* policy : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"}) {
        for (const json& login : {json::object(), json{{"user", "user"}, {"password", "secret"}}}) {
            SCOPED_TRACE(fmt::format("{} {}", policy, login.dump()));
            json settings = login;
            settings["securityPolicy"] = policy;
            auto opened = rt.run(connect_tcp(tcp_config(server.port, settings)));
            ASSERT_TRUE(opened) << to_string(opened.error());
            auto values = rt.run((*opened)->poll());
            ASSERT_EQ(values.size(), 1u);
            EXPECT_EQ(values[0].value, -70000) << values[0].error;
            rt.run((*opened)->close());
        }
    }
}

// A server that hands out three references per call: the browser follows the continuation
// points to the whole folder; past its cap it stops, releases the point and says why.
TEST(OpcUaServersLive, BrowseFollowsContinuationPoints) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    wb::testing::Runtime rt;
    NodeServer server("None", "None", std::vector<std::string>{"folders=500,10010", "refsPerCall=3"});
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    const std::vector<const CommFactory*> factories{&tcp_client_factory()};
    const IoConfig config = tcp_config(server.port, json::object());

    auto browsed = rt.run(browse_opc_ua_server(factories, config.connection, config.settings, CommType::TcpClient,
                                               std::string("ns=1;s=Big500")));
    ASSERT_TRUE(browsed) << browsed.error();
    ASSERT_EQ(browsed->size(), 500u);
    std::set<std::string> names;
    for (const auto& e : *browsed) names.insert(e.browse_name);
    EXPECT_EQ(names.size(), 500u);
    EXPECT_TRUE(names.contains("Big500.0") && names.contains("Big500.499"));
    ASSERT_TRUE(wait_for_line(server, "browse next release false"));
    ASSERT_TRUE(server.saw_session_closed());

    auto capped = rt.run(browse_opc_ua_server(factories, config.connection, config.settings, CommType::TcpClient,
                                              std::string("ns=1;s=Big10010")));
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error(), "node ns=1;s=Big10010 has more than 10000 references; the browser lists at most 10000");
    EXPECT_TRUE(wait_for_line(server, "browse next release true"));
}

// A server whose tokens live 10 s and that cuts a channel whose token was not renewed in
// time, polled by subscription with a publishing interval of 2.5 s: the server holds each
// Publish up to 12.5 s (five keep-alive intervals), longer than a token lives, so the renewal
// must go out while the Publish waits. Unsecured and secured. The lifetime is long enough that
// the quarter left after our renewal at three quarters (2.5 s) covers a secured renewal, and the
// handshake before it, on a loaded machine.
TEST(OpcUaServersLive, TokenRenewedWhileAPublishIsHeld) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    wb::testing::Runtime rt;
    struct Row {
        std::string policy, mode;
    };
    for (const auto& row : {Row{"None", "None"}, Row{"Basic256Sha256", "SignAndEncrypt"}}) {
        SCOPED_TRACE(row.policy);
        NodeServer server(row.policy, row.mode, std::vector<std::string>{"tokenLifetime=10000"});
        ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
        // The reply timeout only guards against a hang: RSA work on a loaded machine is slow.
        const json settings{{"securityPolicy", row.policy}, {"subscribe", true}, {"publishingIntervalMs", 2500},
                            {"timeoutMs", 60000}};
        auto opened = rt.run(connect_tcp(tcp_config(server.port, settings)));
        ASSERT_TRUE(opened) << to_string(opened.error());
        // Past two token lifetimes: at least two renewals, each under a held Publish.
        std::vector<std::string> lines;
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(fmt::format("poll {}", i + 1));
            auto values = rt.run((*opened)->poll());
            ASSERT_EQ(values.size(), 1u);
            EXPECT_EQ(values[0].value, -70000) << values[0].error;
            ASSERT_TRUE((*opened)->is_connected());
        }
        EXPECT_TRUE(wait_for_line(server, "token renewed", &lines));
        EXPECT_TRUE(wait_for_line(server, "token renewed", &lines));
        EXPECT_EQ(std::ranges::count(lines, std::string("token expired")), 0);
        rt.run((*opened)->close());
    }
}

// A server of one session slot whose channel to us was lost (the link cut under the session):
// the next connect moves the session to its new channel instead of asking for a second one,
// which the server would refuse until the lost one timed out. Unsecured and anonymous, and
// secured with a user name (the new channel signs the last serverNonce).
TEST(OpcUaServersLive, SessionMovesToTheNewChannelAfterALostOne) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    wb::testing::Runtime rt;
    struct Row {
        std::string policy, mode;
        json settings;
    };
    for (const auto& row : {Row{"None", "None", json::object()},
                            Row{"Basic256Sha256", "SignAndEncrypt",
                                json{{"securityPolicy", "Basic256Sha256"}, {"user", "user"}, {"password", "secret"}}}}) {
        SCOPED_TRACE(row.policy);
        NodeServer server(row.policy, row.mode, std::vector<std::string>{"sessions=1"});
        ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
        Comm* raw = nullptr;
        auto first = rt.run(connect_tcp(tcp_config(server.port, row.settings), &raw));
        ASSERT_TRUE(first) << to_string(first.error());
        ASSERT_EQ(rt.run((*first)->poll())[0].value, -70000);

        for (int loss = 0; loss < 2; ++loss) {
            SCOPED_TRACE(fmt::format("loss {}", loss + 1));
            raw->close();
            EXPECT_FALSE(rt.run((*first)->poll())[0].ok);
            EXPECT_FALSE((*first)->is_connected());
            first->reset();

            auto next = rt.run(connect_tcp(tcp_config(server.port, row.settings), &raw));
            ASSERT_TRUE(next) << to_string(next.error());
            auto values = rt.run((*next)->poll());
            ASSERT_EQ(values.size(), 1u);
            EXPECT_EQ(values[0].value, -70000) << values[0].error;
            *first = std::move(*next);
        }
        // The moved session ends in order and frees the slot for a new one.
        rt.run((*first)->close());
        first->reset();
        ASSERT_TRUE(server.saw_session_closed());
        auto fresh = rt.run(connect_tcp(tcp_config(server.port, row.settings)));
        ASSERT_TRUE(fresh) << to_string(fresh.error());
        rt.run((*fresh)->close());
    }
}

// A server certificate outside its validity met for the first time is refused with its dates
// and never pinned.
TEST(OpcUaServersLive, CertificateOutsideItsValidityIsRefusedOnFirstContact) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::Runtime rt;
    struct Row {
        const char* from;
        const char* until;
        std::string state;
    };
    for (const auto& row : {Row{"20200101000000Z", "20210101000000Z", "has expired: valid from 2020-01-01 00:00:00 UTC "
                                                                      "until 2021-01-01 00:00:00 UTC"},
                            Row{"20900101000000Z", "20910101000000Z", "is not valid yet: valid from 2090-01-01 00:00:00 "
                                                                      "UTC until 2091-01-01 00:00:00 UTC"}}) {
        SCOPED_TRACE(row.from);
        wb::testing::TempDir dir;
        ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
        ASSERT_TRUE(write_dated_certificate(dir.path(), row.from, row.until));
        NodeServer server("Basic256Sha256", "SignAndEncrypt",
                          std::vector<std::string>{"cert=" + (dir.path() / "cert.pem").string(),
                                                   "key=" + (dir.path() / "key.pem").string()});
        ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
        auto opened = rt.run(connect_tcp(tcp_config(server.port, json{{"securityPolicy", "Basic256Sha256"}})));
        ASSERT_FALSE(opened);
        EXPECT_EQ(to_string(opened.error()),
                  fmt::format("server certificate of 127.0.0.1:{} {}; it is not trusted", server.port, row.state));
        auto store = tls::TrustStore::load(dir.path() / "tls");
        ASSERT_TRUE(store);
        EXPECT_EQ(store->size(), 0u);
    }
}

// UInt64 and Int64 written from the texts a form sends, to the ends of their ranges and past
// them: the ends arrive exactly, one past is refused naming the type and its range.
TEST(OpcUaServersLive, SixtyFourBitWritesKeepTheirRange) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    wb::testing::Runtime rt;
    NodeServer server("None", "None", std::vector<std::string>{});
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    IoConfig config = tcp_config(server.port, json::object());
    config.variables = {variable("u64", "ns=1;s=UInt64", "UInt64"), variable("i64", "ns=1;s=Int64", "Int64")};
    auto opened = rt.run(connect_tcp(config));
    ASSERT_TRUE(opened) << to_string(opened.error());
    struct Row {
        std::string name;
        json value;
        json read_back;  // null: refused with `error` in the text
        std::string error;
    };
    for (const auto& row : {
             Row{"u64", "18446744073709551615", json(18446744073709551615ull), ""},
             Row{"u64", "0xFFFFFFFFFFFFFFFE", json(18446744073709551614ull), ""},
             Row{"u64", "18446744073709551616", nullptr,
                 "value 18446744073709551616 is out of range for UInt64 (0 to 18446744073709551615)"},
             Row{"i64", "-9223372036854775808", json(std::numeric_limits<std::int64_t>::min()), ""},
             Row{"i64", "9223372036854775808", nullptr,
                 "value 9223372036854775808 is out of range for Int64 (-9223372036854775808 to 9223372036854775807)"},
         }) {
        SCOPED_TRACE(row.value.dump());
        auto written = rt.run((*opened)->write_values({{row.name, row.value}}));
        if (row.read_back.is_null()) {
            ASSERT_FALSE(written);
            EXPECT_THAT(to_string(written.error()), ::testing::HasSubstr(row.error));
            continue;
        }
        ASSERT_TRUE(written) << to_string(written.error());
        auto values = rt.run((*opened)->poll());
        auto it = std::ranges::find(values, row.name, &ValueUpdate::name);
        ASSERT_NE(it, values.end());
        EXPECT_EQ(it->value, row.read_back) << it->error;
    }
    rt.run((*opened)->close());
}
