#pragma once
// The share's listener and peer connections (inside the library only).

#include "wirebench/core/async.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/share/gate.hpp"
#include "wirebench/host/server_bounds.hpp"
#include "wirebench/host/share/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace wb::host::share {

// What every peer of one server shares with the server.
struct ShareContext {
    HostPtr host;
    LanShareConfig config;  // as the server was started, key and PIN included
    ShareAssetResolver resolver;
    std::shared_ptr<std::atomic<std::uint32_t>> viewers;
    std::shared_ptr<HelloGate> gate;
    std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain TCP
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_events;  // events some peer did not get
};

class PeerSet;

// The accept loop with the event fan-out: runs until stop_signal is woken (or stop_flag is set),
// then ends every peer and waits for them.
Task<void> share_accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener, std::shared_ptr<const ShareContext> ctx,
                             std::shared_ptr<Notify> stop_signal, std::shared_ptr<std::atomic<bool>> stop_flag);

// The frame of one host event: {"event": name, "payload": payload}; empty when the payload
// cannot be written.
std::string event_frame(const HostEvent& event);

}  // namespace wb::host::share
