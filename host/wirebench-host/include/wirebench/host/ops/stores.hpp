#pragma once
// Operations on the stores, shared by the router's methods and the page's commands of the same
// names: connection records, the runtime store's values, snapshots and stored recordings. Each
// takes the store it works on and its parameter record (read with ops::read_params); whether the
// caller has the store at all, and what it answers when not, stays with the caller.

#include "wirebench/core/task.hpp"
#include "wirebench/host/connections_store.hpp"
#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/replay_store.hpp"
#include "wirebench/host/runtime_store.hpp"
#include "wirebench/host/snapshots.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace wb::host {
class Host;
}

namespace wb::host::ops {

// ---- connection records -----------------------------------------------------------------------

// connect_to_connection, get_connection, delete_connection {id}
struct ConnectionIdParams {
    std::string id;
};
// create_connection {input}
struct CreateConnectionParams {
    CreateConnectionInput input;
};
// save_connection {conn}
struct SaveConnectionParams {
    Connection conn;
};
// rename_connection {id, name}
struct RenameConnectionParams {
    std::string id;
    std::string name;
};
// parse_connection_preview {json}
struct ConnectionTextParams {
    std::string json;
};
// import_connection_from_json {json, name?}: a name that is blank after trimming keeps the file's
struct ImportConnectionParams {
    std::string json;
    std::optional<std::string> name;
};

// ---- the runtime store's values ------------------------------------------------------------------

// runtime_get {connId, key}
struct RuntimeKeyParams {
    std::string conn_id;
    std::string key;
};
// runtime_set {connId, key, value}: the value may be any JSON value, null included
struct RuntimeSetParams {
    std::string conn_id;
    std::string key;
    nlohmann::json value;
};

// ---- snapshots and stored recordings ---------------------------------------------------------------

// snapshot_list, replay_list, snapshot_import_json_file, replay_import_json_file {connId}
struct ConnScopeParams {
    std::string conn_id;
};
// snapshot_get, snapshot_delete, snapshot_apply, replay_get, replay_delete {connId, id}
struct StoredItemParams {
    std::string conn_id;
    std::string id;
};
// snapshot_rename, replay_rename {connId, id, name}
struct RenameItemParams {
    std::string conn_id;
    std::string id;
    std::string name;
};
// snapshot_export_json, replay_export_json {connId, id?}: no id exports them all
struct ExportItemsParams {
    std::string conn_id;
    std::optional<std::string> id;
};
// snapshot_import_json, replay_import_json {connId, jsonStr}
struct ImportItemsParams {
    std::string conn_id;
    std::string json_str;
};
// snapshot_take {connId, values, name}
struct SnapshotTakeParams {
    std::string conn_id;
    std::vector<SnapshotValue> values;
    std::string name;
};
// snapshot_diff {connId, idA, idB}
struct SnapshotDiffParams {
    std::string conn_id;
    std::string id_a;
    std::string id_b;
};
// replay_save {connId, name, items}
struct ReplaySaveParams {
    std::string conn_id;
    std::string name;
    std::vector<ReplayItem> items;
};
// replay_create_snapshot {connId, replayId, upToIndex}
struct ReplaySnapshotParams {
    std::string conn_id;
    std::string replay_id;
    std::uint64_t up_to_index = 0;
};

const json::Record& json_record(json::Tag<ConnectionIdParams>);
const json::Record& json_record(json::Tag<CreateConnectionParams>);
const json::Record& json_record(json::Tag<SaveConnectionParams>);
const json::Record& json_record(json::Tag<RenameConnectionParams>);
const json::Record& json_record(json::Tag<ConnectionTextParams>);
const json::Record& json_record(json::Tag<ImportConnectionParams>);
const json::Record& json_record(json::Tag<RuntimeKeyParams>);
const json::Record& json_record(json::Tag<RuntimeSetParams>);
const json::Record& json_record(json::Tag<ConnScopeParams>);
const json::Record& json_record(json::Tag<StoredItemParams>);
const json::Record& json_record(json::Tag<RenameItemParams>);
const json::Record& json_record(json::Tag<ExportItemsParams>);
const json::Record& json_record(json::Tag<ImportItemsParams>);
const json::Record& json_record(json::Tag<SnapshotTakeParams>);
const json::Record& json_record(json::Tag<SnapshotDiffParams>);
const json::Record& json_record(json::Tag<ReplaySaveParams>);
const json::Record& json_record(json::Tag<ReplaySnapshotParams>);

// ---- operations: connection records (errors in the store's words) --------------------------------

std::expected<Connection, std::string> get_connection(const ConnectionStore& store, const ConnectionIdParams& p);
std::expected<Connection, std::string> create_connection(ConnectionStore& store, const Registry& registry,
                                                         const CreateConnectionParams& p);
std::expected<void, std::string> save_connection(ConnectionStore& store, SaveConnectionParams p);
// Removes the record only; a session that runs for it keeps running (see the overload below).
std::expected<void, std::string> delete_connection(ConnectionStore& store, const ConnectionIdParams& p);
// delete_connection as the router and the commands run it: no session is ever left running without
// its connection. The record is removed first, so that nobody can start it again, and then the
// session of that connection, if one runs, is stopped (Host::disconnect_connection). A record that
// cannot be removed stops nothing.
Task<std::expected<void, std::string>> delete_connection(Host& host, ConnectionStore& store, ConnectionIdParams p);
// The name is stored without the blanks around it; a blank one is refused with kBlankConnectionName.
inline constexpr std::string_view kBlankConnectionName = "a connection name cannot be blank";
std::expected<ConnectionSummary, std::string> rename_connection(ConnectionStore& store, RenameConnectionParams p);
// The parsed record with the given name (trimmed) when it is not blank.
Connection name_imported_connection(Connection record, const std::optional<std::string>& name);
// Stores an imported record under a new id.
std::expected<Connection, std::string> insert_connection(ConnectionStore& store, Connection record);

// ---- operations: the runtime store ----------------------------------------------------------------

// The stored value, null when none.
nlohmann::json runtime_get(const RuntimeStore& store, const RuntimeKeyParams& p);
std::expected<void, std::string> runtime_set(RuntimeStore& store, RuntimeSetParams p);

// ---- operations: snapshots (changes write a file) -------------------------------------------------

std::vector<SnapshotHeader> snapshot_list(const RuntimeStore& store, const ConnScopeParams& p);
std::optional<SnapshotRecord> snapshot_get(const RuntimeStore& store, const StoredItemParams& p);
std::expected<SnapshotHeader, std::string> snapshot_take(RuntimeStore& store, SnapshotTakeParams p);
std::expected<void, std::string> snapshot_delete(RuntimeStore& store, const StoredItemParams& p);
std::expected<void, std::string> snapshot_rename(RuntimeStore& store, RenameItemParams p);
std::expected<std::vector<DiffRow>, std::string> snapshot_diff(const RuntimeStore& store, const SnapshotDiffParams& p);
std::expected<std::string, std::string> snapshot_export_json(const RuntimeStore& store, const ExportItemsParams& p);
std::expected<std::uint64_t, std::string> snapshot_import_json(RuntimeStore& store, const ImportItemsParams& p);

// ---- operations: stored recordings (changes write a file) -----------------------------------------

std::vector<ReplayHeader> replay_list(const RuntimeStore& store, const ConnScopeParams& p);
std::optional<ReplayRecord> replay_get(const RuntimeStore& store, const StoredItemParams& p);
std::expected<void, std::string> replay_delete(RuntimeStore& store, const StoredItemParams& p);
std::expected<void, std::string> replay_rename(RuntimeStore& store, RenameItemParams p);
std::expected<std::string, std::string> replay_export_json(const RuntimeStore& store, const ExportItemsParams& p);
std::expected<std::uint64_t, std::string> replay_import_json(RuntimeStore& store, const ImportItemsParams& p);
std::expected<ReplayHeader, std::string> replay_save(RuntimeStore& store, ReplaySaveParams p);
std::expected<void, std::string> replay_create_snapshot(RuntimeStore& store, const ReplaySnapshotParams& p);

}  // namespace wb::host::ops
