// Router methods of the running simulator: its figures, its reply switch and its request log.

#include "op_method.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/ops/session.hpp"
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

Task<RpcResult> server_set_replies_enabled(const RpcContext& ctx, ops::RepliesEnabledParams p) {
    ops::set_replies_enabled(*ctx.host, p);
    co_return nlohmann::json();
}

Task<RpcResult> server_request_log(const RpcContext& ctx, ops::RequestLogParams p) {
    nlohmann::json rows = nlohmann::json::array();
    std::set<std::string> columns;
    for (auto& row : ops::request_log_rows(*ctx.host, p)) {
        nlohmann::json data = nlohmann::json::array();
        // A row's cells are name, value, name, value, ...; an odd last name has an empty value.
        for (std::size_t i = 0; i < row.cells.size(); i += 2) {
            std::string value = i + 1 < row.cells.size() ? row.cells[i + 1] : std::string();
            columns.insert(row.cells[i]);
            data.push_back(nlohmann::json::array({row.cells[i], std::move(value)}));
        }
        rows.push_back({{"timestampMs", static_cast<std::int64_t>(row.timestamp_ms)}, {"data", std::move(data)}});
    }
    co_return nlohmann::json{{"columns", columns}, {"rows", std::move(rows)}};
}

}  // namespace

std::span<const RpcMethod> rpc_group_server() {
    static const RpcMethod methods[] = {
        {"server_stats", &server_stats},
        {"server_set_replies_enabled", &with_params<ops::RepliesEnabledParams, &server_set_replies_enabled>},
        {"server_request_log", &with_params<ops::RequestLogParams, &server_request_log>},
    };
    return methods;
}

}  // namespace wb::host
