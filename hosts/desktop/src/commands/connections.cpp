// The connection-store commands: list, read, create, save, delete, rename, and reading a
// connection text as a preview or into the store.

#include "groups.hpp"
#include "wirebench/desktop/registry.hpp"
#include "wirebench/host/connection_import.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/ops/stores.hpp"
#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/records/results.hpp"

namespace wb::desktop::commands {

namespace {

constexpr std::string_view kNotAConnection = "File is not a valid WireBench connection or package";

// Maps every parse failure to one fixed text and drops the parser's own error. The preview and the
// import both go through here, so they reject the same texts with the same message.
std::expected<host::Connection, std::string> parse_connection(std::string_view text) {
    auto record = host::parse_connection_file(text);
    if (!record) return std::unexpected(std::string(kNotAConnection));
    return record;
}

}  // namespace

CommandResult list_connections(const CommandArgs& args) {
    WB_ARG(store, args.store("store"));
    return to_json_text(store->summaries());
}

// Answers the record itself, pretty-printed, where list_connections gives only summaries.
CommandResult get_connection(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ConnectionIdParams>());
    WB_ARG(store, args.store("store"));
    auto record = host::ops::get_connection(*store, p);
    if (!record) return std::unexpected(std::move(record.error()));
    return record->serialize_pretty();
}

CommandResult create_connection(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::CreateConnectionParams>());
    WB_ARG(store, args.store("store"));
    // A registry of its own: a capture backend installed since start-up is offered.
    auto record = host::ops::create_connection(*store, build_registry(), p);
    if (!record) return std::unexpected(std::move(record.error()));
    return record->serialize_pretty();
}

// Answers null on success, so a caller that needs the stored record has to read it again with
// get_connection.
CommandResult save_connection(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::SaveConnectionParams>());
    WB_ARG(store, args.store("store"));
    auto saved = host::ops::save_connection(*store, std::move(p));
    if (!saved) return std::unexpected(std::move(saved.error()));
    return json_null();
}

Task<CommandResult> delete_connection(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ConnectionIdParams>());
    WB_CO_ARG(store, args.store("store"));
    // Fetched without the argument macro because a missing host is not an error here: it selects
    // the plain store delete below.
    auto managed = args.host("state");
    if (!managed) {
        // A dispatcher without a host runs no session that could outlive the record.
        auto removed = host::ops::delete_connection(*store, p);
        if (!removed) co_return std::unexpected(std::move(removed.error()));
        co_return json_null();
    }
    // No session may outlive its connection: the answer comes once its session has stopped.
    auto deleted = co_await host::ops::delete_connection(**managed, *store, std::move(p));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return json_null();
}

// Answers the summary that the rename returned, not the whole record.
CommandResult rename_connection(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::RenameConnectionParams>());
    WB_ARG(store, args.store("store"));
    auto summary = host::ops::rename_connection(*store, std::move(p));
    if (!summary) return std::unexpected(std::move(summary.error()));
    return to_json_text(*summary);
}

// Takes no store at all, so a preview cannot change what is saved. The answer is the parsed record
// printed again, not the caller's text, so its layout may differ from the input.
CommandResult parse_connection_preview(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ConnectionTextParams>());
    auto record = parse_connection(p.json);
    if (!record) return std::unexpected(std::move(record.error()));
    return record->serialize_pretty();
}

CommandResult import_connection_from_json(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ImportConnectionParams>());
    WB_ARG(store, args.store("store"));
    auto record = parse_connection(p.json);
    if (!record) return std::unexpected(std::move(record.error()));
    // The requested name is applied before the insert, so the record is never stored under the
    // name from the text first. The answer below is built from what the insert returned, not from
    // the parsed input.
    auto stored = host::ops::insert_connection(*store, host::ops::name_imported_connection(std::move(*record), p.name));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return stored->serialize_pretty();
}

}  // namespace wb::desktop::commands
