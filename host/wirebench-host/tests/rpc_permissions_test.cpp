/*
 * Checks the rules that decide whether a caller may run a method. The role rule looks at the role
 * and the method name alone, while check_caller adds the switch for writes and the methods kept
 * for local callers, and returns an empty text when the call may go on. Hand-written tables fix
 * the refusal texts, and loops over the shared name lists keep those lists in step with the
 * router's names. The last test covers how a role is read from JSON and shown.
 */
#include "wirebench/host/rpc/permissions.hpp"
#include "wirebench/host/rpc/router.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace wb::host {
namespace {

// One row of the role table. The refusal text is compared only when allowed is false.
struct RoleCase {
    ShareRole role;
    std::string_view method;
    bool allowed;
    std::string_view refusal;  // empty when allowed
};

TEST(RpcPermissionsTest, RoleRuleAndItsTexts) {
    // Names closed to shared sessions get the "not available" text for a Viewer too. For other
    // names the Viewer rule is an allow list matched exactly, so an unknown, empty or differently
    // cased name is refused. An Operator passes with lan_share_status, which the router does not
    // know: being allowed does not mean that the method exists.
    const RoleCase cases[] = {
        {ShareRole::Operator, "pick_import_file", false, "'pick_import_file' is not available over a shared session"},
        {ShareRole::Viewer, "log_add_file", false, "'log_add_file' is not available over a shared session"},
        {ShareRole::Operator, "loader_stash_file", false, "'loader_stash_file' is not available over a shared session"},
        {ShareRole::Viewer, "write", false,
         "'write' needs operator access; this session is view-only (role: Viewer)"},
        {ShareRole::Viewer, "loader_get_points", false,
         "'loader_get_points' needs operator access; this session is view-only (role: Viewer)"},
        {ShareRole::Viewer, "no_such_method", false,
         "'no_such_method' needs operator access; this session is view-only (role: Viewer)"},
        {ShareRole::Viewer, "", false, "'' needs operator access; this session is view-only (role: Viewer)"},
        {ShareRole::Viewer, "Get_registry", false,
         "'Get_registry' needs operator access; this session is view-only (role: Viewer)"},
        {ShareRole::Viewer, "get_registry", true, ""},
        {ShareRole::Viewer, "trust_pins", true, ""},
        {ShareRole::Viewer, "list_all_loaders", true, ""},
        {ShareRole::Operator, "write", true, ""},
        {ShareRole::Operator, "lan_share_status", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method));
        EXPECT_EQ(is_method_allowed(c.role, c.method), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(method_denied_message(c.role, c.method), c.refusal);
        }
    }
}

TEST(RpcPermissionsTest, EveryViewerMethodIsARouterMethodAndNoneIsDenied) {
    for (auto name : kViewerMethods) {
        SCOPED_TRACE(std::string(name));
        // A misspelt list entry would match no real call and go unnoticed, so it must also be
        // among the router's names.
        EXPECT_NE(std::find(kRpcMethodNames.begin(), kRpcMethodNames.end(), name), kRpcMethodNames.end());
        EXPECT_TRUE(is_method_allowed(ShareRole::Viewer, name));
    }
    // Tested with the Operator, the wider role.
    for (auto name : kShareDeniedMethods) {
        EXPECT_FALSE(is_method_allowed(ShareRole::Operator, name)) << name;
    }
    // A Viewer must already fail the role rule on these names, so the switch decides only for
    // operators.
    for (auto name : kWriteSwitchMethods) {
        EXPECT_NE(std::find(kRpcMethodNames.begin(), kRpcMethodNames.end(), name), kRpcMethodNames.end()) << name;
        EXPECT_FALSE(is_method_allowed(ShareRole::Viewer, name)) << name;
    }
}

// An empty refusal means that the call passes.
struct CallerCase {
    RpcCaller caller;
    std::string_view method;
    std::string_view refusal;
};

TEST(RpcPermissionsTest, CallerCheckOrdersRoleThenWriteSwitchThenLocalOnly) {
    const RpcCaller local;
    // The first flag marks a caller on a shared session, and the last says whether writes are
    // switched on for it.
    const RpcCaller operator_writes{true, ShareRole::Operator, true};
    const RpcCaller operator_no_writes{true, ShareRole::Operator, false};
    const RpcCaller viewer_no_writes{true, ShareRole::Viewer, false};
    const std::string_view off = kWritesSwitchedOff;
    // The order shows where two rules hit one call. A Viewer without writes gets the role text for
    // "write", so the role comes first. An Operator gets the switch text for "connect" with writes
    // off but the "not available" text with writes on, so the switch comes before the local-only
    // rule.
    const CallerCase cases[] = {
        {local, "write", ""},
        {local, "tls_server_certificate", ""},
        {local, "connect", ""},
        {local, "log_add_file", "'log_add_file' is not available over a shared session"},
        {operator_writes, "write_many", ""},
        {operator_no_writes, "write_many", off},
        {operator_no_writes, "write", off},
        {operator_no_writes, "connection_memory_write", off},
        {operator_no_writes, "snapshot_apply", off},
        {operator_no_writes, "replay_play", off},
        {operator_no_writes, "set_signal_program", off},
        {operator_no_writes, "connect_to_connection", off},
        {operator_no_writes, "save_connection", off},
        {operator_no_writes, "connect", off},
        {operator_no_writes, "disconnect", ""},
        {operator_no_writes, "get_connection", ""},
        {viewer_no_writes, "write", "'write' needs operator access; this session is view-only (role: Viewer)"},
        {operator_writes, "connect", "'connect' is not available over a shared session"},
        {operator_writes, "tls_server_certificate", "'tls_server_certificate' is not available over a shared session"},
        {operator_writes, "mcp_set_config", "'mcp_set_config' is not available over a shared session"},
        {operator_writes, "connect_to_connection", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method));
        EXPECT_EQ(check_caller(c.caller, c.method), c.refusal);
    }
}

TEST(RpcPermissionsTest, RoleIsReadOnlyFromItsExactNames) {
    EXPECT_EQ(json::from_value<ShareRole>("viewer"), ShareRole::Viewer);
    EXPECT_EQ(json::from_value<ShareRole>("operator"), ShareRole::Operator);
    // The match neither folds case nor trims spaces, and the error repeats the input as it was
    // given.
    for (const char* bad : {"Operator", " operator", "admin", ""}) {
        auto r = json::from_value<ShareRole>(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message,
                  fmt::format("unknown variant `{}`, expected one of `viewer`, `operator`", bad));
    }
    auto number = json::from_value<ShareRole>(1);
    ASSERT_FALSE(number.has_value());
    // The display names are capitalised and do not read back as roles: "Operator" is refused
    // above.
    EXPECT_EQ(share_role_display(ShareRole::Viewer), "Viewer");
    EXPECT_EQ(share_role_display(ShareRole::Operator), "Operator");
}

}  // namespace
}  // namespace wb::host
