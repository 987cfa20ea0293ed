// The MCP server's lifecycle: settings, start and stop, status, bearer token and autostart.

#include "wirebench/host/mcp/server.hpp"

#include "accept_support.hpp"
#include "mcp/http.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/core/random.hpp"
#include "wirebench/host/host.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace wb::host::mcp {

// Runs the MCP endpoint's server from its stored settings. set_mcp_config and spawn_mcp_autostart
// both go through start_mcp_server, which gives the host's mcp_service slot a function that binds
// the port and spawns the accept loop as the server's task. The loop hands accepted sockets to
// serve_mcp_connection and, when accepting is over, closes the listener and ends the connections.
// The client counter is shared between the server object and its connections, which lets
// mcp_status read it. The bearer token lives in the runtime store and enters the policy only when
// bound to all interfaces.
const json::Record& json_record(json::Tag<McpConfig>) {
    // Settings without "bindAll" still load, but a missing "enabled" or "port" fails the whole
    // read, and load_mcp_config then falls back to the defaults.
    static const json::Record r("McpConfig", {
        json::required<&McpConfig::enabled>("enabled"),
        json::required<&McpConfig::port>("port"),
        json::defaulted<&McpConfig::bind_all>("bindAll"),
    });
    return r;
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::json;

constexpr std::string_view kNoRuntimeStore = "the runtime store is not open";

Task<void> mcp_accept_loop(std::shared_ptr<tcp::acceptor> listener, HostPtr host, std::shared_ptr<Notify> stop_signal,
                           std::shared_ptr<std::atomic<std::int32_t>> clients,
                           std::shared_ptr<const HttpPolicy> policy) {
    auto connections = std::make_shared<ConnectionSet>();
    // A silent client gets nothing from the endpoint but the close at its idle time: it waits
    // outside the places for its first bytes.
    auto slots = ConnectionSlots::create({host->limits.mcp_connections, host->limits.silent_grace, host->limits.idle_grace,
                                          SilentNewcomers::WaitOutside});
    const Executor ex = host->executor();
    std::function<void(tcp::socket, std::unique_ptr<ConnectionSlots::Slot>)> start =
        [host, clients, policy, connections, ex](tcp::socket socket, std::unique_ptr<ConnectionSlots::Slot> slot) {
            ConnectionContext context;
            context.host = host;
            context.clients = clients;
            context.policy = policy;
            // The slot becomes shared because context is copied into the serve function; it is
            // held until the last copy goes.
            context.slot = std::move(slot);
            // std::function demands a copyable callable and a socket can only be moved, so the
            // socket sits behind a shared_ptr. serve moves it out, which is why it may run only
            // once.
            auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
            std::function<Task<void>()> serve = [shared_socket, context]() -> Task<void> {
                co_await serve_mcp_connection(std::move(*shared_socket), context);
            };
            connections->spawn_in(ex, *context.slot, std::move(serve));
        };
    co_await run_accept_loop<tcp::socket>(slots, stop_signal, tcp_accept_step(listener), std::move(start));
    // The listener goes first, so the port is closed while the open connections are still being
    // ended; a failure to close it does not hold that up.
    boost::system::error_code ignored;
    listener->close(ignored);
    // Stopping the server ends what it accepted: a client must not keep a way in after the user
    // switched the endpoint off.
    co_await connections->end_all();
}

std::string new_token() {
    // 32 random bytes encode to at least 43 characters, so a token made here passes the length
    // check of 32 in mcp_bearer_token and is kept from then on.
    std::array<std::uint8_t, 32> bytes{};
    random_bytes(bytes);
    return base64url_encode(bytes);
}

}  // namespace

std::expected<McpConfig, std::string> mcp_config_from_value(const Json& value) {
    auto config = json::from_value<McpConfig>(value);
    if (!config) return std::unexpected(config.error().text());
    return *config;
}

Json mcp_config_to_value(const McpConfig& config) { return json::to_value(config); }

McpConfig load_mcp_config(const Host& host) {
    if (!host.runtime_store) return McpConfig{};
    return load_mcp_config(*host.runtime_store);
}

McpConfig load_mcp_config(const RuntimeStore& store) {
    auto stored = store.get(kAppScope, kMcpConfigKey);
    if (!stored) return McpConfig{};
    return mcp_config_from_value(*stored).value_or(McpConfig{});
}

std::string mcp_endpoint_url(std::uint16_t port, bool bind_all) {
    return fmt::format("http://{}:{}/mcp", bind_all ? "0.0.0.0" : "127.0.0.1", port);
}

std::expected<std::string, std::string> mcp_bearer_token(Host& host) {
    if (!host.runtime_store) return std::unexpected(std::string(kNoRuntimeStore));
    std::string token;
    // Choosing and storing happen inside one update: a stored string of 32 characters or more is
    // kept, anything else is replaced by a new token. The callback copies the choice into token,
    // which is returned only if the update succeeded.
    auto r = host.runtime_store->update(kAppScope, kMcpTokenKey,
                                        [&token](const Json* current) -> std::expected<Json, std::string> {
                                            if (current && current->is_string() && current->get_ref<const std::string&>().size() >= 32) {
                                                token = current->get<std::string>();
                                            } else {
                                                token = new_token();
                                            }
                                            return Json(token);
                                        });
    if (!r) return std::unexpected(r.error());
    return token;
}

Task<void> McpServer::stop() {
    // The signal must come before the join, which waits for the accept loop and so for end_all()
    // on its connections.
    stop_signal->notify_one();
    co_await task.join();
}

namespace {

// Binds the listener and starts the accept loop; the slot's lock is held meanwhile.
Task<ServerSlot<McpServer>::Started> open_mcp_server(HostPtr host, McpConfig config) {
    // Switched off is no error: the result is a null server.
    if (!config.enabled) co_return nullptr;

    auto policy = std::make_shared<HttpPolicy>();
    policy->loopback = !config.bind_all;
    policy->idle = host->limits.mcp_idle;
    policy->request_deadline = host->limits.mcp_request_deadline;
    if (config.bind_all) {
        // The token is fetched before any socket opens, so without one nothing listens on all
        // interfaces.
        auto token = mcp_bearer_token(*host);
        if (!token) co_return std::unexpected(token.error());
        policy->token = std::move(*token);
    }
    const char* host_text = config.bind_all ? "0.0.0.0" : "127.0.0.1";
    auto listener = std::make_shared<tcp::acceptor>(host->executor());
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4(host_text), config.port);
    listener->open(endpoint.protocol(), ec);
    // Each step runs only if the one before it succeeded, so ec keeps the first failure for the
    // message below. The option has to be set before bind to have an effect on it.
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(endpoint, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(fmt::format("could not bind MCP server on {}:{}: {}", host_text, config.port, ec.message()));
    // Read back from the socket because a configured port of 0 lets the system choose one.
    policy->port = listener->local_endpoint(ec).port();

    auto server = std::make_shared<McpServer>();
    server->stop_signal = std::make_shared<Notify>();
    server->clients = std::make_shared<std::atomic<std::int32_t>>(0);
    server->port = policy->port;
    server->bind_all = config.bind_all;
    std::function<Task<void>()> loop = [listener, host, stop = server->stop_signal, clients = server->clients,
                                        p = std::shared_ptr<const HttpPolicy>(policy)]() -> Task<void> {
        co_await mcp_accept_loop(listener, host, stop, clients, p);
    };
    server->task = TaskHandle::spawn(host->executor(), std::move(loop));
    co_return server;
}


}  // namespace

Task<std::expected<void, std::string>> start_mcp_server(HostPtr host, McpConfig config) {
    std::function<Task<ServerSlot<McpServer>::Started>()> start = [host, config] { return open_mcp_server(host, config); };
    co_return co_await host->mcp_service.replace(std::move(start));
}

Task<void> stop_mcp_server(HostPtr host) { co_await host->mcp_service.stop(); }

Task<std::expected<void, std::string>> set_mcp_config(HostPtr host, McpConfig config) {
    if (!host->runtime_store) co_return std::unexpected(std::string(kNoRuntimeStore));
    // Stored before the restart: if storing fails the server is not touched, and if the start
    // fails the new settings stay stored.
    auto stored = host->runtime_store->set(kAppScope, kMcpConfigKey, mcp_config_to_value(config));
    if (!stored) co_return std::unexpected(to_string(stored.error()));
    co_return co_await start_mcp_server(std::move(host), config);
}

Task<McpStatus> mcp_status(HostPtr host) {
    McpStatus status;
    if (const auto server = co_await host->mcp_service.running()) {
        status.running = true;
        status.port = server->port;
        status.address = mcp_endpoint_url(server->port, server->bind_all);
        // Clamped at 0 so that a counter below zero cannot turn into a huge unsigned number.
        status.clients = static_cast<std::uint32_t>(std::max(0, server->clients->load()));
        co_return status;
    }
    const McpConfig stored = load_mcp_config(*host);
    status.port = stored.port;
    status.address = mcp_endpoint_url(stored.port, stored.bind_all);
    co_return status;
}

Task<Json> mcp_status_for_local_window(HostPtr host) {
    const McpStatus status = co_await mcp_status(host);
    Json out = serialize(status);
    out["token"] = Json();
    // The prefix must match what mcp_endpoint_url writes for bind_all; if the two drift apart, the
    // token stays null here.
    const bool bind_all = status.address.starts_with("http://0.0.0.0:");
    if (bind_all) {
        if (auto token = mcp_bearer_token(*host)) out["token"] = *token;
    }
    co_return out;
}

void spawn_mcp_autostart(HostPtr host, McpConfig config) {
    if (!config.enabled) return;
    std::function<Task<void>()> task = [host, config]() -> Task<void> {
        // The caller of the autostart does not wait for it, so a failure is reported on stderr
        // alone.
        auto started = co_await start_mcp_server(host, config);
        if (!started) std::fprintf(stderr, "[wirebench] MCP server autostart failed: %s\n", started.error().c_str());
    };
    TaskHandle::spawn(host->executor(), std::move(task));
}

}  // namespace wb::host::mcp
