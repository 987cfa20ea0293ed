#pragma once
// The accept loop every server of the program runs (the page, MCP, the LAN share, simulators):
// it takes a connection only when it has a place for it, so that at the cap a burst of real
// clients waits in the listen backlog instead of being turned away, and it pauses after a failed
// accept (AcceptBackoff) instead of spinning.

#include "wirebench/core/async.hpp"
#include "wirebench/host/server_bounds.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace wb::host {

// What one accept step brought: a connection (kept by the step for `start`), a failure worth a
// pause before the next try (a peer that reset early, no descriptors left), or the listener's end.
enum class AcceptStep { Connection, Failed, Closed };

struct AcceptSteps {
    // Waits for the next connection.
    std::function<Task<AcceptStep>()> accept;
    // Starts serving the connection the last accept kept, in `slot` (spawns it, never waits). The
    // connection sets the slot's evictor, and marks it busy once the peer showed it is a client.
    std::function<void(std::unique_ptr<ConnectionSlots::Slot>)> start;
};

// Accepts while `slots` has a place (a free one, or one a silent connection may give up); at the
// cap it accepts nothing until a slot ends, changes, or the longest silent connection passes the
// silent time. Ends when the accept step answers Closed or `stop` (may be null) is notified; runs
// on the awaiting coroutine's executor, which must be a strand (or a one-thread context). What
// it started goes on: the server ends its connections itself.
Task<void> run_accept_loop(std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<Notify> stop, AcceptSteps steps);

// The same with a step that answers the connection itself (a socket, a link) or why none came
// (Failed or Closed).
template <class Conn>
Task<void> run_accept_loop(std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<Notify> stop,
                           std::function<Task<std::variant<Conn, AcceptStep>>()> accept,
                           std::function<void(Conn, std::unique_ptr<ConnectionSlots::Slot>)> start) {
    auto kept = std::make_shared<std::optional<Conn>>();
    AcceptSteps steps;
    steps.accept = [accept = std::move(accept), kept]() -> Task<AcceptStep> {
        std::variant<Conn, AcceptStep> got = co_await accept();
        if (auto* step = std::get_if<AcceptStep>(&got)) co_return *step;
        kept->emplace(std::move(std::get<Conn>(got)));
        co_return AcceptStep::Connection;
    };
    steps.start = [start = std::move(start), kept](std::unique_ptr<ConnectionSlots::Slot> slot) {
        Conn conn = std::move(**kept);
        kept->reset();
        start(std::move(conn), std::move(slot));
    };
    co_await run_accept_loop(std::move(slots), std::move(stop), std::move(steps));
}

// The accept step of a TCP server over an Asio acceptor (a template, so that this header needs
// none of Asio's socket headers): the next socket; Closed once the listener is closed, Failed for
// any other failure. The server's start step hands the socket's descriptor to its slot
// (ConnectionSlots::Slot::watch with tcp_peer_probe).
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
