// Router methods of the running simulator: its figures, its reply switch and its request log.

#include "wirebench/host/host.hpp"
#include "wirebench/host/rpc/router.hpp"

#include <set>

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

// The running simulator's log, or null.
RequestLogPtr running_simulator(Host& host) { return host.current_request_log(); }

Task<RpcResult> server_stats(const RpcContext& ctx, Params) {
    RequestLogPtr log = running_simulator(*ctx.host);
    if (!log) co_return nlohmann::json();
    co_return nlohmann::json{
        {"connectedClients", log->clients.load()},
        {"extReads", log->requests.load()},
        {"repliesEnabled", log->enabled.load()},
    };
}

Task<RpcResult> server_set_replies_enabled(const RpcContext& ctx, Params params) {
    auto enabled = required_param<bool>(params, "enabled");
    if (!enabled) co_return std::unexpected(std::move(enabled.error()));
    if (RequestLogPtr log = running_simulator(*ctx.host)) log->enabled.store(*enabled);
    co_return nlohmann::json();
}

Task<RpcResult> server_request_log(const RpcContext& ctx, Params params) {
    auto limit = required_param<std::uint64_t>(params, "limit");
    if (!limit) co_return std::unexpected(std::move(limit.error()));
    nlohmann::json rows = nlohmann::json::array();
    std::set<std::string> columns;
    if (RequestLogPtr log = running_simulator(*ctx.host)) {
        std::vector<RequestLogRow> taken = log->rows();  // newest first
        if (*limit != 0 && *limit < taken.size()) taken.resize(static_cast<std::size_t>(*limit));
        for (auto& row : taken) {
            nlohmann::json data = nlohmann::json::array();
            // A row's cells are name, value, name, value, ...; an odd last name has an empty value.
            for (std::size_t i = 0; i < row.cells.size(); i += 2) {
                std::string value = i + 1 < row.cells.size() ? row.cells[i + 1] : std::string();
                columns.insert(row.cells[i]);
                data.push_back(nlohmann::json::array({row.cells[i], std::move(value)}));
            }
            rows.push_back({{"timestampMs", static_cast<std::int64_t>(row.timestamp_ms)}, {"data", std::move(data)}});
        }
    }
    co_return nlohmann::json{{"columns", columns}, {"rows", std::move(rows)}};
}

}  // namespace

std::span<const RpcMethod> rpc_group_server() {
    static const RpcMethod methods[] = {
        {"server_stats", &server_stats},
        {"server_set_replies_enabled", &server_set_replies_enabled},
        {"server_request_log", &server_request_log},
    };
    return methods;
}

}  // namespace wb::host
