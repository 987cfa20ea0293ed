/*
 * Turns checked settings into a connector, and the connector into IPv4 UDP sockets wrapped as a
 * connected link or an unconnected endpoint. Both kinds start from the same bound, non-blocking
 * socket; connecting also resolves the host and fixes a peer, while the endpoint gets its
 * destination with each send. Link and endpoint each share their socket state and an atomic open
 * flag with their running coroutines. Operations test that flag on entry, and an I/O error goes
 * through a cancellation check before it is treated as a link failure.
 */
#include "wirebench/comm/udp.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/core/settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace wb::comm {

struct UdpComm::Socket {
    explicit Socket(udp::socket s) : socket(std::move(s)) {}
    AsyncMutex mutex;  // held for the whole of a read or a write
    udp::socket socket;
};

// Unlike the connected link's state, this one carries no mutex, so a receive waiting for a
// datagram does not hold back a send.
struct UdpDatagram::Socket {
    explicit Socket(udp::socket s) : socket(std::move(s)) {}
    udp::socket socket;
};

namespace {

// Completion yields the error code and result as a tuple instead of throwing, which lets each
// operation check for cancellation before it decides what the error means.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);


// Receives ask the system for the datagram's real length (MSG_TRUNC), so a datagram that did not
// fit the buffer is noticed instead of being cut silently.
constexpr asio::socket_base::message_flags kReportFullLength = MSG_TRUNC;

error_code oversized_datagram() { return error_code(EMSGSIZE, boost::system::system_category()); }

// Makes the socket both modes start from. Each step runs only if the previous one succeeded, so
// the message returned belongs to the first failure.
std::expected<udp::socket, std::string> open_bound_socket(const Executor& ex) {
    udp::socket socket(ex);
    error_code ec;
    socket.open(udp::v4(), ec);
    // Port 0 lets the system pick a free port. Binding now rather than at the first send gives the
    // socket a local port that can be reported straight away.
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    // Needed by receive_now: on a blocking socket its synchronous receive would hold up the
    // executor's thread until a datagram came.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return std::unexpected(ec.message());
    return socket;
}

struct Resolved {
    std::vector<udp::endpoint> addresses;
    std::string error;  // the resolver's message when it failed
};

// Runs on a blocking worker: the system resolver, addresses in its order.
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    // Passing the port as the service makes the resolver write it into every returned address, so
    // the endpoints copied below need no port of their own.
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    Resolved out;
    if (rc != 0) {
        // EAI_SYSTEM means the real cause is in errno, which must be read before another call can
        // overwrite it; the other codes have their own resolver text.
        out.error = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return out;
    }
    for (auto* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        udp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        out.addresses.push_back(ep);
    }
    ::freeaddrinfo(list);
    return out;
}

struct ReceiveOutcome {
    error_code ec;
    // The datagram's real length, which can exceed the buffer it was received into. Compare it
    // with the buffer size before using it as a count of valid bytes.
    std::size_t count = 0;
};

// One asynchronous receive. A cancelled receive ends as a cancellation, so a race that abandons
// it never mistakes it for an answer.
Task<ReceiveOutcome> receive_async(udp::socket& socket, std::span<std::uint8_t> buf, udp::endpoint& from) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                      kReportFullLength, kAsTuple);
    if (ec) co_await throw_if_cancelled();
    ReceiveOutcome out;
    out.ec = ec;
    out.count = n;
    co_return out;
}

// A receive that does not wait: nullopt when nothing is there.
std::optional<ReceiveOutcome> receive_now(udp::socket& socket, std::span<std::uint8_t> buf, udp::endpoint& from) {
    ReceiveOutcome out;
    out.count = socket.receive_from(asio::buffer(buf.data(), buf.size()), from, kReportFullLength, out.ec);
    // Only "nothing there yet" becomes nullopt. Other errors are returned inside the outcome, so
    // the caller does not go on waiting on a failed socket.
    if (out.ec == asio::error::would_block || out.ec == asio::error::try_again) return std::nullopt;
    return out;
}

IpEndpoint to_ip_endpoint(const udp::endpoint& ep) {
    IpEndpoint out;
    out.address = ep.address();
    out.port = ep.port();
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factory and connector

const CommUdpFactory& udp_factory() {
    // Built on the first call, with initialisation that is thread-safe, and kept until the process
    // exits, so callers may hold the reference.
    static const CommUdpFactory factory;
    return factory;
}

nlohmann::json CommUdpFactory::default_settings(std::string_view io_type) const {
    int port = io_type == "ADS" ? 48898 : io_type == "Barcode" ? 3001 : 502;
    nlohmann::json out = nlohmann::json::object();
    out["hostname"] = "127.0.0.1";
    out["port"] = port;
    return out;
}

CommResult<CommConnectorPtr> CommUdpFactory::create_connector(const nlohmann::json& settings, CommLogPtr log) const {
    auto host = setting_required_str(settings, "hostname");
    if (!host) return fail(host.error());
    auto port = setting_int(settings, "port");
    if (!port) return fail(CommError::invalid_setting("'port' is required"));
    // Checked while the value is still wide: the cast below would turn 65536 into 0 and 65537 into
    // 1.
    if (*port < 0 || *port > 65535)
        return fail(CommError::invalid_setting(fmt::format("'port' out of range: {}", *port)));
    return std::make_unique<CommUdpConnector>(std::move(*host), static_cast<std::uint16_t>(*port), std::move(log));
}

CommUdpConnector::CommUdpConnector(std::string host, std::uint16_t port, CommLogPtr log)
    : host_(std::move(host)), port_(port), log_(std::move(log)) {}

Task<CommResult<CommPtr>> CommUdpConnector::connect() {
    auto ex = co_await asio::this_coro::executor;
    auto socket = open_bound_socket(ex);
    if (!socket) co_return fail(CommError::connection_failed(socket.error()));

    // A literal address gives one candidate without a resolver call; a name can give several,
    // tried in the resolver's order.
    std::vector<udp::endpoint> peers;
    error_code literal_ec;
    auto literal = asio::ip::make_address(host_, literal_ec);
    if (!literal_ec) {
        peers.emplace_back(literal, port_);
    } else {
        // The job runs on another thread, so it captures its own copies of the host and port
        // rather than the connector.
        std::string host = host_;
        std::uint16_t port = port_;
        std::function<Resolved()> job = [host, port] { return resolve_blocking(host, port); };
        Resolved resolved = co_await run_blocking(std::move(job));
        if (!resolved.error.empty()) co_return fail(CommError::connection_failed(resolved.error));
        peers = std::move(resolved.addresses);
    }
    // This check has to precede the loop: with no peers the loop would leave the error clear, and
    // the socket would pass for connected.
    if (peers.empty()) co_return fail(CommError::connection_failed("could not resolve to any address"));

    // Connecting a UDP socket only fixes its peer; an IPv6 address fails on this IPv4 socket and
    // the next one is tried.
    error_code last;
    for (const auto& peer : peers) {
        socket->connect(peer, last);
        if (!last) break;
    }
    // Still set only when every candidate was refused, since a success clears it and ends the
    // loop. The message is that of the last address tried.
    if (last) co_return fail(CommError::connection_failed(last.message()));

    comm_log(log_, CommLogLevel::Info, fmt::format("UDP connected to: {}:{}", host_, port_));
    auto state = std::make_shared<UdpComm::Socket>(std::move(*socket));
    co_return CommPtr(std::make_unique<UdpComm>(std::move(state), log_));
}

Task<CommResult<DatagramPtr>> CommUdpConnector::open_datagram() {
    auto ex = co_await asio::this_coro::executor;
    auto socket = open_bound_socket(ex);
    if (!socket) co_return fail(CommError::connection_failed(socket.error()));
    error_code ec;
    // Without this option the system refuses sends to a broadcast address such as 255.255.255.255.
    socket->set_option(asio::socket_base::broadcast(true), ec);
    if (ec) co_return fail(CommError::connection_failed(ec.message()));
    comm_log(log_, CommLogLevel::Info, fmt::format("UDP datagram bound for peer {}:{}", host_, port_));
    auto state = std::make_shared<UdpDatagram::Socket>(std::move(*socket));
    co_return DatagramPtr(std::make_unique<UdpDatagram>(std::move(state), log_));
}

// ---------------------------------------------------------------------------------------------
// UdpComm

UdpComm::UdpComm(std::shared_ptr<Socket> socket, CommLogPtr log)
    : socket_(std::move(socket)), open_(std::make_shared<std::atomic<bool>>(true)), log_(std::move(log)) {}

UdpComm::~UdpComm() = default;

Task<CommResult<std::size_t>> UdpComm::read(std::span<std::uint8_t> buf) {
    // These local shares keep the socket and the flag alive while the coroutine is suspended.
    auto socket = socket_;
    auto open = open_;
    if (!open->load()) co_return 0;
    // A read waiting for a datagram keeps this lock, so a write started meanwhile goes out only
    // after that read has ended.
    auto guard = co_await socket->mutex.lock();
    auto [ec, n] = co_await socket->socket.async_receive(asio::buffer(buf.data(), buf.size()), kReportFullLength,
                                                         kAsTuple);
    // The count is the full datagram length: 1500 bytes arriving for a 512-byte buffer gives 1500
    // and becomes an error, while exactly 512 is accepted. On this link the error takes the
    // failure path below.
    if (!ec && n > buf.size()) ec = oversized_datagram();
    if (ec) {
        // A cancelled read leaves here as a cancellation, before link_failure is reached, so
        // abandoning a read does not count as a failure of the link.
        co_await throw_if_cancelled();
        co_return fail(link_failure(log_, *open, ec.message()));
    }
    // Zero here is an empty datagram, the same value a closed link returns; is_connected() tells
    // the two apart.
    co_return n;
}

Task<CommResult<void>> UdpComm::write(std::span<const std::uint8_t> bytes) {
    auto socket = socket_;
    auto open = open_;
    if (!open->load()) co_return fail(link_closed());
    auto guard = co_await socket->mutex.lock();
    auto [ec, n] = co_await socket->socket.async_send(asio::buffer(bytes.data(), bytes.size()), kAsTuple);
    if (ec) {
        co_await throw_if_cancelled();
        co_return fail(link_failure(log_, *open, ec.message()));
    }
    // Nothing sent (an empty buffer goes out as an empty datagram): the link ends here.
    if (n == 0) open->store(false);
    co_return CommResult<void>();
}

// ---------------------------------------------------------------------------------------------
// UdpDatagram

UdpDatagram::UdpDatagram(std::shared_ptr<Socket> socket, CommLogPtr log)
    : socket_(std::move(socket)),
      open_(std::make_shared<std::atomic<bool>>(true)),
      log_(std::move(log)),
      replies_(std::make_unique<ReplyTimer>()) {}

// Defined here because the header only forward-declares ReplyTimer, and destroying its unique_ptr
// needs the complete type.
UdpDatagram::~UdpDatagram() = default;

// Tries a receive without waiting, then waits for what is left of the timeout, then looks once
// more. An empty optional means the time ran out; errors come back as failures. Without a deadline
// it waits until a datagram or an error arrives.
Task<CommResult<std::optional<Received>>> UdpDatagram::recv_from(std::span<std::uint8_t> buf, Duration timeout) {
    auto socket = socket_;
    auto open = open_;
    if (!open->load()) co_return fail(CommError::io("socket closed"));

    // A datagram that is already there wins over a deadline that has passed as well.
    auto deadline = deadline_after(timeout);
    udp::endpoint from;
    auto got = receive_now(socket->socket, buf, from);
    if (!got) {
        if (!deadline) {
            got = co_await receive_async(socket->socket, buf, from);
        } else {
            // The wait is measured from the deadline, not from the original timeout, so time
            // already spent is not granted twice. With nothing left, the wait is skipped.
            auto left = *deadline - std::chrono::steady_clock::now();
            if (left > Duration::zero()) {
                auto op = receive_async(socket->socket, buf, from);
                const auto wait = std::chrono::duration_cast<Duration>(left);
                // The endpoint has a single ReplyTimer, so a receive that finds it in use takes a
                // separate timeout instead.
                if (replies_->busy()) {
                    got = co_await with_timeout(std::move(op), wait);  // receives that overlap
                } else {
                    got = co_await replies_->run(std::move(op), wait);
                }
            }
            // Catches a datagram that arrived just as the wait ended, or while no time was left to
            // wait.
            if (!got) got = receive_now(socket->socket, buf, from);
            if (!got) co_return std::optional<Received>();
        }
    }

    // Checked before the length, because the count means nothing when the receive failed.
    if (got->ec) co_return fail(link_failure(log_, *open, got->ec.message()));
    if (got->count > buf.size()) {
        // One stray datagram is the sender's fault, not the endpoint's: it is dropped and
        // reported, and the endpoint stays open.
        std::string text = oversized_datagram().message();
        comm_log(log_, CommLogLevel::Error, text);
        co_return fail(CommError::io(text));
    }
    Received received;
    received.count = got->count;
    received.from = to_ip_endpoint(from);
    co_return std::optional<Received>(std::move(received));
}

Task<CommResult<void>> UdpDatagram::send_to(std::span<const std::uint8_t> bytes, const Endpoint& to) {
    auto socket = socket_;
    auto open = open_;
    if (!open->load()) co_return fail(CommError::io("socket closed"));
    // A destination of another kind is refused before anything is sent, and the endpoint stays
    // open.
    const auto* ip = std::get_if<IpEndpoint>(&to);
    if (!ip) co_return fail(CommError::other("UDP datagram requires an IP endpoint"));
    udp::endpoint destination(ip->address, ip->port);
    auto [ec, n] = co_await socket->socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), destination,
                                                         kAsTuple);
    (void)n;
    if (ec) {
        co_await throw_if_cancelled();
        co_return fail(link_failure(log_, *open, ec.message()));
    }
    co_return CommResult<void>();
}

Endpoint UdpDatagram::local_endpoint() const {
    error_code ec;
    auto ep = socket_->socket.local_endpoint(ec);
    if (ec) return IpEndpoint{asio::ip::address_v4::any(), 0};
    return to_ip_endpoint(ep);
}

}  // namespace wb::comm
