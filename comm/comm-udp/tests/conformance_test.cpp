// The connected UDP link against the Comm contract. Its peer is a plain socket on 127.0.0.1 fixed
// to the link's address, as a device answering datagrams would be: a UdpComm cannot be the peer,
// since it binds a port of the system's choosing and the link must be connected to it first.

#include "wirebench/comm/udp.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/testing/comm_conformance.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wb {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing::CommConformance;
using testing::CommPair;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The device end: one datagram per write, one per read.
class SocketPeer final : public Comm {
public:
    explicit SocketPeer(udp::socket s) : socket_(std::move(s)) {}
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        auto guard = co_await lock_.lock();
        auto [ec, n] = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()), kTuple);
        if (ec) co_return fail(CommError::io(ec.message()));
        co_return n;
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        auto [ec, n] = co_await socket_.async_send(asio::buffer(bytes.data(), bytes.size()), kTuple);
        if (ec) co_return fail(CommError::io(ec.message()));
        co_return CommResult<void>{};
    }
    bool is_connected() const override { return true; }
    void close() override {}

private:
    udp::socket socket_;
    AsyncMutex lock_;
};

testing::ConformanceLink udp_link() {
    testing::ConformanceLink link;
    link.name = "UDP";
    link.max_message = 8192;
    link.max_round_trip = 65536;
    link.sees_peer_close = false;
    link.make = []() -> Task<CommPair> {
        auto ex = co_await asio::this_coro::executor;
        udp::socket device(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        nlohmann::json s = nlohmann::json::object();
        s["hostname"] = "127.0.0.1";
        s["port"] = device.local_endpoint().port();
        auto connector = comm::udp_factory().create_connector(s, CommLog::make());
        if (!connector) throw std::runtime_error(to_string(connector.error()));
        auto opened = co_await (*connector)->connect();
        if (!opened) throw std::runtime_error(to_string(opened.error()));
        // The device learns the link's address from a first datagram and answers only it.
        std::array<std::uint8_t, 5> hello{'h', 'e', 'l', 'l', 'o'};
        auto sent = co_await (*opened)->write(hello);
        if (!sent) throw std::runtime_error(to_string(sent.error()));
        udp::endpoint from;
        auto [ec, n] = co_await device.async_receive_from(asio::buffer(hello), from, kTuple);
        if (ec || n != hello.size()) throw std::runtime_error("the device heard no hello");
        device.connect(from);
        CommPair p;
        p.a = std::move(*opened);
        p.b = std::make_unique<SocketPeer>(std::move(device));
        co_return p;
    };
    return link;
}

INSTANTIATE_TEST_SUITE_P(Udp, CommConformance, testing::conformance(udp_link()));

}  // namespace
}  // namespace wb
