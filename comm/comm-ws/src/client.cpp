/*
 * Turns transport settings into a connector and, on each connect, the endpoint into an open
 * WebSocket link. The factory checks only that an endpoint is present; connect parses it, checks
 * the subprotocol and picks a path by scheme. The wss path goes through TCP, TLS and pin saving
 * before the opening handshake, the other through TCP alone. The socket is moved from step to step
 * into the finished link, so a step that fails returns its error and drops the connection with it.
 */
#include "wirebench/comm/ws.hpp"

#include "endpoint.hpp"
#include "inner.hpp"
#include "raw_stream.hpp"

#include "wirebench/comm/tcp_socket.hpp"
#include "wirebench/core/ascii.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/stream.hpp"
#include "wirebench/tls/verifier.hpp"

#include <fmt/format.h>

namespace wb {

namespace {

constexpr std::string_view kUnsupportedScheme = "URL error: URL scheme not supported";

std::string tls_text(const tls::TlsLinkError& e) { return "TLS: " + tls::tls_link_error_text(e); }

ws_detail::ClientRequest request_for(const ws_detail::WsTarget& target, const std::optional<std::string>& subprotocol) {
    ws_detail::ClientRequest req;
    req.host = target.authority;
    req.target = target.target;
    req.subprotocol = subprotocol;
    return req;
}

// "wss": TCP, TLS, new pins saved, then the opening handshake.
Task<CommResult<CommPtr>> connect_secure(ws_detail::WsTarget target, std::string endpoint,
                                         std::optional<std::string> subprotocol, nlohmann::json settings,
                                         CommLogPtr log) {
    if (target.host.empty()) co_return fail(CommError::invalid_setting(fmt::format("no host in {}", endpoint)));
    const std::uint16_t port = target.port.value_or(443);
    std::string host = target.host;
    // Evaluated before the TCP connect, so unusable TLS settings fail without opening a
    // connection. The lambda borrows this coroutine's own parameters and locals, which live on
    // across the await.
    auto tls_settings = co_await run_blocking([&] { return tls::client_tls_from_settings(settings, host, port); });
    if (!tls_settings) co_return fail(CommError::connection_failed(tls_text(tls_settings.error())));

    auto socket = co_await tcp_socket::connect(host, port);
    if (!socket) co_return fail(CommError::connection_failed(fmt::format("{}:{}: {}", host, port, socket.error().text)));
    tcp_socket::send_without_delay(*socket);

    auto stream = co_await tls::TlsStream::connect(std::move(*socket), tls_settings->config, tls_settings->server_name);
    if (!stream) co_return fail(CommError::connection_failed(tls_text(stream.error())));
    // Only a handshake that went through may add the peer to the trust store.
    auto saved = tls::save_new_pins(tls_settings->pin_save);
    // A pin that cannot be saved fails the whole connect, although the TLS handshake succeeded.
    if (!saved) co_return fail(CommError::connection_failed(tls_text(saved.error())));

    auto request = request_for(target, subprotocol);
    auto link = co_await ws_detail::client_handshake(ws_detail::make_tls_stream(std::move(*stream)),
                                                     std::move(request), std::move(log));
    if (!link) co_return fail(CommError::connection_failed(std::move(link.error())));
    co_return std::move(*link);
}

// "ws": TCP, then the opening handshake.
Task<CommResult<CommPtr>> connect_plain(ws_detail::WsTarget target, std::optional<std::string> subprotocol,
                                        CommLogPtr log) {
    // Only "ws" is spoken in the clear: another scheme fails before anything is opened.
    if (target.scheme != "ws") co_return fail(CommError::connection_failed(std::string(kUnsupportedScheme)));
    const std::uint16_t port = target.port.value_or(80);
    auto socket = co_await tcp_socket::connect(target.host, port);
    if (!socket) co_return fail(CommError::connection_failed("IO error: " + socket.error().text));
    tcp_socket::send_without_delay(*socket);

    auto request = request_for(target, subprotocol);
    auto link = co_await ws_detail::client_handshake(ws_detail::make_tcp_stream(std::move(*socket)),
                                                     std::move(request), std::move(log));
    if (!link) co_return fail(CommError::connection_failed(std::move(link.error())));
    co_return std::move(*link);
}

}  // namespace

nlohmann::json CommWsClientFactory::default_settings(std::string_view io_type) const {
    nlohmann::json out = nlohmann::json::object();
    out["endpoint"] = "ws://127.0.0.1:502";
    if (iequals_ascii(io_type, "mqtt")) out["subprotocol"] = "mqtt";
    return out;
}

CommResult<CommConnectorPtr> CommWsClientFactory::create_connector(const nlohmann::json& settings,
                                                                   CommLogPtr log) const {
    auto endpoint = setting_required_str(settings, "endpoint");
    if (!endpoint) {
        // A by-value parameter may outlive the return, so the reset lets go of the log before the
        // error is handed back.
        log.reset();
        return fail(std::move(endpoint.error()));
    }
    std::optional<std::string> subprotocol;
    if (auto raw = setting_str(settings, "subprotocol")) {
        auto trimmed = trim_unicode_space(*raw);
        // " mqtt " becomes "mqtt"; a value of spaces alone leaves no subprotocol, and the
        // handshake then sends no Sec-WebSocket-Protocol header.
        if (!trimmed.empty()) subprotocol = std::move(trimmed);
    }
    // The settings are copied whole because each wss connect evaluates the TLS keys again.
    return std::make_unique<CommWsClientConnector>(std::move(*endpoint), std::move(subprotocol), std::move(log),
                                                   settings);
}

const CommWsClientFactory& ws_client_factory() {
    static const CommWsClientFactory factory;
    return factory;
}

CommWsClientConnector::CommWsClientConnector(std::string endpoint, std::optional<std::string> subprotocol,
                                             CommLogPtr log, nlohmann::json settings)
    : endpoint_(std::move(endpoint)),
      subprotocol_(std::move(subprotocol)),
      log_(std::move(log)),
      settings_(std::move(settings)) {}

// The helpers get copies of the members, so the connector can connect again later. This task still
// reads the members after its awaits, so the connector must outlive it.
Task<CommResult<CommPtr>> CommWsClientConnector::connect() {
    auto target = ws_detail::parse_endpoint(endpoint_);
    if (!target) co_return fail(CommError::invalid_setting(fmt::format("{}: {}", endpoint_, target.error())));
    // The subprotocol goes into a request header as it stands, so it is checked before anything is
    // opened.
    if (subprotocol_ && !ws_detail::is_header_value(*subprotocol_))
        co_return fail(CommError::invalid_setting(fmt::format("subprotocol \"{}\" is not a header value", *subprotocol_)));

    CommResult<CommPtr> link;
    if (target->scheme == "wss") {
        link = co_await connect_secure(std::move(*target), endpoint_, subprotocol_, settings_, log_);
    } else {
        link = co_await connect_plain(std::move(*target), subprotocol_, log_);
    }
    if (!link) co_return link;
    comm_log(log_, CommLogLevel::Info, fmt::format("WebSocket connected to: {}", endpoint_));
    co_return link;
}

}  // namespace wb
