#pragma once
// Who may call which router method. Every call carries its caller: the local page, or a remote
// caller (a LAN-share peer or a relayed session) with the role and the write switch of the
// session it authenticated. Nothing in a call's parameters can change them.

#include "wirebench/core/json/record.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace wb::host {

// The role of a shared session: Viewer (0) or Operator (1), written "viewer" / "operator".
enum class ShareRole : std::uint8_t { Viewer, Operator };

// "Viewer" or "Operator", as refusal texts show the role.
std::string_view share_role_display(ShareRole role);

// Read exactly "viewer" or "operator" (or {"viewer": null}); anything else is refused with the
// record kit's message.
const json::Enum& json_enum(json::Tag<ShareRole>);

// Methods no shared session may call, whatever its role: they touch the files and dialogs of
// this machine.
inline constexpr std::array<std::string_view, 12> kShareDeniedMethods = {
    "save_connection_to_file", "open_connection_from_file", "pick_connection_file", "pick_import_file",
    "history_pick_files",      "snapshot_import_json_file", "replay_import_json_file", "log_add_file",
    "log_scan_paths",          "loader_set_file",           "loader_set_files",        "loader_stash_file",
};

// The read-only methods a Viewer may call.
inline constexpr std::array<std::string_view, 36> kViewerMethods = {
    "get_registry",         "get_network_info",     "connection_status",        "connection_stats",
    "connection_poll_blocks", "connection_memory",  "connection_memory_search", "connection_memory_decode",
    "list_connections",     "get_connection",       "parse_connection_preview", "runtime_get",
    "mcp_get_config",       "mcp_status",           "snapshot_list",            "snapshot_get",
    "snapshot_diff",        "snapshot_export_json", "replay_list",              "replay_get",
    "replay_export_json",   "replay_state",         "server_stats",             "server_request_log",
    "trust_pins",           "log_get_sources",      "log_table",                "log_query",
    "log_value_at_time",    "log_variable_names",   "log_export",               "log_dump",
    "log_sink_info",        "log_get_ignored_variables", "list_loaders",        "list_all_loaders",
};

// Methods that can move a device or start a server: a session whose write switch is off may not
// call them.
inline constexpr std::array<std::string_view, 9> kWriteSwitchMethods = {
    "write",         "write_many",  "connection_memory_write", "snapshot_apply",        "replay_play",
    "set_signal_program", "connect", "connect_to_connection",  "save_connection",
};

// Methods only the local page may call: a remote caller could otherwise read this machine's
// certificate files, reconfigure its MCP endpoint or make it open links to any address (remote
// callers start stored connections with connect_to_connection).
inline constexpr std::array<std::string_view, 3> kLocalOnlyMethods = {
    "tls_server_certificate",
    "mcp_set_config",
    "connect",
};

inline constexpr std::string_view kWritesSwitchedOff = "Writing to the device is switched off for this shared session.";

// The caller of one router call. The defaults are the local page.
struct RpcCaller {
    bool remote = false;                   // a LAN-share peer or a relayed session
    ShareRole role = ShareRole::Operator;  // from the authenticated session
    bool allow_writes = true;              // the session's write switch
};

// The role rule alone: a denied name never; else an Operator always; else a Viewer only for the
// read-only methods. Names compare byte for byte.
bool is_method_allowed(ShareRole role, std::string_view method);

// The refusal text for a call is_method_allowed refused: "'{}' is not available over a shared
// session" for a denied name, else "'{}' needs operator access; this session is view-only
// (role: {})".
std::string method_denied_message(ShareRole role, std::string_view method);

// The whole check of a call before the router runs it, in this order: the role rule, the write
// switch, then the methods only the local page may call. Returns the refusal text, or an empty
// text when the call may proceed.
std::string check_caller(const RpcCaller& caller, std::string_view method);

// The refusal text of a method a remote caller may not use: "'{}' is not available over a shared
// session".
std::string not_over_shared_session(std::string_view what);

}  // namespace wb::host
