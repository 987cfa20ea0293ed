/*
 * Holds the operations on stored data: connection records in ConnectionStore, and key values,
 * snapshots and recordings in RuntimeStore. The json_record tables fix the JSON keys of the
 * parameter structs, some of which, such as ConnectionIdParams and StoredItemParams, also serve
 * the session operations. The functions then unpack a struct, call the store or a snapshot or
 * replay helper, and return a plain value or an expected whose error is text. Connection errors
 * pass through in_words for that; the snapshot and replay helpers already speak in strings. Only
 * the deletion that takes a Host is a coroutine, because it also ends a live session.
 */
#include "wirebench/host/ops/stores.hpp"

#include "wirebench/core/settings.hpp"
#include "wirebench/host/connection_checks.hpp"
#include "wirebench/host/host.hpp"

namespace wb::host::ops {

// ---- records --------------------------------------------------------------------------------------

const json::Record& json_record(json::Tag<ConnectionIdParams>) {
    // The table is a function-local static: the first call builds it, concurrent first calls are
    // serialised by the language, and the returned reference stays valid until the program ends.
    // The quoted key is what callers send, so it must not follow a rename of the C++ field.
    static const json::Record r("ConnectionIdParams", {json::required<&ConnectionIdParams::id>("id")});
    return r;
}

const json::Record& json_record(json::Tag<CreateConnectionParams>) {
    static const json::Record r("CreateConnectionParams", {json::required<&CreateConnectionParams::input>("input")});
    return r;
}

const json::Record& json_record(json::Tag<SaveConnectionParams>) {
    static const json::Record r("SaveConnectionParams", {json::required<&SaveConnectionParams::conn>("conn")});
    return r;
}

const json::Record& json_record(json::Tag<RenameConnectionParams>) {
    static const json::Record r("RenameConnectionParams", {
        json::required<&RenameConnectionParams::id>("id"),
        json::required<&RenameConnectionParams::name>("name"),
    });
    return r;
}

const json::Record& json_record(json::Tag<ConnectionTextParams>) {
    static const json::Record r("ConnectionTextParams", {json::required<&ConnectionTextParams::json>("json")});
    return r;
}

const json::Record& json_record(json::Tag<ImportConnectionParams>) {
    // The optional name is the one that name_imported_connection later weighs against the name
    // inside the imported text.
    static const json::Record r("ImportConnectionParams", {
        json::required<&ImportConnectionParams::json>("json"),
        json::defaulted<&ImportConnectionParams::name>("name"),
    });
    return r;
}

const json::Record& json_record(json::Tag<RuntimeKeyParams>) {
    static const json::Record r("RuntimeKeyParams", {
        json::required<&RuntimeKeyParams::conn_id>("connId"),
        json::required<&RuntimeKeyParams::key>("key"),
    });
    return r;
}

const json::Record& json_record(json::Tag<RuntimeSetParams>) {
    static const json::Record r("RuntimeSetParams", {
        json::required<&RuntimeSetParams::conn_id>("connId"),
        json::required<&RuntimeSetParams::key>("key"),
        json::required<&RuntimeSetParams::value>("value"),
    });
    return r;
}

const json::Record& json_record(json::Tag<ConnScopeParams>) {
    static const json::Record r("ConnScopeParams", {json::required<&ConnScopeParams::conn_id>("connId")});
    return r;
}

const json::Record& json_record(json::Tag<StoredItemParams>) {
    static const json::Record r("StoredItemParams", {
        json::required<&StoredItemParams::conn_id>("connId"),
        json::required<&StoredItemParams::id>("id"),
    });
    return r;
}

const json::Record& json_record(json::Tag<RenameItemParams>) {
    static const json::Record r("RenameItemParams", {
        json::required<&RenameItemParams::conn_id>("connId"),
        json::required<&RenameItemParams::id>("id"),
        json::required<&RenameItemParams::name>("name"),
    });
    return r;
}

const json::Record& json_record(json::Tag<ExportItemsParams>) {
    // The id is an optional. The export functions hand it on through as_view, so a missing id
    // stays distinct from an empty one.
    static const json::Record r("ExportItemsParams", {
        json::required<&ExportItemsParams::conn_id>("connId"),
        json::defaulted<&ExportItemsParams::id>("id"),
    });
    return r;
}

const json::Record& json_record(json::Tag<ImportItemsParams>) {
    static const json::Record r("ImportItemsParams", {
        json::required<&ImportItemsParams::conn_id>("connId"),
        json::required<&ImportItemsParams::json_str>("jsonStr"),
    });
    return r;
}

const json::Record& json_record(json::Tag<SnapshotTakeParams>) {
    static const json::Record r("SnapshotTakeParams", {
        json::required<&SnapshotTakeParams::conn_id>("connId"),
        json::required<&SnapshotTakeParams::values>("values"),
        json::required<&SnapshotTakeParams::name>("name"),
    });
    return r;
}

const json::Record& json_record(json::Tag<SnapshotDiffParams>) {
    static const json::Record r("SnapshotDiffParams", {
        json::required<&SnapshotDiffParams::conn_id>("connId"),
        json::required<&SnapshotDiffParams::id_a>("idA"),
        json::required<&SnapshotDiffParams::id_b>("idB"),
    });
    return r;
}

const json::Record& json_record(json::Tag<ReplaySaveParams>) {
    static const json::Record r("ReplaySaveParams", {
        json::required<&ReplaySaveParams::conn_id>("connId"),
        json::required<&ReplaySaveParams::name>("name"),
        json::required<&ReplaySaveParams::items>("items"),
    });
    return r;
}

const json::Record& json_record(json::Tag<ReplaySnapshotParams>) {
    static const json::Record r("ReplaySnapshotParams", {
        json::required<&ReplaySnapshotParams::conn_id>("connId"),
        json::required<&ReplaySnapshotParams::replay_id>("replayId"),
        json::required<&ReplaySnapshotParams::up_to_index>("upToIndex"),
    });
    return r;
}

// ---- connection records -----------------------------------------------------------------------------

namespace {

// Turns a store result into one whose error is text and leaves the success value as it is. It
// takes the result by value so that the success can be moved out, which spares a copy of a whole
// Connection.
template <class T>
std::expected<T, std::string> in_words(std::expected<T, ConnectionStoreError> result) {
    if (!result) return std::unexpected(to_string(result.error()));
    // An expected<void> has no value to dereference, so the other branch would not compile for it;
    // if constexpr drops that branch for void.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Converts without copying the text. The view points into the caller's string, so id must outlive
// every use of the result; the exports below meet this by passing a member of p, which lives until
// they return.
std::optional<std::string_view> as_view(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    return std::string_view(*id);
}

}  // namespace

std::expected<Connection, std::string> get_connection(const ConnectionStore& store, const ConnectionIdParams& p) {
    return in_words(store.get(p.id));
}

std::expected<Connection, std::string> create_connection(ConnectionStore& store, const Registry& registry,
                                                         const CreateConnectionParams& p) {
    return in_words(store.create(registry, p.input));
}

// The order matters: conn is checked while still whole and only then moved into the store. A
// record that fails the check leaves the store untouched.
std::expected<void, std::string> save_connection(ConnectionStore& store, SaveConnectionParams p) {
    // Nothing a connect would refuse for its settings or its variables is stored.
    if (auto why = connection_record_problem(store.registry(), p.conn)) return std::unexpected(std::move(*why));
    // A record that went through a redacted view carries markers where its secrets were: the
    // store gives them their stored secrets back rather than replacing them.
    return in_words(store.save(std::move(p.conn)));
}

std::expected<void, std::string> delete_connection(ConnectionStore& store, const ConnectionIdParams& p) {
    return in_words(store.remove(p.id));
}

// Removes the stored record first and ends the session second. If the removal fails, its error is
// returned and a running session is left alone.
Task<std::expected<void, std::string>> delete_connection(Host& host, ConnectionStore& store, ConnectionIdParams p) {
    // The inner call picks the two-argument overload, which only borrows p, so the id is still
    // there to be moved into the disconnect.
    if (auto removed = delete_connection(store, p); !removed) co_return removed;
    co_await host.disconnect_connection(std::move(p.id));
    co_return std::expected<void, std::string>{};
}

std::expected<ConnectionSummary, std::string> rename_connection(ConnectionStore& store, RenameConnectionParams p) {
    // A nameless row in the list could not be told from the next one.
    std::string name = trim_unicode_space(p.name);
    if (name.empty()) return std::unexpected(std::string(kBlankConnectionName));
    return in_words(store.rename(p.id, std::move(name)));
}

// Applies the caller's choice of name to an imported record. The name " Pump " is stored as
// "Pump", while a missing name or one of blanks only keeps the name the record came with. Unlike
// rename_connection, a blank name is no error here, since there is another name to fall back on.
Connection name_imported_connection(Connection record, const std::optional<std::string>& name) {
    if (name) {
        std::string trimmed = trim_unicode_space(*name);
        if (!trimmed.empty()) record.name = std::move(trimmed);
    }
    return record;
}

// Takes the record by value, so a caller that is done with it can move it in after
// name_imported_connection.
std::expected<Connection, std::string> insert_connection(ConnectionStore& store, Connection record) {
    return in_words(store.insert(std::move(record)));
}

// ---- the runtime store ------------------------------------------------------------------------------

nlohmann::json runtime_get(const RuntimeStore& store, const RuntimeKeyParams& p) {
    // An absent key comes back as JSON null. A caller cannot tell it from a key whose stored value
    // is null.
    return store.get(p.conn_id, p.key).value_or(nlohmann::json());
}

std::expected<void, std::string> runtime_set(RuntimeStore& store, RuntimeSetParams p) {
    // The value is moved into the store, while the connection id and key are only passed along. An
    // error is an object of the store's own and is put into words on the next line.
    auto stored = store.set(p.conn_id, p.key, std::move(p.value));
    if (!stored) return std::unexpected(to_string(stored.error()));
    return {};
}

// ---- snapshots --------------------------------------------------------------------------------------

std::vector<SnapshotHeader> snapshot_list(const RuntimeStore& store, const ConnScopeParams& p) {
    return list_snapshot_headers(store, p.conn_id);
}

std::optional<SnapshotRecord> snapshot_get(const RuntimeStore& store, const StoredItemParams& p) {
    // Absence is an empty optional here, not an error text. snapshot_apply uses require_snapshot
    // instead because it needs a message to return.
    return find_snapshot(store, p.conn_id, p.id);
}

std::expected<SnapshotHeader, std::string> snapshot_take(RuntimeStore& store, SnapshotTakeParams p) {
    // The values come from the caller; nothing is read from a running session here.
    return capture_snapshot(store, p.conn_id, std::move(p.values), std::move(p.name));
}

std::expected<void, std::string> snapshot_delete(RuntimeStore& store, const StoredItemParams& p) {
    return delete_snapshots(store, p.conn_id, p.id);
}

std::expected<void, std::string> snapshot_rename(RuntimeStore& store, RenameItemParams p) {
    return rename_snapshot(store, p.conn_id, p.id, std::move(p.name));
}

std::expected<std::vector<DiffRow>, std::string> snapshot_diff(const RuntimeStore& store, const SnapshotDiffParams& p) {
    // The ids are passed in the order A, B, and swapping them would exchange the two sides of the
    // comparison.
    return diff_snapshot_values(store, p.conn_id, p.id_a, p.id_b);
}

std::expected<std::string, std::string> snapshot_export_json(const RuntimeStore& store, const ExportItemsParams& p) {
    // Borrowing p.id is sound because the export returns a string of its own before p goes away.
    return export_snapshots_json(store, p.conn_id, as_view(p.id));
}

std::expected<std::uint64_t, std::string> snapshot_import_json(RuntimeStore& store, const ImportItemsParams& p) {
    // The success value is a number, so a result of 0 is still a success and must be tested
    // through the expected, not by its value.
    return import_snapshot_json(store, p.conn_id, p.json_str);
}

// ---- stored recordings -------------------------------------------------------------------------------

std::vector<ReplayHeader> replay_list(const RuntimeStore& store, const ConnScopeParams& p) {
    return list_replays(store, p.conn_id);
}

std::optional<ReplayRecord> replay_get(const RuntimeStore& store, const StoredItemParams& p) {
    // As with snapshot_get, an unknown id yields an empty optional, whereas deleting and renaming
    // report through an error text.
    return get_replay(store, p.conn_id, p.id);
}

std::expected<void, std::string> replay_delete(RuntimeStore& store, const StoredItemParams& p) {
    return delete_replay(store, p.conn_id, p.id);
}

std::expected<void, std::string> replay_rename(RuntimeStore& store, RenameItemParams p) {
    return rename_replay(store, p.conn_id, p.id, std::move(p.name));
}

std::expected<std::string, std::string> replay_export_json(const RuntimeStore& store, const ExportItemsParams& p) {
    return export_replay_json(store, p.conn_id, as_view(p.id));
}

std::expected<std::uint64_t, std::string> replay_import_json(RuntimeStore& store, const ImportItemsParams& p) {
    return import_replay_json(store, p.conn_id, p.json_str);
}

std::expected<ReplayHeader, std::string> replay_save(RuntimeStore& store, ReplaySaveParams p) {
    // Stores items supplied by the caller. Recording from a live session takes the other route,
    // through replay_record_start and replay_record_stop.
    return save_replay(store, p.conn_id, std::move(p.name), std::move(p.items));
}

std::expected<void, std::string> replay_create_snapshot(RuntimeStore& store, const ReplaySnapshotParams& p) {
    // Both ids belong to the same connection scope: conn_id selects it and replay_id names the
    // recording within it. The index is handed on unchecked, so its range is a matter for
    // snapshot_from_replay.
    return snapshot_from_replay(store, p.conn_id, p.replay_id, p.up_to_index);
}

}  // namespace wb::host::ops
