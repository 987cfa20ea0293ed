// The TLS links against the Comm contract, each over a loopback TCP link: our TLS client with our
// TLS server as its peer, and the mbedTLS client with the same server.

#include "support.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/testing/comm_conformance.hpp"
#include "wirebench/tls/mbed/engine.hpp"
#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/tls_comm.hpp"
#include "wirebench/tls/tls_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wb::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::CommConformance;
using testing::CommPair;

// A CA and a server certificate for "localhost", in a directory that lives with the pair.
struct Certificates {
    // Declared first so that it is constructed before the certificates, which are written into it,
    // and destroyed after them.
    test::TempDir dir;
    test::Issued ca = test::issue_cert(dir.path(), "ca", test::CertSpec().named("CA").as_ca());
    // Signed by `ca`, whose address is passed here, so `ca` must stay declared above `server`:
    // members are initialised in order of declaration.
    test::Issued server =
        test::issue_cert(dir.path(), "server", test::CertSpec().named("localhost").dns_name("localhost"), &ca);
};

// The two ends of one TCP connection, each wrapped as a link: `client` is the socket that
// connected, `served` the one that was accepted.
struct TcpEnds {
    CommPtr client;
    CommPtr served;
};

// Connects and accepts in one coroutine, one after the other. That does not deadlock, because the
// system completes the connection into the listener's backlog before anyone accepts it.
Task<TcpEnds> tcp_pair() {
    auto ex = co_await asio::this_coro::executor;
    auto listener = test::loopback_listener(ex);
    tcp::socket client(ex);
    auto [ec] = co_await client.async_connect(listener.local_endpoint(), asio::as_tuple(asio::use_awaitable));
    if (ec) throw std::runtime_error("connect: " + ec.message());
    auto [aec, served] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) throw std::runtime_error("accept: " + aec.message());
    TcpEnds ends;
    ends.client = test::make_tcp_comm(std::move(client));
    ends.served = test::make_tcp_comm(std::move(served));
    co_return ends;
}

// Our TLS server's handshake on `link`, run beside whatever the caller does meanwhile.
TaskHandle serve_tls(Executor ex, const Certificates& certs, CommPtr link, std::optional<TlsResult<std::unique_ptr<TlsComm>>>& out) {
    // Settings and connection are prepared before the task is spawned, so a bad certificate or key
    // throws in the caller and not inside the task.
    nlohmann::json s = nlohmann::json::object();
    s["tlsCertFile"] = certs.server.cert.string();
    s["tlsKeyFile"] = certs.server.key.string();
    auto server = server_tls_from_settings(s);
    if (!server) throw std::runtime_error(tls_link_error_text(server.error()));
    auto conn = TlsConnection::server(*server);
    if (!conn) throw std::runtime_error(tls_link_error_text(conn.error()));
    auto shared_conn = std::make_shared<TlsConnection>(std::move(*conn));
    auto shared_link = std::make_shared<CommPtr>(std::move(link));
    // std::function needs a copyable callable, and the link and the connection can only be moved,
    // hence the shared pointers. The body moves both out, so it can run only once. It writes its
    // result through `out`, so that variable must outlive the task.
    std::function<Task<void>()> body = [&out, shared_conn, shared_link]() -> Task<void> {
        out.emplace(co_await TlsComm::handshake(std::move(*shared_link), std::move(*shared_conn)));
    };
    return TaskHandle::spawn(ex, std::move(body));
}

// Call it only after the serving task was joined. An empty optional means the task stored no
// result, an empty result inside it means the handshake failed; both throw.
CommPtr served_link(std::optional<TlsResult<std::unique_ptr<TlsComm>>>& served) {
    if (!served || !*served) throw std::runtime_error("the TLS server's handshake failed");
    return std::move(**served);
}

// Each call of `make` builds a fresh pair with its own certificates, so no state passes from one
// conformance test to the next.
testing::ConformanceLink tls_link() {
    testing::ConformanceLink link;
    link.name = "TLS over a link";
    link.make = []() -> Task<CommPair> {
        auto certs = std::make_shared<Certificates>();
        auto ends = co_await tcp_pair();
        auto ex = co_await asio::this_coro::executor;
        std::optional<TlsResult<std::unique_ptr<TlsComm>>> served;
        // The server must already be running when the client's handshake is awaited, since each
        // side waits for the other's messages.
        auto serving = serve_tls(ex, *certs, std::move(ends.served), served);

        nlohmann::json s = nlohmann::json::object();
        s["tlsCaFile"] = certs->ca.cert.string();
        // The name must match the DNS name in the server's certificate. Nothing connects to port
        // 443: the link handed to the handshake is already connected.
        auto client = client_tls_from_settings(s, "localhost", 443);
        if (!client) throw std::runtime_error(tls_link_error_text(client.error()));
        auto conn = TlsConnection::client(*client);
        if (!conn) throw std::runtime_error(tls_link_error_text(conn.error()));
        auto ours = co_await TlsComm::handshake(std::move(ends.client), std::move(*conn));
        // Joined before either result is looked at, because `served` is filled only when the
        // server's handshake ends.
        co_await serving.join();
        if (!ours) throw std::runtime_error(tls_link_error_text(ours.error()));
        CommPair p;
        // The pair holds the certificates, so their temporary directory stays on disk as long as
        // the links are in use.
        p.keep = certs;
        p.a = std::move(*ours);
        p.b = served_link(served);
        co_return p;
    };
    return link;
}

// The same arrangement as the TLS link, except that mbedTLS is the client; the server side comes
// from the same helper.
testing::ConformanceLink mbed_link() {
    testing::ConformanceLink link;
    link.name = "mbedTLS link";
    link.make = []() -> Task<CommPair> {
        auto certs = std::make_shared<Certificates>();
        auto ends = co_await tcp_pair();
        auto ex = co_await asio::this_coro::executor;
        std::optional<TlsResult<std::unique_ptr<TlsComm>>> served;
        auto serving = serve_tls(ex, *certs, std::move(ends.served), served);

        MbedEngineConfig config;  // no check of the server: the suite is about the link
        config.server_name = "localhost";
        config.cipher_suites = {0xC02B};  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, for the EC certificate
        auto conn = co_await MbedConn::connect(std::move(ends.client), std::move(config));
        co_await serving.join();
        if (!conn) throw std::runtime_error(to_string(conn.error()));
        CommPair p;
        p.keep = certs;
        p.a = std::make_unique<MbedComm>(std::move(*conn));
        p.b = served_link(served);
        co_return p;
    };
    return link;
}

// Both lines instantiate the same suite, so the prefixes must differ to keep the test names apart.
INSTANTIATE_TEST_SUITE_P(Tls, CommConformance, testing::conformance(tls_link()));
INSTANTIATE_TEST_SUITE_P(Mbed, CommConformance, testing::conformance(mbed_link()));

}  // namespace
}  // namespace wb::tls
