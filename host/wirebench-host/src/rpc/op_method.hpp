#pragma once
// Router handlers over the host operations: the call's parameters are read as the operation's
// record, in the router's wording, before the body runs.

#include "wirebench/core/async.hpp"
#include "wirebench/host/ops/params.hpp"
#include "wirebench/host/rpc/params.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/host/runtime_store.hpp"

#include <type_traits>

namespace wb::host {

template <class P, Task<RpcResult> (*run)(const RpcContext&, P)>
Task<RpcResult> with_params(const RpcContext& ctx, const nlohmann::json& params) {
    auto p = ops::read_params<P>(params, ops::router_param_style());
    if (!p) co_return std::unexpected(std::move(p.error()));
    co_return co_await run(ctx, std::move(*p));
}

// A change to the runtime store, which writes a file: run on the worker pool. Without a store
// "the runtime store is not open"; else the operation's error text, or its answer: null for none,
// a count as a number, a stored item's header as its record.
template <class P, auto change>
Task<RpcResult> store_change(const RpcContext& ctx, P p) {
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    RuntimeStore& store = *ctx.runtime;
    auto done = co_await run_blocking([&] { return change(store, std::move(p)); });
    if (!done) co_return std::unexpected(std::move(done.error()));
    using Value = typename decltype(done)::value_type;
    if constexpr (std::is_void_v<Value>) {
        co_return nlohmann::json();
    } else if constexpr (std::is_arithmetic_v<Value>) {
        co_return nlohmann::json(*done);
    } else {
        co_return serialize(*done);
    }
}

}  // namespace wb::host
