#include "session/simulator_clients.hpp"

#include "session/slot_link.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/host/accept_loop.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace wb::host {

std::uint64_t leave_client(std::atomic<std::uint64_t>& clients) {
    std::uint64_t old = clients.load();
    while (old > 0 && !clients.compare_exchange_weak(old, old - 1)) {
    }
    return old;
}

std::string listening_text(std::uint16_t port) { return fmt::format("Listening on :{} (0 clients)", port); }
std::string clients_text(std::uint64_t n, std::uint16_t port) {
    return fmt::format("{} client(s) connected on :{}", n, port);
}

namespace {

// How the host keeps a simulator's clients: what the simulator declares, lowered by the host's
// test limits.
ClientRules kept_clients(const DeviceServer& server, const ServerLimits& limits) {
    ClientRules kept = server.client_rules();
    if (limits.simulator_clients) kept.max_clients = std::min(kept.max_clients, *limits.simulator_clients);
    if (kept.idle && limits.simulator_idle) kept.idle = std::min<Duration>(*kept.idle, *limits.simulator_idle);
    return kept;
}

// One client's service. A client evicted for a newcomer (silent since it connected) leaves the
// count as one that hung up; one cancelled by the server's stop leaves it to the stop. The slot
// is given back after the count, so a newcomer is never counted beside the client it follows.
Task<void> serve_client(DeviceServerPtr server, CommPtr link, RequestLogPtr request_log, HostPtr host,
                        std::uint16_t port, std::shared_ptr<ConnectionSlots::Slot> slot,
                        std::shared_ptr<std::atomic<bool>> evicted) {
    bool cut = false;
    try {
        // The count as it is now: clients starting at once announce themselves in any order.
        co_await host->set_connection_status(LinkState::Connected, clients_text(request_log->clients.load(), port));
        // The client's strand, made for it by the client set, is the one its service is cancelled on.
        Executor strand = co_await boost::asio::this_coro::executor;
        co_await server->serve_on(std::move(strand), std::move(link), false);
    } catch (...) {
        if (!evicted->load()) throw;
        cut = true;
    }
    if (cut) co_await boost::asio::this_coro::reset_cancellation_state();
    const std::uint64_t old = leave_client(request_log->clients);
    if (old > 1) {
        co_await host->set_connection_status(LinkState::Connected, clients_text(old - 1, port));
    } else {
        co_await host->set_connection_status(LinkState::Idle, listening_text(port));
    }
    slot.reset();
}

}  // namespace

Task<void> serve_simulator_clients(Executor ex, std::shared_ptr<Notify> stop, std::shared_ptr<CommListener> listener,
                       RequestLogPtr request_log, HostPtr host, DeviceServerPtr server,
                       std::shared_ptr<ConnectionSet> clients, std::uint16_t port) {
    const ClientRules kept = kept_clients(*server, host->limits);
    auto slots = ConnectionSlots::create({kept.max_clients, host->limits.silent_grace, host->limits.idle_grace});
    std::function<Task<std::variant<CommPtr, AcceptStep>>()> accept =
        [listener, host]() -> Task<std::variant<CommPtr, AcceptStep>> {
        auto accepted = co_await listener->accept();
        if (accepted) co_return std::move(*accepted);
        co_await host->set_connection_status(LinkState::Error, to_string(accepted.error()));
        co_return AcceptStep::Failed;
    };
    std::function<void(CommPtr, std::unique_ptr<ConnectionSlots::Slot>)> start =
        [ex, kept, request_log, host, server, clients, port](CommPtr accepted,
                                                             std::unique_ptr<ConnectionSlots::Slot> taken) {
            std::shared_ptr<ConnectionSlots::Slot> slot = std::move(taken);
            // A client that sends nothing for the simulator's idle time is dropped, so quiet
            // clients cannot keep their places (and descriptors) for ever; a simulator whose
            // protocol keeps quiet clients declares none.
            if (kept.idle) accepted = std::make_unique<DeadlineComm>(std::move(accepted), *kept.idle, false);
            if (kept.listening_clients) {
                slot->busy();
            } else {
                accepted = std::make_unique<SlotLink>(std::move(accepted), slot);
            }
            request_log->clients.fetch_add(1);
            auto evicted = std::make_shared<std::atomic<bool>>(false);
            auto link = std::make_shared<CommPtr>(std::move(accepted));
            std::function<Task<void>()> body = [server, link, request_log, host, port, slot, evicted]() -> Task<void> {
                co_await serve_client(server, std::move(*link), request_log, host, port, slot, evicted);
            };
            const std::uint64_t id = clients->spawn(ex, std::move(body));
            std::function<void()> end = clients->evictor(ex, id);
            slot->set_evictor([evicted, end] {
                evicted->store(true);
                end();
            });
        };
    // A TCP client's silence counts from what the system saw of it, not from our accept.
    std::function<PeerProbe(CommPtr&)> peer = [](CommPtr& link) -> PeerProbe {
        const auto descriptor = tcp_descriptor(*link);
        return descriptor ? tcp_peer_probe(*descriptor) : PeerProbe{};
    };
    co_await run_accept_loop<CommPtr>(std::move(slots), std::move(stop), std::move(accept), std::move(start),
                                      std::move(peer));
}


}  // namespace wb::host
