// Router methods of the TLS material: the server certificate and the trust pins.

#include "wirebench/core/async.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/host/rpc/tls_info.hpp"

#include <functional>

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

Task<RpcResult> tls_server_certificate(const RpcContext&, Params params) {
    nlohmann::json settings = optional_object_param(params, "settings").value_or(nlohmann::json::object());
    // Reads files and may generate a key: kept off the runtime's threads.
    std::function<RpcResult()> work = [settings = std::move(settings)] { return server_certificate_info(settings); };
    co_return co_await run_blocking(std::move(work));
}

}  // namespace

std::span<const RpcMethod> rpc_group_trust() {
    static const RpcMethod methods[] = {
        {"tls_server_certificate", &tls_server_certificate},
    };
    return methods;
}

}  // namespace wb::host
