#pragma once
// Snapshots: named, time-stamped copies of a connection's variable values, kept in the runtime
// store under the connection's scope and the key "snapshots" as a JSON array, newest first.
//
// Every operation loads the list from the store; the ones that change it go through
// update_snapshots, which holds the store's write lock over the whole load-change-save so that
// two changes of one list (a capture and an import, say) never lose each other's work. A stored
// value that exists but cannot be read lists as empty, and no change is ever saved over it: the
// change fails with unreadable_snapshots_text and the file stays as it is.
//
// JSON forms (json::to_value / json::to_text; text keeps this member order):
//   SnapshotValue  {"key", "typeName", "value"}
//   SnapshotRecord {"id", "name", "takenAtMs", "values"}
//   SnapshotHeader {"id", "name", "takenAtMs", "valueCount"}
//   DiffRow        {"key", "typeName", "valA", "valB"}
// Reading takes an object (members in any order, unknown ones skipped) or an array of exactly the
// fields in this order; every field is required and takenAtMs must be an integer.

#include "wirebench/core/json/record.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/core/variable.hpp"
#include "wirebench/host/runtime_store.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wb::host {

class Host;

inline constexpr std::string_view kSnapshotsKey = "snapshots";

struct SnapshotValue {
    std::string key;        // the variable's name
    std::string type_name;  // JSON "typeName"
    nlohmann::json value;
    friend bool operator==(const SnapshotValue&, const SnapshotValue&) = default;
};

struct SnapshotRecord {
    std::string id;              // version 4 UUID, lower-case hyphenated
    std::string name;
    std::int64_t taken_at_ms = 0;  // JSON "takenAtMs": ms since the UNIX epoch
    std::vector<SnapshotValue> values;
    friend bool operator==(const SnapshotRecord&, const SnapshotRecord&) = default;
};

// One row of the snapshot list.
struct SnapshotHeader {
    std::string id;
    std::string name;
    std::int64_t taken_at_ms = 0;    // JSON "takenAtMs"
    std::uint64_t value_count = 0;   // JSON "valueCount"
    friend bool operator==(const SnapshotHeader&, const SnapshotHeader&) = default;
};

// A key whose values differ between snapshots A and B.
struct DiffRow {
    std::string key;
    std::string type_name;  // JSON "typeName", from A
    nlohmann::json val_a;   // JSON "valA"
    nlohmann::json val_b;   // JSON "valB"
    friend bool operator==(const DiffRow&, const DiffRow&) = default;
};

const json::Record& json_record(json::Tag<SnapshotValue>);
const json::Record& json_record(json::Tag<SnapshotRecord>);
const json::Record& json_record(json::Tag<SnapshotHeader>);
const json::Record& json_record(json::Tag<DiffRow>);

nlohmann::json serialize(const SnapshotRecord& record);
nlohmann::json serialize(const SnapshotHeader& header);
nlohmann::json serialize(const std::vector<SnapshotHeader>& headers);
nlohmann::json serialize(const std::vector<DiffRow>& rows);

// ---------------------------------------------------------------------------------------------
// Store access

// The stored list, in stored order: empty when the key is absent, the reader's message when the
// stored value is not an array of readable records (one bad element is enough).
std::expected<std::vector<SnapshotRecord>, std::string> read_snapshots(const RuntimeStore& store,
                                                                       std::string_view connection_id);

// The stored list; an absent or unreadable value gives an empty list and no error.
std::vector<SnapshotRecord> load_snapshots(const RuntimeStore& store, std::string_view connection_id);

// The text of a change refused because the stored list cannot be read.
std::string unreadable_snapshots_text(std::string_view connection_id, std::string_view reason);

// Load, change and save one connection's list as one step, serialised with every other change of
// the store. `change` edits the loaded list in place or answers an error text, which ends the
// update with nothing saved. Fails with unreadable_snapshots_text when the stored value cannot be
// read, or with the store's error text ("io: ..."); after a failed write memory and file both
// keep the old list.
using SnapshotChange = std::function<std::expected<void, std::string>(std::vector<SnapshotRecord>&)>;
std::expected<void, std::string> update_snapshots(RuntimeStore& store, std::string_view connection_id,
                                                  const SnapshotChange& change);

// Writes the whole list under "snapshots" (through update_snapshots, so it never replaces an
// unreadable stored list).
std::expected<void, std::string> save_snapshots(RuntimeStore& store, std::string_view connection_id,
                                                const std::vector<SnapshotRecord>& snapshots);

// ---------------------------------------------------------------------------------------------
// Operations

// One header per stored snapshot, in stored order.
std::vector<SnapshotHeader> list_snapshot_headers(const RuntimeStore& store, std::string_view connection_id);

// The first stored snapshot whose id equals `id` byte for byte.
std::optional<SnapshotRecord> find_snapshot(const RuntimeStore& store, std::string_view connection_id,
                                            std::string_view id);

// The first record of a loaded list with that id, or "snapshot {id} not found".
std::expected<const SnapshotRecord*, std::string> snapshot_not_found(const std::vector<SnapshotRecord>& snapshots,
                                                                     std::string_view id);

// The name a snapshot is stored under: the text with its surrounding blanks taken off, or
// kBlankSnapshotName when nothing is left. A nameless row in a list cannot be told from the next.
inline constexpr std::string_view kBlankSnapshotName = "a snapshot name cannot be blank";
std::expected<std::string, std::string> snapshot_name(std::string_view text);

// Stores a new snapshot (new UUID, the current time) in front of the list and returns its header.
// The name is taken by snapshot_name; no check of the number of values or duplicate keys.
std::expected<SnapshotHeader, std::string> capture_snapshot(RuntimeStore& store, std::string_view connection_id,
                                                            std::vector<SnapshotValue> values, std::string name);

// The values of A that B also holds but with another value (strict JSON equality: 1 and 1.0
// differ), in A's order; for a key B holds twice its last entry counts. Fails with
// "snapshot {} not found" for A first, then B.
std::expected<std::vector<DiffRow>, std::string> diff_snapshot_values(const RuntimeStore& store,
                                                                      std::string_view connection_id,
                                                                      std::string_view id_a, std::string_view id_b);

// Reads a JSON array of snapshots ("invalid JSON: {}" with the reader's message; only white
// space may follow), keeps those whose id is not stored yet (in text order; two new ones with one
// id are both kept), puts them ahead of the stored ones and sorts the list stably by takenAtMs,
// newest first; saves it (also when nothing was kept) and answers how many were kept.
std::expected<std::uint64_t, std::string> import_snapshot_json(RuntimeStore& store, std::string_view connection_id,
                                                               std::string_view text);

// The stored snapshots (all, or those with the id, in stored order) as a pretty JSON array (two
// spaces per level, members in the order above, no final line break); "[]" when none.
std::expected<std::string, std::string> export_snapshots_json(const RuntimeStore& store, std::string_view connection_id,
                                                              std::optional<std::string_view> id);

// The first stored snapshot with the id, or "snapshot {id} not found".
std::expected<SnapshotRecord, std::string> require_snapshot(const RuntimeStore& store, std::string_view connection_id,
                                                            std::string_view id);

// Renames the first snapshot with the id (the name taken by snapshot_name); an unknown id saves
// the list unchanged.
std::expected<void, std::string> rename_snapshot(RuntimeStore& store, std::string_view connection_id,
                                                 std::string_view id, std::string name);

// Removes every snapshot with the id; an unknown id saves the list unchanged.
std::expected<void, std::string> delete_snapshots(RuntimeStore& store, std::string_view connection_id,
                                                  std::string_view id);

// The values a capture takes: for each variable in list order whose latest update exists and is
// ok, {name, typeName, a copy of the value}. The caller holds the lock of its value table.
std::vector<SnapshotValue> collect_snapshot_values(const std::vector<VariableDef>& variables,
                                                   const std::unordered_map<std::string, ValueUpdate>& latest_values);
std::vector<SnapshotValue> collect_snapshot_values(const std::vector<VariableDef>& variables,
                                                   const std::map<std::string, ValueUpdate>& latest_values);

// What a capture of the running session takes.
struct RunningValues {
    std::vector<SnapshotValue> values;  // collect_snapshot_values over the active variables
    std::uint64_t variable_count = 0;   // the number of active variables
};

// The running session's values for a snapshot of `connection_id`. Refused with
// "connection {} is not running" when no session runs or the one that runs belongs to another
// connection, so that a session's values are never stored under some other connection's id.
// Holds the host's value table only while collecting.
Task<std::expected<RunningValues, std::string>> collect_running_values(Host& host, std::string connection_id);

}  // namespace wb::host
