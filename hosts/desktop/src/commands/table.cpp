// The command table, sorted by name for the dispatcher's lookup.

#include "groups.hpp"

#include <algorithm>
#include <array>

namespace wb::desktop {

namespace {

using namespace commands;

constexpr CommandEntry sync(std::string_view name, SyncCommand body) { return {name, body, nullptr}; }
constexpr CommandEntry async(std::string_view name, AsyncCommand body) { return {name, nullptr, body}; }

const auto kTable = [] {
    std::array table{
        sync("get_registry", &get_registry),
        async("connect", &commands::connect),
        async("connect_to_connection", &connect_to_connection),
        async("disconnect", &commands::disconnect),
        async("set_signal_program", &commands::set_signal_program),
        async("connection_status", &connection_status),
        async("connection_stats", &connection_stats),
        async("connection_stats_reset", &connection_stats_reset),
        async("connection_poll_blocks", &connection_poll_blocks),
        async("connection_memory", &connection_memory),
        async("connection_memory_search", &connection_memory_search),
        async("connection_memory_write", &connection_memory_write),
        async("write", &commands::write),
        async("write_many", &commands::write_many),
        sync("server_stats", &server_stats),
        sync("server_set_replies_enabled", &server_set_replies_enabled),
        sync("server_request_log", &server_request_log),
    };
    std::sort(table.begin(), table.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    return table;
}();

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

}  // namespace wb::desktop
