#pragma once
// How a simulator takes and serves its clients: the accept loop of its listener, with the
// simulator's own cap and idle rule, and the status texts that count its clients.

#include "accept_support.hpp"
#include "wirebench/host/host.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace wb::host {

// Decrements a client counter without going below zero; the value before.
std::uint64_t leave_client(std::atomic<std::uint64_t>& clients);

std::string listening_text(std::uint16_t port);
std::string clients_text(std::uint64_t n, std::uint16_t port);

// Accepts the simulator's clients from `listener` on `ex` (the serving thread) until `stop`, each
// served by `server` as a task of `clients`; the status counts them on `port`.
Task<void> serve_simulator_clients(Executor ex, std::shared_ptr<Notify> stop, std::shared_ptr<CommListener> listener,
                                   RequestLogPtr request_log, HostPtr host, DeviceServerPtr server,
                                   std::shared_ptr<ConnectionSet> clients, std::uint16_t port);

}  // namespace wb::host
