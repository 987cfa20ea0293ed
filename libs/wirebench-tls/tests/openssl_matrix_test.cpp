// Our TLS client and server against the openssl command's s_server and s_client on loopback,
// with certificates made for each test.

#include "support.hpp"

#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/tls/stream.hpp"
#include "wirebench/tls/tls_comm.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <ctime>

namespace wb::tls {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using nlohmann::json;
using testing::run_task;
using TlsCommPtr = std::unique_ptr<TlsComm>;

// Asio hands the error code back as part of the result, as in `auto [ec] = ...`. With plain
// use_awaitable a failed connect or accept would throw out of the coroutine instead.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The expiry tests build their expected text from this value, because the dates are fixed only
// when the certificate is issued during the test.
std::int64_t not_after_of(const test::Issued& c) {
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notAfter(static_cast<X509*>(c.x509.get())), &tm);
    // The fields are in UTC, so they need timegm. mktime would read them as local time and could
    // move the expected date by a day.
    return timegm(&tm);
}

std::int64_t not_before_of(const test::Issued& c) {
    std::tm tm{};
    ASN1_TIME_to_tm(X509_get0_notBefore(static_cast<X509*>(c.x509.get())), &tm);
    return timegm(&tm);
}

// The socket runs on the calling coroutine's executor. A failed connect gives nullopt rather than
// an exception, so callers must test the result before moving the socket out.
Task<std::optional<tcp::socket>> connect_loopback(std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    auto [ec] = co_await socket.async_connect(target, kAwait);
    if (ec) co_return std::nullopt;
    co_return std::optional<tcp::socket>(std::move(socket));
}

// What our client saw of one conversation.
struct Outcome {
    // Once this is set, nothing was read: `received` is empty and `read_error` is unset.
    std::optional<std::string> handshake_error;  // tls_link_error_text
    // An orderly end of stream leaves this unset, so a short `received` without an error means
    // that the peer finished early.
    std::optional<std::string> read_error;       // to_string(CommError) of the first failed read
    std::string received;
};

// Connects, sends `line` and reads until `expect` bytes came, the stream ended or a read failed;
// saves learnt pins after a successful handshake.
Outcome converse(std::uint16_t port, const ClientTls& tls, std::string line = "hello\n", std::size_t expect = 6) {
    // The default `expect` of 6 is the length of "hello\n", and of the reversed "olleh\n" that
    // s_server sends back with -rev. Passing 0 skips the read loop, which suits servers that send
    // no reply.
    Outcome out;
    // The lambda refers to `out`, `line` and the other parameters in place, so the coroutine has
    // to finish before this function returns.
    run_task([&]() -> Task<void> {
        auto socket = co_await connect_loopback(port);
        CO_ASSERT_TRUE(socket);
        auto conn = TlsConnection::client(tls);
        CO_ASSERT_TRUE(conn);
        auto comm = co_await TlsComm::handshake(test::make_tcp_comm(std::move(*socket)), std::move(*conn));
        if (!comm) {
            out.handshake_error = tls_link_error_text(comm.error());
            co_return;
        }
        // A failed handshake has already returned above, so a certificate that was refused does
        // not reach the trust file. PinningFirstUseMatchAndChange depends on this when it looks
        // for the old pin.
        auto saved = save_new_pins(tls.pin_save);
        CO_ASSERT_TRUE(saved);
        std::vector<std::uint8_t> data(line.begin(), line.end());
        auto sent = co_await (*comm)->write(data);
        CO_ASSERT_TRUE(sent);
        std::vector<std::uint8_t> buf(256);
        // One read may bring only part of the reply: 2 bytes and then 4 take two rounds to reach
        // 6. A read is not capped at `expect`, so `received` can also end up longer.
        while (out.received.size() < expect) {
            auto n = co_await (*comm)->read(buf);
            if (!n) {
                out.read_error = to_string(n.error());
                break;
            }
            // Zero bytes means the stream ended. Without this exit the loop would go on reading
            // for as long as `received` stays shorter than `expect`.
            if (*n == 0) break;
            out.received.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_await (*comm)->shutdown();
    });
    return out;
}

// GoogleTest builds a new fixture for each test, so no test sees another's certificates or pins.
// The members depend on their order: `tmp` must come first because the others use its path, and
// the two CAs must come before the certificates they sign.
class OpensslMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe needs only the exit status. It runs after the members are built, so the
        // certificates already exist by this point.
        test::Process probe({"openssl", "version"});
        probe.close_stdin();
        if (probe.wait() != 0) WB_MISSING_PEER("the openssl command is not installed");
    }

    test::TempDir tmp;
    // This points the trust store into the temporary directory, where the pinning test finds it
    // under "tls". Without it the tests would work on whatever data directory the environment
    // names.
    test::ScopedEnv data{"WIREBENCH_DATA_DIR", tmp.path().string()};
    test::Issued ca = test::issue_cert(tmp.path(), "ca", test::CertSpec().named("Test Root").as_ca());
    test::Issued other_ca = test::issue_cert(tmp.path(), "other-ca", test::CertSpec().named("Other Root").as_ca());
    // The certificate carries both the name and the loopback address, so a client can check it
    // against either one.
    test::Issued server = test::issue_cert(
        tmp.path(), "server", test::CertSpec().named("localhost").dns_name("localhost").ip("127.0.0.1"), &ca);
    test::Issued client_cert = test::issue_cert(tmp.path(), "client", test::CertSpec().named("client"), &ca);
    // This one is sound in itself but signed by the other root, so a server that trusts only `ca`
    // has to refuse it.
    test::Issued stranger_cert = test::issue_cert(tmp.path(), "stranger", test::CertSpec().named("x"), &other_ca);

    // Returns only the certificate arguments. Tests append their own flags before passing the list
    // to s_server().
    std::vector<std::string> serve_with(const test::Issued& cert) {
        return {"-cert", cert.cert.string(), "-key", cert.key.string()};
    }

    // Throws because GoogleTest's ASSERT macros work only in functions returning void. The
    // exception ends the test that called it.
    test::OpensslServer s_server(std::vector<std::string> args) {
        auto srv = test::start_s_server(std::move(args));
        if (!srv) throw std::runtime_error("openssl s_server did not start");
        return std::move(*srv);
    }

    // `host` and `port` are the identity the client checks and pins, not the address it dials;
    // converse() takes the real port separately. Pins therefore stay under "localhost:8883"
    // although each s_server listens on a port of its own.
    ClientTls client(json settings, std::string_view host = "localhost", std::uint16_t port = 8883) {
        auto r = client_tls_from_settings(settings, host, port);
        if (!r) throw std::runtime_error(tls_link_error_text(r.error()));
        return std::move(*r);
    }

    // `root` need not be one of the two CAs: the refusal cases also pass a server's own
    // certificate here.
    json ca_settings(const test::Issued& root) { return {{"tlsCaFile", root.cert.string()}}; }
};

TEST_F(OpensslMatrix, ProtocolVersionsOneAtATime) {
    for (std::string version : {"-tls1_2", "-tls1_3"}) {
        auto args = serve_with(server);
        // The version flag limits s_server to that one version, and -rev makes it answer each line
        // reversed. "olleh\n" therefore shows that data was decrypted correctly in both
        // directions.
        args.insert(args.end(), {version, "-rev"});
        auto srv = s_server(args);
        auto out = converse(srv.port, client(ca_settings(ca)));
        // The streamed part is evaluated only when the expectation fails, that is, when the
        // optional holds a value. This is why it can be dereferenced here.
        EXPECT_FALSE(out.handshake_error) << version << ": " << *out.handshake_error;
        EXPECT_EQ(out.received, "olleh\n") << version;
        std::string expected = version == "-tls1_2" ? "Protocol version: TLSv1.2" : "Protocol version: TLSv1.3";
        // The client's result does not show which version was agreed, so the server's own report
        // is checked. It arrives through a pipe, hence the wait.
        EXPECT_TRUE(srv.process->wait_for_errors(expected)) << srv.process->errors();
    }
}

TEST_F(OpensslMatrix, ChainThroughAnIntermediate) {
    auto intermediate = test::issue_cert(tmp.path(), "inter", test::CertSpec().named("Intermediate").as_ca(), &ca);
    auto leaf = test::issue_cert(tmp.path(), "leaf", test::CertSpec().named("plc").dns_name("localhost"), &intermediate);
    auto args = serve_with(leaf);
    // The client knows only the root, so s_server must send the intermediate along with the leaf.
    // Without -cert_chain the client could not link leaf to intermediate to root.
    args.insert(args.end(), {"-cert_chain", intermediate.cert.string(), "-rev"});
    auto srv = s_server(args);
    auto out = converse(srv.port, client(ca_settings(ca)));
    EXPECT_FALSE(out.handshake_error) << *out.handshake_error;
    EXPECT_EQ(out.received, "olleh\n");
}

TEST_F(OpensslMatrix, AlpnListIsOffered) {
    auto args = serve_with(server);
    // There is no -rev here: s_server then prints the ALPN details and passes its standard input
    // to the client, which is how the test supplies the reply.
    args.insert(args.end(), {"-alpn", "mqtt"});
    auto srv = s_server(args);
    json settings = ca_settings(ca);
    // The space after the comma must not become part of the protocol name. The server's output
    // further down shows "x-other" and "mqtt" offered in this order, and the second one chosen.
    settings["tlsAlpn"] = "x-other, mqtt";
    auto tls = client(settings);
    run_task([&]() -> Task<void> {
        auto socket = co_await connect_loopback(srv.port);
        CO_ASSERT_TRUE(socket);
        auto conn = TlsConnection::client(tls);
        auto comm = co_await TlsComm::handshake(test::make_tcp_comm(std::move(*socket)), std::move(*conn));
        CO_ASSERT_TRUE(comm);
        std::vector<std::uint8_t> hello = {'h', 'i', '\n'};
        CO_ASSERT_TRUE(co_await (*comm)->write(hello));
        // converse() cannot be used in this test because the reply has to be fed to the server
        // process while the connection is open.
        srv.process->write_stdin("from server\n");
        std::vector<std::uint8_t> buf(64);
        auto n = co_await (*comm)->read(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "from server\n");
    });
    EXPECT_TRUE(srv.process->wait_for_output("ALPN protocols advertised by the client: x-other, mqtt"))
        << srv.process->output();
    EXPECT_TRUE(srv.process->wait_for_output("ALPN protocols selected: mqtt"));
}

TEST_F(OpensslMatrix, ClientCertificates) {
    auto required = [&](const char* version) {
        auto args = serve_with(server);
        // The capital -Verify makes a client certificate compulsory, where -verify would only ask
        // for one; 1 is the chain depth. -verify_return_error turns a failed check into a refused
        // connection instead of a logged message.
        args.insert(args.end(), {version, "-Verify", "1", "-verify_return_error", "-CAfile", ca.cert.string(), "-rev"});
        return s_server(args);
    };
    json with_ours = ca_settings(ca);
    with_ours["tlsClientCertFile"] = client_cert.cert.string();
    with_ours["tlsClientKeyFile"] = client_cert.key.string();
    json with_stranger = ca_settings(ca);
    with_stranger["tlsClientCertFile"] = stranger_cert.cert.string();
    with_stranger["tlsClientKeyFile"] = stranger_cert.key.string();

    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        auto srv = required(version);
        auto out = converse(srv.port, client(with_ours));
        EXPECT_FALSE(out.handshake_error) << version;
        EXPECT_EQ(out.received, "olleh\n") << version;
    }
    {
        // TLS 1.2 refuses the certificate inside the handshake.
        auto srv = required("-tls1_2");
        auto out = converse(srv.port, client(with_stranger));
        // An empty optional compares unequal to the text, so a handshake that wrongly succeeds
        // fails this check too.
        EXPECT_EQ(out.handshake_error, "the server refused our client certificate");
    }
    {
        // TLS 1.3 lets the client finish first; the refusal arrives with the first read.
        auto srv = required("-tls1_3");
        auto out = converse(srv.port, client(with_stranger));
        EXPECT_FALSE(out.handshake_error);
        // This text comes from to_string on a CommError, which is why it starts with "TLS: " while
        // the handshake text for the same refusal does not.
        EXPECT_EQ(out.read_error, "TLS: the server refused our client certificate");
    }
    {
        auto srv = required("-tls1_3");
        // Without a certificate configured the client answers the request with an empty list,
        // which TLS 1.3 servers reject with an alert of its own. Hence the different message.
        auto out = converse(srv.port, client(ca_settings(ca)));
        EXPECT_FALSE(out.handshake_error);
        EXPECT_EQ(out.read_error, "TLS: the server requires a client certificate");
    }
}

TEST_F(OpensslMatrix, CertificatesThatCaCheckingRefuses) {
    // The offsets are in seconds from now: -172800 to -86400, so the certificate was valid from
    // two days ago until yesterday. The next one is the mirror image, from tomorrow to the day
    // after.
    auto expired = test::issue_cert(tmp.path(), "expired",
                                    test::CertSpec().named("localhost").dns_name("localhost").valid(-2 * 86400, -86400), &ca);
    auto early = test::issue_cert(tmp.path(), "early",
                                  test::CertSpec().named("localhost").dns_name("localhost").valid(86400, 2 * 86400), &ca);
    auto elsewhere = test::issue_cert(tmp.path(), "elsewhere", test::CertSpec().named("plc1").dns_name("plc1.local"), &ca);
    // The subject says "localhost" but there is no subject alternative name. The expected message,
    // "is for no name", pins down that the subject alone does not count.
    auto nameless = test::issue_cert(tmp.path(), "nameless", test::CertSpec().named("localhost"), &ca);
    // No issuer is passed for this one or for `ca_leaf`, so they are self-signed. Their cases name
    // the certificate itself as the CA file, which rules out an unknown signer as the reason for
    // the refusal.
    auto v1 = test::issue_cert(tmp.path(), "v1", test::CertSpec().named("localhost").as_version1());
    auto ca_leaf = test::issue_cert(tmp.path(), "caleaf", test::CertSpec().named("localhost").dns_name("localhost").as_ca());
    auto client_only = test::issue_cert(
        tmp.path(), "clientonly", test::CertSpec().named("localhost").dns_name("localhost").usage("clientAuth"), &ca);

    struct Case {
        // Points at the certificates above, which outlive the list of cases.
        const test::Issued* cert;
        json settings;
        std::string text;
    };
    json pretend_ip = ca_settings(ca);
    pretend_ip["tlsServerName"] = "10.0.0.5";
    std::vector<Case> cases = {
        {&expired, ca_settings(ca), "the server's certificate expired on " + cert_date_text(not_after_of(expired))},
        {&early, ca_settings(ca),
         "the server's certificate is not valid until " + cert_date_text(not_before_of(early)) +
             " (check this computer's clock)"},
        {&elsewhere, ca_settings(ca),
         "the server's certificate is for plc1.local, not localhost (set the server name, or connect by that name)"},
        {&elsewhere, pretend_ip,
         "the server's certificate is for plc1.local, not 10.0.0.5 (set the server name, or connect by that name)"},
        {&nameless, ca_settings(ca),
         "the server's certificate is for no name, not localhost (set the server name, or connect by that name)"},
        {&server, ca_settings(other_ca), "the server's certificate is not signed by the CA given (check the CA file)"},
        {&client_only, ca_settings(ca), "the server's certificate is not issued for use by a server"},
        {&v1, ca_settings(v1),
         "the server's certificate is an old X.509 v1 certificate (no extensions, no subject alternative name), "
         "which cannot be checked against a host name: trust it by pinning, or re-issue it as v3 with a "
         "subjectAltName"},
        {&ca_leaf, ca_settings(ca_leaf),
         "the server's certificate is a CA certificate, not a server certificate (made self-signed as a CA): trust "
         "it by pinning, or give the server a certificate signed by that CA"},
    };
    for (const auto& c : cases) {
        // s_server gets its certificate when it starts, so each case needs a server of its own.
        auto srv = s_server(serve_with(*c.cert));
        auto out = converse(srv.port, client(c.settings));
        EXPECT_EQ(out.handshake_error, c.text) << c.cert->cert;
    }
}

TEST_F(OpensslMatrix, PinningFirstUseMatchAndChange) {
    // Both certificates are self-signed and share the subject "device", so the fingerprint is what
    // tells a renewed one from the first.
    auto first_cert = test::issue_cert(tmp.path(), "first", test::CertSpec().named("device"));
    auto renewed = test::issue_cert(tmp.path(), "renewed", test::CertSpec().named("device"));
    json pin = {{"tlsVerify", "pin"}};
    fs::path trusted = tmp / "tls" / "trusted.txt";
    std::string first_fp = Fingerprint::of_der(first_cert.der).to_hex();
    {
        auto srv = s_server(serve_with(first_cert));
        // s_server runs without -rev and sends no reply, so `expect` is 0; waiting for data would
        // hang here.
        auto first = converse(srv.port, client(pin), "x\n", 0);
        EXPECT_FALSE(first.handshake_error) << *first.handshake_error;
        // A pin is one line: host and port, a tab, the fingerprint in plain hex and a newline.
        // Error messages use the colon form instead.
        EXPECT_EQ(test::read_text(trusted), "localhost:8883\t" + first_fp + "\n");
        auto again = converse(srv.port, client(pin), "x\n", 0);
        EXPECT_FALSE(again.handshake_error);
        // The same certificate on another port needs a pin of its own.
        auto other_port = converse(srv.port, client(pin, "localhost", 8884), "x\n", 0);
        EXPECT_FALSE(other_port.handshake_error);
        // The entries are "localhost:8883" and "localhost:8884", although both conversations went
        // to the same real port. The repeated connection to 8883 added none.
        EXPECT_EQ(TrustStore::load(tmp / "tls")->size(), 2u);
    }
    {
        auto srv = s_server(serve_with(renewed));
        auto changed = converse(srv.port, client(pin), "x\n", 0);
        EXPECT_EQ(changed.handshake_error, "certificate fingerprint changed for localhost:8883: pinned " +
                                               Fingerprint::of_der(first_cert.der).to_colon_text() + ", presented " +
                                               Fingerprint::of_der(renewed.der).to_colon_text());
        // A mismatch must leave the old pin in place. Replacing it would make the next connection
        // accept the changed certificate without a word.
        EXPECT_EQ(TrustStore::load(tmp / "tls")->entries().at("localhost:8883").to_hex(), first_fp);
    }
}

// Pinning takes certificates the chain check cannot (version 1 here) and still checks the
// handshake signature of both protocol versions against the presented key.
TEST_F(OpensslMatrix, PinningAndInsecureAcceptVersion1Certificates) {
    auto v1 = test::issue_cert(tmp.path(), "v1", test::CertSpec().named("old device").as_version1());
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        auto args = serve_with(v1);
        args.insert(args.end(), {version, "-rev"});
        auto srv = s_server(args);
        auto pinned = converse(srv.port, client({{"tlsVerify", "pin"}}, "127.0.0.1", 4840));
        EXPECT_FALSE(pinned.handshake_error) << version;
        EXPECT_EQ(pinned.received, "olleh\n") << version;
        // "any.name" is not in the certificate, which shows that this mode does not compare names.
        auto insecure = converse(srv.port, client({{"tlsVerify", "insecure"}}, "any.name"));
        EXPECT_FALSE(insecure.handshake_error) << version;
        EXPECT_EQ(insecure.received, "olleh\n") << version;
    }
}

TEST_F(OpensslMatrix, PeerClosingMidHandshake) {
    run_task([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acceptor = test::loopback_listener(ex);
        std::uint16_t port = acceptor.local_endpoint().port();
        std::function<Task<void>()> rude = [&]() -> Task<void> {
            // One round serves TlsComm::handshake and the other TlsStream::connect, so both ways
            // of connecting meet the same early close.
            for (int i = 0; i < 2; ++i) {
                auto [ec, peer] = co_await acceptor.async_accept(kAwait);
                if (ec) co_return;
                // Take the whole ClientHello record, so that closing sends a plain end of stream.
                std::array<std::uint8_t, 5> header{};
                auto head = asio::buffer(header);
                auto [e1, n1] = co_await asio::async_read(peer, head, kAwait);
                if (e1) co_return;
                // The last two bytes of the 5-byte record header hold the body length, high byte
                // first: 0x02 and 0x00 give 512. Bytes left unread at close could make TCP send a
                // reset, which the client would see as a different error.
                std::vector<std::uint8_t> body(static_cast<std::size_t>(header[3] << 8 | header[4]));
                auto rest = asio::buffer(body);
                co_await asio::async_read(peer, rest, kAwait);
                peer.close();
            }
        };
        // The accepting side must run beside the client code below, which waits for it on the same
        // executor.
        auto handle = TaskHandle::spawn(ex, std::move(rude));
        auto tls = client({{"tlsVerify", "insecure"}});

        auto socket = co_await connect_loopback(port);
        CO_ASSERT_TRUE(socket);
        auto conn = TlsConnection::client(tls);
        auto comm = co_await TlsComm::handshake(test::make_tcp_comm(std::move(*socket)), std::move(*conn));
        CO_ASSERT_FALSE(comm);
        // The same error is checked in both of its forms: as the general CommError and as the text
        // written for a failed handshake.
        EXPECT_EQ(comm_error_from_tls(comm.error()), CommError::other("TLS: the connection was closed"));
        EXPECT_EQ(tls_link_error_text(comm.error()), "the server closed the connection during the TLS handshake");

        auto socket2 = co_await connect_loopback(port);
        CO_ASSERT_TRUE(socket2);
        auto stream = co_await TlsStream::connect(std::move(*socket2), tls.config, tls.server_name);
        CO_ASSERT_FALSE(stream);
        EXPECT_TRUE(stream.error().is_closed());
        // The spawned coroutine uses `acceptor` by reference, so it has to end before this scope
        // does.
        co_await handle.join();
    });
}

// Our server against s_client.
TEST_F(OpensslMatrix, OurServerAgainstSClient) {
    struct Case {
        std::string version;
        bool require_client_cert;
        bool present_cert;
        bool ok;
    };
    std::vector<Case> cases = {
        {"-tls1_2", false, false, true},
        {"-tls1_3", false, false, true},
        {"-tls1_3", true, true, true},
        {"-tls1_2", true, true, true},
        {"-tls1_3", true, false, false},
    };
    for (const auto& c : cases) {
        json settings = {{"tlsCertFile", server.cert.string()}, {"tlsKeyFile", server.key.string()}};
        // Giving a CA for clients is what makes our server demand a certificate; without this
        // setting it asks for none.
        if (c.require_client_cert) settings["tlsClientCaFile"] = ca.cert.string();
        auto srv_tls = server_tls_from_settings(settings);
        ASSERT_TRUE(srv_tls);
        std::optional<TlsLinkError> failure;
        // Declared outside the coroutine because the process's output is read after run_task has
        // returned.
        std::unique_ptr<test::Process> peer;
        run_task([&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto acceptor = test::loopback_listener(ex);
            std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                             "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                             "-servername", "localhost", "-CAfile", ca.cert.string(),
                                             "-verify_return_error", "-brief", c.version};
            if (c.present_cert) argv.insert(argv.end(), {"-cert", client_cert.cert.string(), "-key", client_cert.key.string()});
            // The listener is already open at this point, so s_client can connect at once, even
            // before the accept below is reached.
            peer = std::make_unique<test::Process>(argv);
            peer->write_stdin("ping\n");
            auto [ec, socket] = co_await acceptor.async_accept(kAwait);
            CO_ASSERT_FALSE(ec);
            auto conn = TlsConnection::server(*srv_tls);
            auto comm = co_await TlsComm::handshake(test::make_tcp_comm(std::move(socket)), std::move(*conn));
            // A missing client certificate shows up here even with TLS 1.3, because the server
            // waits for the client's last messages before its handshake is done. Our client, by
            // contrast, learns of such a refusal only at its first read.
            if (!comm) {
                failure = comm.error();
                co_return;
            }
            std::string got;
            std::vector<std::uint8_t> buf(64);
            // "ping\n" may arrive in pieces, so the newline decides when the message is complete.
            while (got.find('\n') == std::string::npos) {
                auto n = co_await (*comm)->read(buf);
                CO_ASSERT_TRUE(n && *n > 0);
                got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            EXPECT_EQ(got, "ping\n");
            std::vector<std::uint8_t> pong = {'p', 'o', 'n', 'g', '\n'};
            CO_ASSERT_TRUE(co_await (*comm)->write(pong));
            co_await (*comm)->shutdown();
            (*comm)->close();
        });
        // s_client quits when its standard input ends, so "pong" must have been printed before
        // that input is closed. In the refused case it does not come, and the time limit ends the
        // wait.
        peer->wait_for_output("pong", std::chrono::seconds(5));
        peer->close_stdin();
        peer->wait(std::chrono::seconds(5));
        if (c.ok) {
            EXPECT_FALSE(failure) << c.version << ": " << tls_link_error_text(*failure) << peer->errors();
            EXPECT_NE(peer->output().find("pong"), std::string::npos) << c.version << peer->errors();
            std::string protocol = c.version == "-tls1_2" ? "Protocol version: TLSv1.2" : "Protocol version: TLSv1.3";
            EXPECT_NE(peer->errors().find(protocol), std::string::npos) << peer->errors();
        } else {
            ASSERT_TRUE(failure);
            // The failure must be a TLS one; a connection that merely dropped would also set
            // `failure`.
            EXPECT_TRUE(failure->tls_failure()) << tls_link_error_text(*failure);
            EXPECT_EQ(peer->output().find("pong"), std::string::npos);
        }
    }
}

TEST_F(OpensslMatrix, TlsStreamAsClientAndServer) {
    auto tls = client(ca_settings(ca));
    {
        auto args = serve_with(server);
        args.insert(args.end(), {"-rev"});
        auto srv = s_server(args);
        run_task([&]() -> Task<void> {
            auto socket = co_await connect_loopback(srv.port);
            CO_ASSERT_TRUE(socket);
            auto stream = co_await TlsStream::connect(std::move(*socket), tls.config, tls.server_name);
            CO_ASSERT_TRUE(stream);
            std::vector<std::uint8_t> empty;
            // Reading into an empty buffer gives 0 at once, which here does not mean end of
            // stream. The exchange below shows that the connection still works afterwards.
            auto none = co_await stream->read(empty);
            CO_ASSERT_TRUE(none);
            EXPECT_EQ(*none, 0u);
            std::vector<std::uint8_t> abc = {'a', 'b', 'c', '\n'};
            auto w = co_await stream->write(abc);
            CO_ASSERT_TRUE(w);
            EXPECT_EQ(*w, 4u);
            CO_ASSERT_TRUE(co_await stream->flush());
            std::string got;
            std::vector<std::uint8_t> buf(16);
            // The reply to "abc\n" is "cba\n", 4 bytes, which may come in more than one read.
            while (got.size() < 4) {
                auto n = co_await stream->read(buf);
                CO_ASSERT_TRUE(n && *n > 0);
                got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            EXPECT_EQ(got, "cba\n");
        });
    }
    {
        auto srv_tls = server_tls_from_settings({{"tlsCertFile", server.cert.string()}, {"tlsKeyFile", server.key.string()}});
        ASSERT_TRUE(srv_tls);
        std::unique_ptr<test::Process> peer;
        run_task([&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            auto acceptor = test::loopback_listener(ex);
            peer = std::make_unique<test::Process>(std::vector<std::string>{
                "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                "-servername", "localhost", "-CAfile", ca.cert.string(), "-verify_return_error", "-quiet"});
            // -quiet also makes s_client ignore the end of its input, so it stays until our side
            // closes.
            peer->write_stdin("ping\n");
            auto [ec, socket] = co_await acceptor.async_accept(kAwait);
            CO_ASSERT_FALSE(ec);
            auto stream = co_await TlsStream::accept(std::move(socket), srv_tls->config);
            CO_ASSERT_TRUE(stream);
            std::vector<std::uint8_t> buf(16);
            auto n = co_await stream->read(buf);
            CO_ASSERT_TRUE(n && *n > 0);
            std::vector<std::uint8_t> pong = {'p', 'o', 'n', 'g', '\n'};
            CO_ASSERT_TRUE(co_await stream->write(pong));
        });  // the stream is dropped here: the socket closes without close_notify
        EXPECT_TRUE(peer->wait_for_output("pong"));
        // Needs no close_stdin() and no time limit: the stream went away with the coroutine, and
        // the closed socket makes s_client exit.
        peer->wait();
    }
}

TEST_F(OpensslMatrix, TlsStreamSendsItsAlertWhenItRefusesTheServer) {
    auto srv = s_server(serve_with(server));
    auto tls = client(ca_settings(other_ca));
    run_task([&]() -> Task<void> {
        auto socket = co_await connect_loopback(srv.port);
        CO_ASSERT_TRUE(socket);
        auto stream = co_await TlsStream::connect(std::move(*socket), tls.config, tls.server_name);
        CO_ASSERT_FALSE(stream);
        CO_ASSERT_TRUE(stream.error().tls_failure());
        EXPECT_EQ(stream.error().tls_failure()->text,
                  "the server's certificate is not signed by the CA given (check the CA file)");
    });
    // The error above is only our client's own verdict. The server's log proves that the alert
    // went out before the socket was closed.
    EXPECT_TRUE(srv.process->wait_for_errors("alert unknown ca")) << srv.process->errors();
}

TEST_F(OpensslMatrix, TlsStreamReadEndsWhenThePeerJustCloses) {
    auto srv_tls = server_tls_from_settings({{"tlsCertFile", server.cert.string()}, {"tlsKeyFile", server.key.string()}});
    ASSERT_TRUE(srv_tls);
    auto tls = client(ca_settings(ca));
    run_task([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto acceptor = test::loopback_listener(ex);
        std::uint16_t port = acceptor.local_endpoint().port();
        std::function<Task<void>()> serve = [&]() -> Task<void> {
            auto [ec, socket] = co_await acceptor.async_accept(kAwait);
            if (ec) co_return;
            auto conn = TlsConnection::server(*srv_tls);
            auto comm = co_await TlsComm::handshake(test::make_tcp_comm(std::move(socket)), std::move(*conn));
            if (comm) (*comm)->close();  // no close_notify goes out
        };
        // Both handshakes need each other's messages, so the server side runs as its own
        // coroutine; awaiting it here would block before the client had connected.
        auto handle = TaskHandle::spawn(ex, std::move(serve));
        auto socket = co_await connect_loopback(port);
        CO_ASSERT_TRUE(socket);
        auto stream = co_await TlsStream::connect(std::move(*socket), tls.config, tls.server_name);
        CO_ASSERT_TRUE(stream);
        // Waiting for the server side first makes sure that its socket is closed by the time of
        // the read.
        co_await handle.join();
        std::vector<std::uint8_t> buf(16);
        auto n = co_await stream->read(buf);
        CO_ASSERT_TRUE(n);
        // A TCP close without close_notify is reported as a plain end of stream, 0 bytes, and not
        // as an error. Callers that must detect truncated data need their own message framing.
        EXPECT_EQ(*n, 0u);
    });
}

}  // namespace
}  // namespace wb::tls
