// The snapshot and recording store commands: thin callers of the runtime store's operations,
// the connection id only naming the store scope.

#include "groups.hpp"
#include "wirebench/host/replay_store.hpp"
#include "wirebench/host/snapshots.hpp"

namespace wb::desktop::commands {

namespace {

CommandResult null_or_error(const std::expected<void, std::string>& done) {
    if (!done) return std::unexpected(done.error());
    return json_null();
}

template <class T>
CommandResult text_or_error(const std::expected<T, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return to_json_text(*result);
}

std::optional<std::string_view> as_view(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    return std::string_view(*id);
}

}  // namespace

// ---- snapshots -----------------------------------------------------------------------------

CommandResult snapshot_list(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(store, args.runtime("store"));
    return to_json_text(host::list_snapshot_headers(*store, conn_id));
}

CommandResult snapshot_get(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(id, args.text("id"));
    WB_ARG(store, args.runtime("store"));
    return to_json_text(host::find_snapshot(*store, conn_id, id));
}

CommandResult snapshot_take(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(values, args.record<std::vector<host::SnapshotValue>>("values"));
    WB_ARG(name, args.text("name"));
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::capture_snapshot(*store, conn_id, std::move(values), std::move(name)));
}

CommandResult snapshot_delete(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(id, args.text("id"));
    WB_ARG(store, args.runtime("store"));
    return null_or_error(host::delete_snapshots(*store, conn_id, id));
}

CommandResult snapshot_rename(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(id, args.text("id"));
    WB_ARG(name, args.text("name"));
    WB_ARG(store, args.runtime("store"));
    return null_or_error(host::rename_snapshot(*store, conn_id, id, std::move(name)));
}

CommandResult snapshot_diff(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(id_a, args.text("idA"));
    WB_ARG(id_b, args.text("idB"));
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::diff_snapshot_values(*store, conn_id, id_a, id_b));
}

CommandResult snapshot_export_json(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(id, args.optional_text("id"));
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::export_snapshots_json(*store, conn_id, as_view(id)));
}

CommandResult snapshot_import_json(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(text, args.text("jsonStr"));
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::import_snapshot_json(*store, conn_id, text));
}

// ---- recordings ----------------------------------------------------------------------------

CommandResult replay_list(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(store, args.runtime("store"));
    return to_json_text(host::list_replays(*store, conn_id));
}

CommandResult replay_get(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(id, args.text("id"));
    WB_ARG(store, args.runtime("store"));
    return to_json_text(host::get_replay(*store, conn_id, id));
}

CommandResult replay_delete(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(id, args.text("id"));
    WB_ARG(store, args.runtime("store"));
    return null_or_error(host::delete_replay(*store, conn_id, id));
}

CommandResult replay_rename(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(id, args.text("id"));
    WB_ARG(name, args.text("name"));
    WB_ARG(store, args.runtime("store"));
    return null_or_error(host::rename_replay(*store, conn_id, id, std::move(name)));
}

CommandResult replay_export_json(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(id, args.optional_text("id"));
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::export_replay_json(*store, conn_id, as_view(id)));
}

CommandResult replay_import_json(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(text, args.text("jsonStr"));
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::import_replay_json(*store, conn_id, text));
}

CommandResult replay_save(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(name, args.text("name"));
    WB_ARG(items, args.record<std::vector<host::ReplayItem>>("items"));
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::save_replay(*store, conn_id, std::move(name), std::move(items)));
}

CommandResult replay_create_snapshot(const CommandArgs& args) {
    WB_ARG(conn_id, args.text("connId"));
    WB_ARG(replay_id, args.text("replayId"));
    WB_ARG(up_to_index, args.integer("upToIndex"));
    WB_ARG(store, args.runtime("store"));
    return null_or_error(host::snapshot_from_replay(*store, conn_id, replay_id, up_to_index));
}

}  // namespace wb::desktop::commands
