// Router methods of the TLS material: the server certificate and the trust pins.

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/host/rpc/tls_info.hpp"

#include <functional>

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

// The store a call names. A remote caller names stores only by their names ("tls",
// "secure-ads"): a directory of its choice would let it read or change any file of this machine.
struct PinStore {
    std::optional<std::string> dir;
    std::optional<std::string> store;
};

std::expected<PinStore, std::string> pin_store_of(const RpcContext& ctx, Params params) {
    PinStore out{optional_param<std::string>(params, "dir"), optional_param<std::string>(params, "store")};
    if (ctx.caller.remote && out.dir && !trim_unicode_space(*out.dir).empty()) {
        return std::unexpected(std::string("a pin store directory cannot be named over a shared session"));
    }
    return out;
}

Task<RpcResult> trust_pins(const RpcContext& ctx, Params params) {
    auto where = pin_store_of(ctx, params);
    if (!where) co_return std::unexpected(std::move(where.error()));
    std::function<RpcResult()> work = [where = std::move(*where)]() -> RpcResult {
        auto pins = list_trust_pins(where.dir, where.store);
        if (!pins) return std::unexpected(std::move(pins.error()));
        return TrustPin::serialize_list(*pins);
    };
    co_return co_await run_blocking(std::move(work));
}

Task<RpcResult> trust_forget_pin(const RpcContext& ctx, Params params) {
    auto where = pin_store_of(ctx, params);
    if (!where) co_return std::unexpected(std::move(where.error()));
    auto peer = required_param<std::string>(params, "peer");
    if (!peer) co_return std::unexpected(std::move(peer.error()));
    std::function<RpcResult()> work = [where = std::move(*where), peer = std::move(*peer)]() -> RpcResult {
        auto removed = forget_trust_pin(where.dir, where.store, peer);
        if (!removed) return std::unexpected(std::move(removed.error()));
        return nlohmann::json(*removed);
    };
    co_return co_await run_blocking(std::move(work));
}

Task<RpcResult> tls_server_certificate(const RpcContext&, Params params) {
    nlohmann::json settings = optional_object_param(params, "settings").value_or(nlohmann::json::object());
    // Reads files and may generate a key: kept off the runtime's threads.
    std::function<RpcResult()> work = [settings = std::move(settings)]() -> RpcResult {
        auto info = server_certificate_info(settings);
        if (!info) return std::unexpected(std::move(info.error()));
        return info->serialize();
    };
    co_return co_await run_blocking(std::move(work));
}

}  // namespace

std::span<const RpcMethod> rpc_group_trust() {
    static const RpcMethod methods[] = {
        {"trust_pins", &trust_pins},
        {"trust_forget_pin", &trust_forget_pin},
        {"tls_server_certificate", &tls_server_certificate},
    };
    return methods;
}

}  // namespace wb::host
