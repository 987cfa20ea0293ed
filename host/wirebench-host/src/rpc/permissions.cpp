/*
 * Decides whether a caller may run a router method and words the refusal. dispatch_rpc asks
 * check_caller before it looks for a handler: the role is tested first, then the write switch,
 * then whether the caller is remote, and the first failing test gives the text. The tests look the
 * method up in lists of names.
 */
#include "wirebench/host/rpc/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb::host {

namespace {

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view method) {
    return std::find(names.begin(), names.end(), method) != names.end();
}

}  // namespace

std::string_view share_role_display(ShareRole role) { return role == ShareRole::Operator ? "Operator" : "Viewer"; }

const json::Enum& json_enum(json::Tag<ShareRole>) {
    static const json::Enum e{"viewer", "operator"};
    return e;
}

// The denied list comes before the role, so an operator is refused those methods too.
bool is_method_allowed(ShareRole role, std::string_view method) {
    if (listed(kShareDeniedMethods, method)) return false;
    if (role == ShareRole::Operator) return true;
    return listed(kViewerMethods, method);
}

std::string not_over_shared_session(std::string_view what) {
    return fmt::format("'{}' is not available over a shared session", what);
}

std::string method_denied_message(ShareRole role, std::string_view method) {
    if (listed(kShareDeniedMethods, method)) return not_over_shared_session(method);
    return fmt::format("'{}' needs operator access; this session is view-only (role: {})", method,
                       share_role_display(role));
}

// An empty result means that the call may go on.
std::string check_caller(const RpcCaller& caller, std::string_view method) {
    if (!is_method_allowed(caller.role, method)) return method_denied_message(caller.role, method);
    if (!caller.allow_writes && listed(kWriteSwitchMethods, method)) return std::string(kWritesSwitchedOff);
    if (caller.remote && listed(kLocalOnlyMethods, method)) return not_over_shared_session(method);
    return {};
}

}  // namespace wb::host
