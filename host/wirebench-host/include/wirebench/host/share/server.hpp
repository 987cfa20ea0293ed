#pragma once
// The LAN share: a WebSocket server on all IPv4 interfaces through which other machines watch the
// running connection and, as operators, drive it; the same port answers plain HTTP with the
// embedded front end. This header holds its settings, its lifecycle in the Host's share slot, its
// status and the addresses it offers.
//
// Safety: the stored settings never hold the key or the PIN and always say "not enabled", so the
// share never starts by itself. A hello is checked by gate.hpp's rules. Every request runs through
// the method router as a remote caller with the share's role and write switch. A WebSocket upgrade
// whose Origin names another site is refused; handshake and hello have 10 s each, a message may
// hold 1 MiB and a peer whose unsent frames pass 8 MiB is dropped.

#include "wirebench/core/async.hpp"
#include "wirebench/core/json/record.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/host/rpc/network_info.hpp"
#include "wirebench/host/rpc/permissions.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {
class Host;
class RuntimeStore;
using HostPtr = std::shared_ptr<Host>;
}  // namespace wb::host

namespace wb::host::share {

class HelloGate;

inline constexpr std::uint16_t kDefaultSharePort = 8322;
inline constexpr std::string_view kShareConfigKey = "share_lan";  // under kAppScope
inline constexpr std::size_t kMaxShareMessage = 1024 * 1024;
inline constexpr std::size_t kMaxPeerBacklog = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kHelloTimeout{10};
inline constexpr std::chrono::seconds kSniffTimeout{5};

// The share's settings. The seven keys of the record are required; "tls" is optional (false).
struct LanShareConfig {
    bool enabled = false;
    std::uint16_t port = kDefaultSharePort;
    std::string key;
    std::string pin;
    ShareRole role = ShareRole::Viewer;
    bool allow_writes = false;  // "allowWrites"
    bool serve_ui = true;       // "serveUi"
    bool tls = false;           // serve over TLS with the machine's server identity
    friend bool operator==(const LanShareConfig&, const LanShareConfig&) = default;
};

const json::Record& json_record(json::Tag<LanShareConfig>);

// The record as stored: enabled false, key and PIN empty, the rest as given.
LanShareConfig persisted_form(LanShareConfig config);

// The stored settings, or the default record when nothing readable is stored.
LanShareConfig load_lan_share_config(const RuntimeStore& store);
LanShareConfig load_lan_share_config(const Host& host);

struct LanShareStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::uint32_t viewers = 0;
    bool locked = false;
    std::vector<std::string> addresses;
    std::optional<std::string> tls_fingerprint;  // "tlsFingerprint": the served certificate's
    friend bool operator==(const LanShareStatus&, const LanShareStatus&) = default;
};

const json::Record& json_record(json::Tag<LanShareStatus>);

// A file for a plain HTTP request.
struct ShareAsset {
    std::vector<std::uint8_t> bytes;
    std::string content_type;
};
// From a request path (query and fragment already cut off, possibly empty) to a file, or none.
using ShareAssetResolver = std::function<std::optional<ShareAsset>(std::string_view path)>;

// The path of the share's own page bridge, answered by the share itself whenever it serves the UI.
inline constexpr std::string_view kShareBridgePath = "/__wirebench/bridge.js";
std::string_view share_bridge_script();

// The running server, held in the Host's share slot. Its counters are shared with the peers.
struct ShareServer {
    std::shared_ptr<Notify> stop_signal;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    TaskHandle task;  // the accept loop; ends after its peers and its event fan-out have ended
    std::shared_ptr<std::atomic<std::uint32_t>> viewers;
    std::shared_ptr<HelloGate> gate;  // failed hellos and the lock
    // Host events some peer did not get (each one also logged on standard error).
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_events;
    std::uint16_t port = 0;           // the port actually bound
    std::optional<std::string> tls_fingerprint;

    // Ends the accept loop and waits until it and every connection it accepted have ended.
    Task<void> stop();
};

// Stores the persisted form under "__app__"/"share_lan" (the store's error text when it cannot be
// written; nothing else changes then), stops the running server and, when enabled, starts a new
// one: "refusing to share on the network without a key" for a blank key, "could not bind the
// share server on port {}: {}" when the port cannot be bound. The whole stop-and-start holds the
// slot, so overlapping calls never leave a server running outside it.
Task<std::expected<void, std::string>> set_lan_share_config(HostPtr host, LanShareConfig config,
                                                            ShareAssetResolver resolver);

// Starts a server with these settings (after stopping the running one), without storing anything.
Task<std::expected<void, std::string>> start_share_server(HostPtr host, LanShareConfig config,
                                                          ShareAssetResolver resolver);

// Ends the accept loop and every peer of the running server and waits for them; no-op when none.
Task<void> stop_share_server(HostPtr host);

// The status; `addresses` from list_share_addresses of the port.
Task<LanShareStatus> lan_share_status(HostPtr host);

// The machine's private IPv4 addresses with the port, best first (rank_share_addresses over
// collect_network_info()).
std::vector<std::string> list_share_addresses(std::uint16_t port);
// The ranking itself: up, non-loopback interfaces; 192.168/16 before 10/8 before 172.16/12,
// adapters named like virtual ones after the others of their range; then by text; no repeats.
std::vector<std::string> rank_share_addresses(const NetworkInfo& info, std::uint16_t port);

}  // namespace wb::host::share
