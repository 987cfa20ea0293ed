/*
 * Turns JSON settings into outgoing TCP links. The factory checks the settings and builds a
 * connector without touching the network; each connect() then resolves the host and connects under
 * the time limit, and wraps the socket in a TcpComm. The connector's fields stay as they were, so
 * one connector can open link after link.
 */
#include "wirebench/comm/tcp.hpp"

#include "tcp_comm.hpp"

#include "wirebench/comm/tcp_socket.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>


namespace wb {

namespace asio = boost::asio;
using tcp_detail::tcp;

namespace {

// "connectTimeoutMs": absent or not an integer gives the default, 0 or below no limit.
std::optional<std::uint64_t> connect_timeout_setting(const nlohmann::json& settings) {
    if (settings.is_object()) {
        auto it = settings.find("connectTimeoutMs");
        // The unsigned test comes first because is_number_integer is true for unsigned values too,
        // and one above the signed 64-bit maximum would turn negative in the signed read below.
        if (it != settings.end() && it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            return u > 0 ? std::optional<std::uint64_t>(u) : std::nullopt;
        }
        if (it != settings.end() && it->is_number_integer()) {
            auto i = it->get<std::int64_t>();
            return i > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(i)) : std::nullopt;
        }
    }
    // Text or a fraction such as 2500.0 also lands here: a badly typed timeout is no error, unlike
    // a bad port.
    return static_cast<std::uint64_t>(kDefaultConnectTimeoutMs);
}

// A timeout so long that the deadline could not be represented is never reached.
std::optional<Duration> representable(std::optional<std::uint64_t> ms) {
    if (!ms) return std::nullopt;
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Milliseconds left before now + timeout would overflow the clock's range. Comparing in
    // milliseconds avoids that overflow, and a value below room also fits the signed cast.
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max() - now).count();
    if (*ms >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
}

// The attempt raced against the connect timeout; one that completes together with the deadline
// wins. An abandoned attempt closes its socket.
Task<CommResult<tcp::socket>> attempt_within(const std::string& host, std::uint16_t port,
                                             std::optional<std::uint64_t> timeout_ms) {
    auto limit = representable(timeout_ms);
    if (!limit) co_return co_await tcp_socket::connect(host, port);
    // Two layers: an empty outer result means the deadline passed, while a failed connect comes
    // back inside it and is passed on unchanged.
    auto got = co_await with_timeout(tcp_socket::connect(host, port), *limit);
    if (got) co_return std::move(*got);
    // The dereference holds because a limit exists only when timeout_ms has a value.
    auto secs = static_cast<double>(*timeout_ms) / 1000.0;  // shortest form: 5, 1.5, 0.25
    co_return fail(CommError::connection_failed(fmt::format("{}:{} did not answer within {} s", host, port, secs)));
}

}  // namespace

nlohmann::json CommTcpClientFactory::default_settings(std::string_view io_type) const {
    int port = 502;
    // The match is exact, case included: "siemens s7" keeps 502.
    if (io_type == "Siemens S7" || io_type == "Siemens S7 Plus") port = 102;
    else if (io_type == "ADS") port = 48898;
    else if (io_type == "Barcode") port = 3001;
    nlohmann::json out = nlohmann::json::object();
    out["hostname"] = "127.0.0.1";
    out["port"] = port;
    return out;
}

CommResult<CommConnectorPtr> CommTcpClientFactory::create_connector(const nlohmann::json& settings,
                                                                    CommLogPtr log) const {
    // The host is checked first, so settings with both values wrong report only the hostname.
    auto host = setting_required_str(settings, "hostname");
    if (!host) return fail(std::move(host.error()));
    auto port = tcp_socket::port_setting(settings);
    if (!port) return fail(std::move(port.error()));
    return std::make_unique<CommTcpClientConnector>(std::move(*host), *port, connect_timeout_setting(settings),
                                                    std::move(log));
}

const CommTcpClientFactory& tcp_client_factory() {
    static const CommTcpClientFactory factory;
    return factory;
}

CommTcpClientConnector::CommTcpClientConnector(std::string host, std::uint16_t port,
                                               std::optional<std::uint64_t> connect_timeout_ms, CommLogPtr log)
    : host_(std::move(host)), port_(port), timeout_ms_(connect_timeout_ms), log_(std::move(log)) {}

Task<CommResult<CommPtr>> CommTcpClientConnector::connect() {
    auto socket = co_await attempt_within(host_, port_, timeout_ms_);
    if (!socket) co_return fail(std::move(socket.error()));
    comm_log(log_, CommLogLevel::Info, fmt::format("TCP Client connected to: {}:{}", host_, port_));
    // The log is copied, not moved, so the connector still has it for its next connect().
    co_return std::make_unique<tcp_detail::TcpComm>(std::move(*socket), log_);
}

}  // namespace wb
