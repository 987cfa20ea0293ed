// The snapshot and recording store commands: thin callers of the runtime store's operations,
// the connection id only naming the store scope.

#include "groups.hpp"
#include "wirebench/host/ops/stores.hpp"

namespace wb::desktop::commands {

namespace {

// Every command here follows one path: read the parameters into the operation's record, look up
// the runtime store, run one operation on it without suspending, and turn the outcome into a
// CommandResult. The kind of outcome picks the last step. Operations that yield nothing but may
// fail end in null_or_error, those that yield a value or an error end in text_or_error, and the
// list and get commands pass their answer straight to to_json_text with no error branch.
CommandResult null_or_error(const std::expected<void, std::string>& done) {
    if (!done) return std::unexpected(done.error());
    return json_null();
}

// T is deduced from the operation's return type. A void outcome cannot use this template, since
// there would be no value to hand to to_json_text; that case belongs to null_or_error.
template <class T>
CommandResult text_or_error(const std::expected<T, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return to_json_text(*result);
}

}  // namespace

// ---- snapshots -----------------------------------------------------------------------------

CommandResult snapshot_list(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ConnScopeParams>());
    WB_ARG(store, args.runtime("store"));
    return to_json_text(host::ops::snapshot_list(*store, p));
}

CommandResult snapshot_get(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::StoredItemParams>());
    WB_ARG(store, args.runtime("store"));
    // Whatever the operation returns for an id it does not find is serialized as it stands; this
    // command adds no error of its own.
    return to_json_text(host::ops::snapshot_get(*store, p));
}

CommandResult snapshot_take(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::SnapshotTakeParams>());
    WB_ARG(store, args.runtime("store"));
    // The record is moved into the operation, so p must not be read after this call. Commands that
    // pass plain p keep theirs intact.
    return text_or_error(host::ops::snapshot_take(*store, std::move(p)));
}

CommandResult snapshot_delete(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::StoredItemParams>());
    WB_ARG(store, args.runtime("store"));
    return null_or_error(host::ops::snapshot_delete(*store, p));
}

CommandResult snapshot_rename(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::RenameItemParams>());
    WB_ARG(store, args.runtime("store"));
    // Success answers null, not the renamed item, so the page has to update its own copy or ask
    // for the list again.
    return null_or_error(host::ops::snapshot_rename(*store, std::move(p)));
}

CommandResult snapshot_diff(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::SnapshotDiffParams>());
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::ops::snapshot_diff(*store, p));
}

CommandResult snapshot_export_json(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ExportItemsParams>());
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::ops::snapshot_export_json(*store, p));
}

// The input arrives with the call, so no dialog opens, and the import runs on the calling thread.
// snapshot_import_json_file differs in both: it asks for a file and hands the import to
// run_blocking.
CommandResult snapshot_import_json(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ImportItemsParams>());
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::ops::snapshot_import_json(*store, p));
}

// ---- recordings ----------------------------------------------------------------------------

CommandResult replay_list(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ConnScopeParams>());
    WB_ARG(store, args.runtime("store"));
    return to_json_text(host::ops::replay_list(*store, p));
}

CommandResult replay_get(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::StoredItemParams>());
    WB_ARG(store, args.runtime("store"));
    return to_json_text(host::ops::replay_get(*store, p));
}

CommandResult replay_delete(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::StoredItemParams>());
    WB_ARG(store, args.runtime("store"));
    return null_or_error(host::ops::replay_delete(*store, p));
}

CommandResult replay_rename(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::RenameItemParams>());
    WB_ARG(store, args.runtime("store"));
    return null_or_error(host::ops::replay_rename(*store, std::move(p)));
}

CommandResult replay_export_json(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ExportItemsParams>());
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::ops::replay_export_json(*store, p));
}

// Takes its input from the call's parameters, whereas replay_import_json_file lets the user choose
// a file first.
CommandResult replay_import_json(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ImportItemsParams>());
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::ops::replay_import_json(*store, p));
}

CommandResult replay_save(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ReplaySaveParams>());
    WB_ARG(store, args.runtime("store"));
    return text_or_error(host::ops::replay_save(*store, std::move(p)));
}

CommandResult replay_create_snapshot(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::ReplaySnapshotParams>());
    WB_ARG(store, args.runtime("store"));
    // Only null comes back on success, unlike snapshot_take, which returns the operation's result.
    // A page that wants to show the new snapshot has to fetch it separately.
    return null_or_error(host::ops::replay_create_snapshot(*store, p));
}

}  // namespace wb::desktop::commands
