#pragma once
// Router handlers over the host operations: the call's parameters are read as the operation's
// record, in the router's wording, before the body runs.

#include "wirebench/host/ops/params.hpp"
#include "wirebench/host/rpc/router.hpp"

namespace wb::host {

template <class P, Task<RpcResult> (*run)(const RpcContext&, P)>
Task<RpcResult> with_params(const RpcContext& ctx, const nlohmann::json& params) {
    auto p = ops::read_params<P>(params, ops::router_param_style());
    if (!p) co_return std::unexpected(std::move(p.error()));
    co_return co_await run(ctx, std::move(*p));
}

}  // namespace wb::host
