#pragma once
// The MCP server's settings and lifecycle: the stored McpConfig, starting, stopping and
// restarting the one server of a Host, its status, its endpoint URL and the start-up autostart.
//
// Safety: the server binds 127.0.0.1 unless bindAll is set. Bound to all interfaces it demands
// "Authorization: Bearer <token>" on every request; the token is made on first use (32 random
// bytes as URL-safe base64 without padding) and kept in the runtime store's application scope,
// whose file is 0600. Requests naming a foreign Origin, or (on loopback) a Host other than
// 127.0.0.1, localhost or [::1] with the bound port, are refused.

#include "wirebench/core/async.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/host/records/results.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wb::host {
class Host;
class RuntimeStore;
using HostPtr = std::shared_ptr<Host>;
}  // namespace wb::host

namespace wb::host::mcp {

inline constexpr std::uint16_t kDefaultMcpPort = 3900;
inline constexpr std::string_view kMcpConfigKey = "mcp";       // under kAppScope
inline constexpr std::string_view kMcpTokenKey = "mcpToken";   // under kAppScope

// The MCP settings. Read: "enabled" and "port" required, "bindAll" optional (false); other
// members ignored; a null, a wrong type (3900.0 included) or a port above 65535 is unreadable.
struct McpConfig {
    bool enabled = false;
    std::uint16_t port = kDefaultMcpPort;
    bool bind_all = false;  // JSON "bindAll"
    friend bool operator==(const McpConfig&, const McpConfig&) = default;
};

const json::Record& json_record(json::Tag<McpConfig>);

// The stored settings, read from a JSON value; the reader's message when it is not an McpConfig.
std::expected<McpConfig, std::string> mcp_config_from_value(const nlohmann::json& value);
// {"enabled", "port", "bindAll"}.
nlohmann::json mcp_config_to_value(const McpConfig& config);

// The stored settings, or the defaults {false, 3900, false} when nothing readable is stored (or
// the host has no runtime store).
McpConfig load_mcp_config(const Host& host);
McpConfig load_mcp_config(const RuntimeStore& store);

// "http://{}:{}/mcp" with 0.0.0.0 for bindAll, else 127.0.0.1.
std::string mcp_endpoint_url(std::uint16_t port, bool bind_all);

// The running server, held in the Host's MCP-server slot.
struct McpServer {
    std::shared_ptr<Notify> stop_signal;  // woken once to end the accept loop
    TaskHandle task;                      // the accept loop; ends after closing its connections
    std::shared_ptr<std::atomic<std::int32_t>> clients;  // POST /mcp requests in flight
    std::uint16_t port = 0;               // the port actually bound
    bool bind_all = false;

    // Ends the accept loop and waits until it and every connection it accepted have ended.
    Task<void> stop();
};

// Stores the settings under "__app__"/"mcp", then start_mcp_server. The store's error text when
// it cannot be written (the server is then left as it was).
Task<std::expected<void, std::string>> set_mcp_config(HostPtr host, McpConfig config);

// Stops the running server (ending every connection it accepted), then starts one when the
// settings are enabled. Serialised: the slot's lock is held over stop, bind and store, so
// overlapping calls never leave a server running outside the slot. A failed bind gives
// "could not bind MCP server on {}:{}: {}" and leaves no server. Bound to all interfaces, the
// bearer token is made (and stored) first; a store failure is the error then.
Task<std::expected<void, std::string>> start_mcp_server(HostPtr host, McpConfig config);

// Stops the running server, if any, and waits until it and its connections have ended.
Task<void> stop_mcp_server(HostPtr host);

// running/port/address/clients of the server in the slot, else of the stored settings.
Task<McpStatus> mcp_status(HostPtr host);

// The bearer token the server demands when bound beyond loopback; made and stored on first use.
// Meant for the local window only, never for a shared-session peer.
std::expected<std::string, std::string> mcp_bearer_token(Host& host);

// The status as the local window shows it: the McpStatus members plus "token", the bearer token
// when the endpoint is (or is set to be) bound to all interfaces, else null. Never send this form
// to a shared-session peer; they get serialize(McpStatus).
Task<nlohmann::json> mcp_status_for_local_window(HostPtr host);

// At program start: when the stored settings are enabled, starts the server in a task of its own
// and returns at once; a failure writes "[wirebench] MCP server autostart failed: {}" to stderr.
void spawn_mcp_autostart(HostPtr host, McpConfig config);

}  // namespace wb::host::mcp
