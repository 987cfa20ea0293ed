/*
 * Runs TLS clients and servers against each other in one process and checks what each end reports
 * for data, endings and failures. The fixture issues certificates into a temporary directory and
 * turns JSON settings into client and server configurations. handshake_pair runs both handshakes
 * at once over a pair of in-memory links, and the test body, a coroutine under run_task, works
 * with the two sessions. A link is moved into its handshake, so a test that watches or damages
 * traffic wraps the link beforehand and keeps a shared Tap. Some tests use a scripted link as the
 * peer or drive the client through TlsConn.
 */
#include "support.hpp"

#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/tls/tls_comm.hpp"
#include "wirebench/tls/tls_conn.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace wb::tls {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::run_task;
using TlsCommPtr = std::unique_ptr<TlsComm>;

// Sees every write of the link it wraps; can spoil the next one or hold writes back.
struct Tap {
    std::atomic<int> writes{0};
    // One-shot: the next write clears it, even when that write is too short to be damaged.
    std::atomic<bool> corrupt_next{false};
};

// Owns the wrapped link, while the counters sit in a shared Tap: the test gives this object away
// to the handshake and can still read and set them.
class TapComm final : public Comm {
public:
    TapComm(CommPtr inner, std::shared_ptr<Tap> tap) : inner_(std::move(inner)), tap_(std::move(tap)) {}
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        ++tap_->writes;
        // The caller's bytes are const, so the damage goes into a copy. The copy lives in the
        // coroutine frame and stays valid until the inner write has finished.
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        // The smallest buffer changed has 9 bytes, where index 5 is flipped, so the first five
        // bytes, the length of a TLS record header, stay as they were. A 43-byte buffer has byte
        // 39 changed.
        if (tap_->corrupt_next.exchange(false) && copy.size() > 8) copy[copy.size() - 4] ^= 0x5a;
        std::span<const std::uint8_t> view(copy);
        co_return co_await inner_->write(view);
    }
    bool is_connected() const override { return inner_->is_connected(); }
    void close() override { inner_->close(); }

private:
    CommPtr inner_;
    std::shared_ptr<Tap> tap_;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
// n is the count a read returned and must not exceed b.size(); the buffers here are larger than
// the data, so the rest is ignored.
std::string text_of(std::span<const std::uint8_t> b, std::size_t n) { return std::string(b.begin(), b.begin() + n); }

class TlsCommTest : public ::testing::Test {
protected:
    // Declared first because the members below use its path. Members are initialised in this order
    // and destroyed in reverse, so the directory outlasts them.
    test::TempDir tmp;
    test::ScopedEnv data{"WIREBENCH_DATA_DIR", tmp.path().string()};
    test::Issued ca = test::issue_cert(tmp.path(), "ca", test::CertSpec().named("CA").as_ca());
    // Issued by ca for the name that client_tls connects to, so a client trusting ca accepts it.
    test::Issued server_cert =
        test::issue_cert(tmp.path(), "server", test::CertSpec().named("localhost").dns_name("localhost"), &ca);
    test::Issued client_cert = test::issue_cert(tmp.path(), "client", test::CertSpec().named("client"), &ca);

    ClientTls client_tls(json settings = {}) {
        // The test CA is filled in when the settings mention neither key. A test that passes
        // tlsCaFile or tlsVerify keeps its own choice of what to trust.
        if (!settings.contains("tlsCaFile") && !settings.contains("tlsVerify")) settings["tlsCaFile"] = ca.cert.string();
        auto r = client_tls_from_settings(settings, "localhost", 8883);
        // gtest's ASSERT macros need a function returning void, so here a bad configuration ends
        // the test with an exception.
        if (!r) throw std::runtime_error(tls_link_error_text(r.error()));
        return std::move(*r);
    }
    ServerTls server_tls(json settings = {}) {
        // The certificate and key replace whatever the argument held under these names; other
        // keys, such as tlsClientCaFile, pass through.
        settings["tlsCertFile"] = server_cert.cert.string();
        settings["tlsKeyFile"] = server_cert.key.string();
        auto r = server_tls_from_settings(settings);
        if (!r) throw std::runtime_error(tls_link_error_text(r.error()));
        return std::move(*r);
    }
};

// Each outer optional is empty until that end's handshake has finished; the result inside holds a
// session or an error. So *hs.client is the result, **hs.client the owning pointer and
// ***hs.client the session itself.
struct Handshakes {
    std::optional<TlsResult<TlsCommPtr>> client;
    std::optional<TlsResult<TlsCommPtr>> server;
};

// Both ends of a handshake, run at the same time.
Task<Handshakes> handshake_pair(CommPtr client_link, CommPtr server_link, ClientTls client, ServerTls server) {
    Handshakes out;
    auto ex = co_await asio::this_coro::executor;
    auto server_conn = TlsConnection::server(server);
    auto client_conn = TlsConnection::client(client);
    if (!server_conn || !client_conn) throw std::runtime_error("no TLS connection");
    // Captures this coroutine's locals and parameters by reference, so the frame has to stay alive
    // until the task is joined.
    std::function<Task<void>()> serve = [&]() -> Task<void> {
        out.server.emplace(co_await TlsComm::handshake(std::move(server_link), std::move(*server_conn)));
    };
    // The server has to run as its own task: each end waits for the other's messages, and awaiting
    // the two handshakes one after the other would stall.
    auto handle = TaskHandle::spawn(ex, std::move(serve));
    out.client.emplace(co_await TlsComm::handshake(std::move(client_link), std::move(*client_conn)));
    // The client may be done while the server is still working. Returning before the join would
    // leave out.server empty and destroy variables the task still uses.
    co_await handle.join();
    co_return out;
}

TEST_F(TlsCommTest, ExchangesDataBothWaysAtOnce) {
    auto [a, b] = testing::memory_comm_pair();
    auto client = client_tls();
    auto server = server_tls();
    run_task([&]() -> Task<void> {
        auto hs = co_await handshake_pair(std::move(a), std::move(b), client, server);
        CO_ASSERT_TRUE(*hs.client);
        CO_ASSERT_TRUE(*hs.server);
        TlsComm& c = ***hs.client;
        TlsComm& s = ***hs.server;

        // 1 MiB from the client while the server answers each piece: reads and writes overlap.
        constexpr std::size_t kTotal = 1 << 20;
        std::vector<std::uint8_t> sent(kTotal);
        // The pattern repeats after 256 bytes, and 50000 is not a multiple of 256, so neighbouring
        // pieces in the wrong order would show: byte 0 is 3, byte 50000 is 51.
        for (std::size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::vector<std::uint8_t> got;
        std::size_t echoed = 0;
        std::function<Task<void>()> serve = [&]() -> Task<void> {
            // Smaller than the client's 50000-byte pieces, so a full piece takes at least three
            // reads.
            std::vector<std::uint8_t> buf(20000);
            while (got.size() < kTotal) {
                auto n = co_await s.read(buf);
                CO_ASSERT_TRUE(n && *n > 0);
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
                // One byte per read is enough: the client counts the answers and does not look at
                // their content.
                std::span<const std::uint8_t> ack(buf.data(), 1);
                CO_ASSERT_TRUE(co_await s.write(ack));
            }
        };
        auto ex = co_await asio::this_coro::executor;
        auto server_task = TaskHandle::spawn(ex, std::move(serve));
        // Runs until a read fails or returns 0, which the server's shutdown below brings about.
        std::function<Task<void>()> drain_acks = [&]() -> Task<void> {
            std::vector<std::uint8_t> buf(4096);
            while (true) {
                auto n = co_await c.read(buf);
                if (!n || *n == 0) co_return;
                echoed += *n;
            }
        };
        // Started before the write loop so that reads on c overlap with its writes.
        auto ack_task = TaskHandle::spawn(ex, std::move(drain_acks));
        // Gives 21 pieces: 20 of 50000 bytes and a last one of 48576.
        for (std::size_t off = 0; off < kTotal; off += 50000) {
            std::size_t len = std::min<std::size_t>(50000, kTotal - off);
            std::span<const std::uint8_t> piece(sent.data() + off, len);
            CO_ASSERT_TRUE(co_await c.write(piece));
        }
        // The server task ends once it holds all the bytes, so got is complete and no longer
        // changing when it is compared.
        co_await server_task.join();
        CO_ASSERT_EQ(got.size(), kTotal);
        EXPECT_TRUE(got == sent);
        // Ends the stream for drain_acks. Without it the join below would wait for a read that has
        // nothing left to receive.
        co_await s.shutdown();
        co_await ack_task.join();
        // The number of acks depends on how the server's reads split the stream, so no exact count
        // can be expected.
        EXPECT_GT(echoed, 0u);
    });
}

TEST_F(TlsCommTest, PeerCloseNotifyEndsTheStreamButNotTheLink) {
    auto [a, b] = testing::memory_comm_pair();
    auto client = client_tls();
    auto server = server_tls();
    run_task([&]() -> Task<void> {
        auto hs = co_await handshake_pair(std::move(a), std::move(b), client, server);
        CO_ASSERT_TRUE(*hs.client && *hs.server);
        TlsComm& c = ***hs.client;
        TlsComm& s = ***hs.server;
        auto hello = bytes_of("hello");
        // Written before the shutdown and read after it: the closing message must not overtake or
        // discard data already sent.
        CO_ASSERT_TRUE(co_await s.write(hello));
        co_await s.shutdown();  // nobody answers: returns after its wait
        std::vector<std::uint8_t> buf(64);
        auto n = co_await c.read(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(text_of(buf, *n), "hello");
        // A clean end of the stream is a successful read of 0 bytes, not an error.
        auto end = co_await c.read(buf);
        CO_ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u);
        EXPECT_TRUE(c.is_connected());  // the memory link is still open
    });
}

TEST_F(TlsCommTest, CorruptedRecordFailsTheSession) {
    auto [a, b] = testing::memory_comm_pair();
    auto tap = std::make_shared<Tap>();
    // Wraps the server's end, so it is the server's outgoing records that get damaged.
    CommPtr tapped = std::make_unique<TapComm>(std::move(b), tap);
    auto client = client_tls();
    auto server = server_tls();
    run_task([&]() -> Task<void> {
        auto hs = co_await handshake_pair(std::move(a), std::move(tapped), client, server);
        CO_ASSERT_TRUE(*hs.client && *hs.server);
        TlsComm& c = ***hs.client;
        TlsComm& s = ***hs.server;
        // Set after the handshake; earlier it would spoil a handshake message and no session would
        // come about.
        tap->corrupt_next = true;
        auto data = bytes_of("some application data");
        // Succeeds because the damage is done below the server's TLS layer, where the sender
        // cannot notice it.
        CO_ASSERT_TRUE(co_await s.write(data));
        std::vector<std::uint8_t> buf(64);
        auto r = co_await c.read(buf);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CommError::Kind::Other);
        EXPECT_TRUE(r.error().text.starts_with("TLS: ")) << r.error().text;
        auto w = co_await c.write(data);
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), CommError::other("TLS session failed"));
        // The failure is reported by the first read; a later one returns 0 like an ended stream,
        // while the write above still gives an error.
        auto again = co_await c.read(buf);
        CO_ASSERT_TRUE(again);
        EXPECT_EQ(*again, 0u);
        // A failed session counts as disconnected, unlike one the peer has ended with its close
        // message.
        EXPECT_FALSE(c.is_connected());
        // The client's alert reached the server.
        auto alert = co_await s.read(buf);
        EXPECT_FALSE(alert);
    });
}

TEST_F(TlsCommTest, CloseSendsNothing) {
    auto [a, b] = testing::memory_comm_pair();
    auto tap = std::make_shared<Tap>();
    // Wraps the client's end, so the counter covers what the client puts on the link.
    CommPtr tapped = std::make_unique<TapComm>(std::move(a), tap);
    auto client = client_tls();
    auto server = server_tls();
    run_task([&]() -> Task<void> {
        auto hs = co_await handshake_pair(std::move(tapped), std::move(b), client, server);
        CO_ASSERT_TRUE(*hs.client && *hs.server);
        // Taken after the handshake, whose own writes have already been counted.
        int before = tap->writes;
        (*hs.client)->get()->close();
        // An unchanged count means that close sends no TLS closing message; that is the job of
        // shutdown.
        EXPECT_EQ(tap->writes, before);
        EXPECT_FALSE((*hs.client)->get()->is_connected());
    });
}

TEST_F(TlsCommTest, ShutdownAgainstASilentPeerReturns) {
    auto [a, b] = testing::memory_comm_pair();
    auto client = client_tls();
    auto server = server_tls();
    // The server session exists but nobody reads from it, so no answer to the closing message can
    // come. The body is given ten seconds, and shutdown has to return within them.
    run_task(
        [&]() -> Task<void> {
            auto hs = co_await handshake_pair(std::move(a), std::move(b), client, server);
            CO_ASSERT_TRUE(*hs.client && *hs.server);
            co_await (*hs.client)->get()->shutdown();
            // shutdown ends the TLS stream and leaves the link open.
            EXPECT_TRUE((*hs.client)->get()->is_connected());
        },
        std::chrono::seconds(10));
}

TEST_F(TlsCommTest, LinkEndingOrFailingDuringTheHandshake) {
    auto client = client_tls();
    run_task([&]() -> Task<void> {
        auto [link, script] = testing::scripted_comm();
        // Queued before the handshake starts, so the client finds the end of the link when it
        // first waits for the server.
        script->push_eof();
        auto conn = TlsConnection::client(client);
        CO_ASSERT_TRUE(conn);
        auto r = co_await TlsComm::handshake(std::move(link), std::move(*conn));
        CO_ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_closed());
        EXPECT_EQ(tls_link_error_text(r.error()), "the server closed the connection during the TLS handshake");
        EXPECT_EQ(script->writes.size(), 1u);  // the ClientHello went out

        auto [link2, script2] = testing::scripted_comm();
        // A link error has to come through unchanged, without a TLS text around it.
        script2->push_error(CommError::io("connection reset"));
        auto conn2 = TlsConnection::client(client);
        auto r2 = co_await TlsComm::handshake(std::move(link2), std::move(*conn2));
        CO_ASSERT_FALSE(r2);
        EXPECT_EQ(r2.error(), TlsLinkError(CommError::io("connection reset")));

        auto [link3, script3] = testing::scripted_comm();
        // Read as a TLS record, the text starts with the header "HTTP/": its version bytes are 'T'
        // 'T' (0x54 0x54), where TLS has a major version of 3.
        script3->push_text("HTTP/1.1 400 Bad Request\r\n\r\n");
        auto conn3 = TlsConnection::client(client);
        auto r3 = co_await TlsComm::handshake(std::move(link3), std::move(*conn3));
        CO_ASSERT_FALSE(r3);
        CO_ASSERT_TRUE(r3.error().tls_failure());
        EXPECT_EQ(r3.error().tls_failure()->text,
                  "the server's TLS is not compatible with this client: wrong version number");
    });
}

// TLS 1.3 ends the client's handshake before the server has looked at its certificate, so the
// server's refusal arrives with the first read.
TEST_F(TlsCommTest, ServerRequiringAClientCertificate) {
    // Shared by both cases below, which differ in whether the client has a certificate to show.
    auto server = server_tls({{"tlsClientCaFile", ca.cert.string()}});
    {
        auto [a, b] = testing::memory_comm_pair();
        auto client = client_tls();
        run_task([&]() -> Task<void> {
            auto hs = co_await handshake_pair(std::move(a), std::move(b), client, server);
            // The client reports success although the server has refused it, so a finished client
            // handshake does not prove that the server accepted the client.
            CO_ASSERT_TRUE(*hs.client);
            CO_ASSERT_FALSE(*hs.server);
            std::vector<std::uint8_t> buf(16);
            auto r = co_await (*hs.client)->get()->read(buf);
            CO_ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), CommError::other("TLS: the server requires a client certificate"));
        });
    }
    {
        auto [a, b] = testing::memory_comm_pair();
        // client_cert is issued by the same CA that the server was given in tlsClientCaFile, so
        // this client is accepted.
        auto client = client_tls({{"tlsCaFile", ca.cert.string()},
                                  {"tlsClientCertFile", client_cert.cert.string()},
                                  {"tlsClientKeyFile", client_cert.key.string()}});
        run_task([&]() -> Task<void> {
            auto hs = co_await handshake_pair(std::move(a), std::move(b), client, server);
            CO_ASSERT_TRUE(*hs.client);
            CO_ASSERT_TRUE(*hs.server);
            auto ping = bytes_of("ping");
            // Data crossing in this direction shows that the server keeps the session after
            // checking the certificate.
            CO_ASSERT_TRUE(co_await (*hs.client)->get()->write(ping));
            std::vector<std::uint8_t> buf(16);
            auto n = co_await (*hs.server)->get()->read(buf);
            CO_ASSERT_TRUE(n);
            EXPECT_EQ(text_of(buf, *n), "ping");
        });
    }
}

// TlsConn over a byte stream (here a Comm end), with the engine's own texts.
class CommByteStream final : public TlsByteStream {
public:
    explicit CommByteStream(CommPtr c) : comm_(std::move(c)) {}
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override { return comm_->read(buf); }
    Task<CommResult<void>> write_all(std::span<const std::uint8_t> bytes) override { return comm_->write(bytes); }

private:
    CommPtr comm_;
};

TEST_F(TlsCommTest, TlsConnTalksToATlsCommServer) {
    auto [a, b] = testing::memory_comm_pair();
    auto client = client_tls();
    auto server = server_tls();
    run_task([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server_conn = TlsConnection::server(server);
        // Kept outside the lambda so that the session, with the link it owns, outlives the serving
        // task.
        std::optional<TlsResult<TlsCommPtr>> served;
        std::function<Task<void>()> serve = [&]() -> Task<void> {
            served.emplace(co_await TlsComm::handshake(std::move(b), std::move(*server_conn)));
            if (!*served) co_return;
            std::vector<std::uint8_t> buf(64);
            auto n = co_await (**served)->read(buf);
            // An error or an ended stream leaves nothing to echo.
            if (n && *n) {
                std::span<const std::uint8_t> echo(buf.data(), *n);
                co_await (**served)->write(echo);
            }
            // Gives the client the end of stream that its second receive expects.
            co_await (**served)->shutdown();
        };
        auto handle = TaskHandle::spawn(ex, std::move(serve));
        auto conn = TlsConnection::client(client);
        TlsConn tls(std::move(*conn), std::make_unique<CommByteStream>(std::move(a)));
        auto hs = co_await tls.handshake();
        CO_ASSERT_TRUE(hs);
        auto msg = bytes_of("s7plus");
        CO_ASSERT_TRUE(co_await tls.send(msg));
        std::vector<std::uint8_t> buf(64);
        auto n = co_await tls.receive(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(text_of(buf, *n), "s7plus");
        auto end = co_await tls.receive(buf);
        CO_ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u);
        // The task uses this body's locals by reference, so it has to finish before they go away.
        co_await handle.join();
    });
}

TEST_F(TlsCommTest, TlsConnReportsTheEngineText) {
    auto [a, b] = testing::memory_comm_pair();
    // The server's certificate is issued by ca, and a client that trusts just this leaf
    // certificate cannot find that issuer.
    auto client = client_tls({{"tlsCaFile", client_cert.cert.string()}});  // not the server's CA
    auto server = server_tls();
    run_task([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto server_conn = TlsConnection::server(server);
        std::function<Task<void>()> serve = [&]() -> Task<void> {
            // The outcome is dropped: this end exists to present its certificate, and the client's
            // error is what is tested.
            co_await TlsComm::handshake(std::move(b), std::move(*server_conn));
        };
        auto handle = TaskHandle::spawn(ex, std::move(serve));
        auto conn = TlsConnection::client(client);
        TlsConn tls(std::move(*conn), std::make_unique<CommByteStream>(std::move(a)));
        auto hs = co_await tls.handshake();
        CO_ASSERT_FALSE(hs);
        CO_ASSERT_TRUE(hs.error().tls_failure());
        // The text comes without the "TLS: " prefix that TlsComm's read errors carry.
        EXPECT_EQ(hs.error().tls_failure()->text, "certificate verify failed: unable to get local issuer certificate");
        co_await handle.join();
    });
}

}  // namespace
}  // namespace wb::tls
