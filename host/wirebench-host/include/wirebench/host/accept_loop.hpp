#pragma once
// The accept loop every server of the program runs (the page, MCP, the LAN share, simulators):
// it starts a connection only when it has a place for it, so that at the cap a burst of real
// clients waits instead of being turned away; a newcomer that has sent nothing waits outside the
// places for its first bytes, so that silent sockets never keep a real client out; and it pauses
// after a failed accept (AcceptBackoff) instead of spinning.

#include "wirebench/core/async.hpp"
#include "wirebench/host/server_bounds.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace wb::host {

// How long a connection accepted at the cap that has sent nothing waits outside the places for
// its first bytes before it is closed: as long as any server of the program waits for a request.
inline constexpr std::chrono::seconds kFirstBytesWait{60};

// What one accept step brought: a connection (kept by the step for `start`), a failure worth a
// pause before the next try (a peer that reset early, no descriptors left), or the listener's end.
enum class AcceptStep { Connection, Failed, Closed };

// A connection set aside at the cap to wait for its first bytes outside the places.
struct WaitingConnection {
    // Completes true once bytes wait to be read, false when the connection failed.
    std::function<Task<bool>()> first_bytes;
    // Starts serving it in `slot`, as AcceptSteps::start does.
    std::function<void(std::unique_ptr<ConnectionSlots::Slot>)> start;
};

struct AcceptSteps {
    // Waits for the next connection.
    std::function<Task<AcceptStep>()> accept;
    // What the system tells of the connection the last accept kept (see ConnectionSlots::take);
    // null: nothing.
    std::function<PeerProbe()> peer;
    // Whether the kept connection may wait outside the places (descriptors to spare), and setting
    // it aside to do so; null: connections of this server never wait outside.
    std::function<bool()> may_wait_outside;
    std::function<WaitingConnection()> set_aside;
    // Starts serving the connection the last accept kept, in `slot` (spawns it, never waits). The
    // connection sets the slot's evictor, marks it busy while it serves the peer and idle once it
    // answered (ConnectionSlots::Slot).
    std::function<void(std::unique_ptr<ConnectionSlots::Slot>)> start;
};

// Accepts connections and starts each in a place of `slots` (a free one, or one given up by a
// connection silent or idle past its time); one that has sent nothing waits outside at the cap
// when it may (kFirstBytesWait at most) and takes a place once its first bytes are in. When a
// newcomer can have no place yet the loop accepts nothing (the listen backlog holds the rest)
// until a slot ends or changes or one's time runs out. Ends when the accept step answers Closed or
// `stop` (may be null) is notified, closing the connections still outside; runs on the awaiting
// coroutine's executor, which must be a strand (or a one-thread context). What it started goes
// on: the server ends its connections itself.
Task<void> run_accept_loop(std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<Notify> stop, AcceptSteps steps);

// A socket of Asio's (a TCP socket): the loop asks the system about it by its descriptor
// (tcp_peer_probe) and lets it wait outside the places for its first bytes.
template <class Conn>
concept WaitableSocket = requires(Conn& c) {
    { c.native_handle() } -> std::convertible_to<int>;
    c.async_wait(Conn::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
};

// The same with a step that answers the connection itself (a socket, a link) or why none came
// (Failed or Closed). `peer` tells what the system knows of a connection; a socket is asked by its
// descriptor without it.
template <class Conn>
Task<void> run_accept_loop(std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<Notify> stop,
                           std::function<Task<std::variant<Conn, AcceptStep>>()> accept,
                           std::function<void(Conn, std::unique_ptr<ConnectionSlots::Slot>)> start,
                           std::function<PeerProbe(Conn&)> peer = {}) {
    auto kept = std::make_shared<std::optional<Conn>>();
    AcceptSteps steps;
    steps.accept = [accept = std::move(accept), kept]() -> Task<AcceptStep> {
        std::variant<Conn, AcceptStep> got = co_await accept();
        if (auto* step = std::get_if<AcceptStep>(&got)) co_return *step;
        kept->emplace(std::move(std::get<Conn>(got)));
        co_return AcceptStep::Connection;
    };
    if (peer) steps.peer = [kept, peer = std::move(peer)] { return peer(**kept); };
    if constexpr (WaitableSocket<Conn>) {
        if (!steps.peer) steps.peer = [kept] { return tcp_peer_probe((*kept)->native_handle()); };
        steps.may_wait_outside = [kept] { return descriptors_to_spare((*kept)->native_handle()); };
        steps.set_aside = [kept, start] {
            auto conn = std::make_shared<Conn>(std::move(**kept));
            kept->reset();
            WaitingConnection waiting;
            waiting.first_bytes = [conn]() -> Task<bool> {
                auto [ec] = co_await conn->async_wait(Conn::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
                co_return !ec;
            };
            waiting.start = [conn, start](std::unique_ptr<ConnectionSlots::Slot> slot) {
                start(std::move(*conn), std::move(slot));
            };
            return waiting;
        };
    }
    steps.start = [start = std::move(start), kept](std::unique_ptr<ConnectionSlots::Slot> slot) {
        Conn conn = std::move(**kept);
        kept->reset();
        start(std::move(conn), std::move(slot));
    };
    co_await run_accept_loop(std::move(slots), std::move(stop), std::move(steps));
}

// The accept step of a TCP server over an Asio acceptor (a template, so that this header needs
// none of Asio's socket headers): the next socket; Closed once the listener is closed, Failed for
// any other failure.
template <class Acceptor>
auto tcp_accept_step(std::shared_ptr<Acceptor> listener) {
    using Socket = typename Acceptor::protocol_type::socket;
    return std::function<Task<std::variant<Socket, AcceptStep>>()>(
        [listener]() -> Task<std::variant<Socket, AcceptStep>> {
            auto [ec, socket] = co_await listener->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (!ec) co_return std::move(socket);
            if (ec == boost::asio::error::operation_aborted || !listener->is_open()) co_return AcceptStep::Closed;
            co_return AcceptStep::Failed;
        });
}

}  // namespace wb::host
