/*
 * Keeps a list of named value snapshots per connection in the runtime store, as one JSON value
 * under kSnapshotsKey. Writers hand a change to update_snapshots, which reads the list, edits it
 * in memory and gives the result back to the store in one update. Readers go through
 * load_snapshots, work on their own copy and see an unreadable list as empty, while writers refuse
 * to touch such a list. Values for a new snapshot come from collect_running_values or
 * collect_snapshot_values and are then passed to capture_snapshot.
 */
#include "wirebench/host/snapshots.hpp"

#include "wirebench/core/json_util.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace wb::host {

namespace {

// A null pointer means nothing is stored yet and gives an empty list, which is a success. Only a
// value that does not convert to records is an error, and callers rely on that difference to avoid
// overwriting it.
std::expected<std::vector<SnapshotRecord>, std::string> read_stored(const nlohmann::json* stored) {
    if (!stored) return std::vector<SnapshotRecord>{};
    auto list = json::from_value<std::vector<SnapshotRecord>>(*stored);
    if (!list) return std::unexpected(list.error().text());
    return std::move(*list);
}

// The result follows the order of the variables, not of the table, so both map types give the same
// list. A variable with no latest value, or whose latest value is not ok, is left out: with
// variables a, b, c, where a is ok, b is missing and c failed, only a is returned.
template <class Table>
std::vector<SnapshotValue> collect(const std::vector<VariableDef>& variables, const Table& latest) {
    std::vector<SnapshotValue> out;
    for (const VariableDef& v : variables) {
        const auto it = latest.find(v.name);
        if (it == latest.end() || !it->second.ok) continue;
        out.push_back(SnapshotValue{v.name, v.type_name, it->second.value});
    }
    return out;
}

}  // namespace

const json::Record& json_record(json::Tag<SnapshotValue>) {
    static const json::Record r("SnapshotValue", {
        json::required<&SnapshotValue::key>("key"),
        json::required<&SnapshotValue::type_name>("typeName"),
        json::required<&SnapshotValue::value>("value"),
    });
    return r;
}

// These keys are the stored form as well as the form of export and import, so renaming one also
// affects lists already saved and files already exported. The static record is built on the first
// call and then shared by reference.
const json::Record& json_record(json::Tag<SnapshotRecord>) {
    static const json::Record r("SnapshotRecord", {
        json::required<&SnapshotRecord::id>("id"),
        json::required<&SnapshotRecord::name>("name"),
        json::required<&SnapshotRecord::taken_at_ms>("takenAtMs"),
        json::required<&SnapshotRecord::values>("values"),
    });
    return r;
}

const json::Record& json_record(json::Tag<SnapshotHeader>) {
    static const json::Record r("SnapshotHeader", {
        json::required<&SnapshotHeader::id>("id"),
        json::required<&SnapshotHeader::name>("name"),
        json::required<&SnapshotHeader::taken_at_ms>("takenAtMs"),
        json::required<&SnapshotHeader::value_count>("valueCount"),
    });
    return r;
}

const json::Record& json_record(json::Tag<DiffRow>) {
    static const json::Record r("DiffRow", {
        json::required<&DiffRow::key>("key"),
        json::required<&DiffRow::type_name>("typeName"),
        json::required<&DiffRow::val_a>("valA"),
        json::required<&DiffRow::val_b>("valB"),
    });
    return r;
}

nlohmann::json serialize(const SnapshotRecord& record) { return json::to_value(record); }
nlohmann::json serialize(const SnapshotHeader& header) { return json::to_value(header); }
nlohmann::json serialize(const std::vector<SnapshotHeader>& headers) { return json::to_value(headers); }
nlohmann::json serialize(const std::vector<DiffRow>& rows) { return json::to_value(rows); }

// The callback converts the stored value while the store lends it, so no pointer into the store is
// kept after the read returns.
std::expected<std::vector<SnapshotRecord>, std::string> read_snapshots(const RuntimeStore& store,
                                                                       std::string_view connection_id) {
    std::expected<std::vector<SnapshotRecord>, std::string> list;
    store.read(connection_id, kSnapshotsKey, [&list](const nlohmann::json* stored) { list = read_stored(stored); });
    return list;
}

// Drops the reason for a failed read and returns an empty list. Use it for reading only: a list
// obtained here and written back could not tell unreadable data from none.
std::vector<SnapshotRecord> load_snapshots(const RuntimeStore& store, std::string_view connection_id) {
    auto list = read_snapshots(store, connection_id);
    if (!list) return {};
    return std::move(*list);
}

std::string unreadable_snapshots_text(std::string_view connection_id, std::string_view reason) {
    return fmt::format("the stored snapshots of {} cannot be read ({}); they are left unchanged", connection_id,
                       reason);
}

// The one path by which this code writes snapshots. The change edits a freshly read list inside
// the store's update, so callers need not load the list beforehand. An error from the change is
// passed on in place of a new value. The step holds the change by reference, so it is valid only
// during this call.
std::expected<void, std::string> update_snapshots(RuntimeStore& store, std::string_view connection_id,
                                                  const SnapshotChange& change) {
    RuntimeStore::Change step = [&change, connection_id](const nlohmann::json* stored)
        -> std::expected<nlohmann::json, std::string> {
        auto list = read_stored(stored);
        // Saving over a list we could not read would silently drop every snapshot in it.
        if (!list) return std::unexpected(unreadable_snapshots_text(connection_id, list.error()));
        if (auto changed = change(*list); !changed) return std::unexpected(std::move(changed.error()));
        return json::to_value(*list);
    };
    return store.update(connection_id, kSnapshotsKey, step);
}

// Replaces the whole list, yet still goes through update_snapshots, so it fails when the present
// list cannot be read.
std::expected<void, std::string> save_snapshots(RuntimeStore& store, std::string_view connection_id,
                                                const std::vector<SnapshotRecord>& snapshots) {
    SnapshotChange replace = [&snapshots](std::vector<SnapshotRecord>& list) -> std::expected<void, std::string> {
        list = snapshots;
        return {};
    };
    return update_snapshots(store, connection_id, replace);
}

std::vector<SnapshotHeader> list_snapshot_headers(const RuntimeStore& store, std::string_view connection_id) {
    std::vector<SnapshotHeader> headers;
    // The loaded list is a private copy, so its strings can be moved out. The values are needed
    // only for their count.
    for (SnapshotRecord& s : load_snapshots(store, connection_id)) {
        headers.push_back(SnapshotHeader{std::move(s.id), std::move(s.name), s.taken_at_ms, s.values.size()});
    }
    return headers;
}

std::optional<SnapshotRecord> find_snapshot(const RuntimeStore& store, std::string_view connection_id,
                                            std::string_view id) {
    for (SnapshotRecord& s : load_snapshots(store, connection_id)) {
        if (s.id == id) return std::move(s);
    }
    return std::nullopt;
}

// Returns the record when the id is present and the error text when it is not. The pointer refers
// into the given vector, which must outlive it and stay unmodified while it is used.
std::expected<const SnapshotRecord*, std::string> snapshot_not_found(const std::vector<SnapshotRecord>& snapshots,
                                                                     std::string_view id) {
    for (const SnapshotRecord& s : snapshots) {
        if (s.id == id) return &s;
    }
    return std::unexpected(fmt::format("snapshot {} not found", id));
}

// Returns the trimmed name, so \"  Run 1 \" is kept as \"Run 1\", and text made only of spaces is
// refused. Capture and rename both use it, which gives them the same rule.
std::expected<std::string, std::string> snapshot_name(std::string_view text) {
    std::string name = trim_unicode_space(text);
    if (name.empty()) return std::unexpected(std::string(kBlankSnapshotName));
    return name;
}

std::expected<SnapshotHeader, std::string> capture_snapshot(RuntimeStore& store, std::string_view connection_id,
                                                            std::vector<SnapshotValue> values, std::string name) {
    // The name is checked before anything is built or stored, so a blank one leaves the list
    // untouched.
    auto kept = snapshot_name(name);
    if (!kept) return std::unexpected(std::move(kept.error()));
    name = std::move(*kept);
    SnapshotRecord record;
    record.taken_at_ms = now_ms();
    record.id = new_uuid_v4();
    record.name = std::move(name);
    record.values = std::move(values);
    // The header must be filled in here, because the insert below moves the record away.
    SnapshotHeader header{record.id, record.name, record.taken_at_ms, record.values.size()};

    SnapshotChange insert = [&record](std::vector<SnapshotRecord>& list) -> std::expected<void, std::string> {
        // New snapshots go to the front, which matches the newest-first order that import sorts
        // into.
        list.insert(list.begin(), std::move(record));
        return {};
    };
    if (auto saved = update_snapshots(store, connection_id, insert); !saved) return std::unexpected(saved.error());
    return header;
}

// Compares only keys that both snapshots hold; a key found in just one gives no row. With a = {x:
// 1, y: 2} and b = {y: 3, z: 4} the result is the single row y, 2, 3. Rows follow the order of the
// first snapshot and take their type name from it. An unreadable list reports the first id as not
// found.
std::expected<std::vector<DiffRow>, std::string> diff_snapshot_values(const RuntimeStore& store,
                                                                      std::string_view connection_id,
                                                                      std::string_view id_a, std::string_view id_b) {
    const std::vector<SnapshotRecord> list = load_snapshots(store, connection_id);
    auto a = snapshot_not_found(list, id_a);
    if (!a) return std::unexpected(a.error());
    auto b = snapshot_not_found(list, id_b);
    if (!b) return std::unexpected(b.error());

    std::unordered_map<std::string_view, const SnapshotValue*> in_b;
    // The map borrows keys and values from the loaded list, which stays alive and unchanged until
    // the function returns. If a key occurs twice, the later value counts.
    for (const SnapshotValue& v : (*b)->values) in_b.insert_or_assign(v.key, &v);

    std::vector<DiffRow> rows;
    for (const SnapshotValue& va : (*a)->values) {
        const auto it = in_b.find(va.key);
        if (it == in_b.end()) continue;
        const SnapshotValue& vb = *it->second;
        if (json_strict_equal(va.value, vb.value)) continue;
        rows.push_back(DiffRow{va.key, va.type_name, va.value, vb.value});
    }
    return rows;
}

// Adds the snapshots whose id is not stored yet and returns how many were added. A stored snapshot
// wins over an imported one with the same id. Text that does not parse is refused before the store
// is touched.
std::expected<std::uint64_t, std::string> import_snapshot_json(RuntimeStore& store, std::string_view connection_id,
                                                               std::string_view text) {
    auto imported = json::from_text<std::vector<SnapshotRecord>>(text);
    if (!imported) return std::unexpected(fmt::format("invalid JSON: {}", imported.error().text()));
    std::uint64_t kept = 0;
    SnapshotChange merge = [&](std::vector<SnapshotRecord>& list) -> std::expected<void, std::string> {
        // The set holds views of the ids inside the list, so all lookups must be finished before
        // the stored records are moved out further down.
        std::unordered_set<std::string_view> stored;
        for (const SnapshotRecord& s : list) stored.insert(s.id);
        std::vector<SnapshotRecord> merged;
        merged.reserve(imported->size() + list.size());
        for (SnapshotRecord& s : *imported) {
            if (stored.contains(s.id)) continue;
            merged.push_back(std::move(s));
        }
        // Counted before the stored records join, so that it covers the imported ones only.
        kept = merged.size();
        for (SnapshotRecord& s : list) merged.push_back(std::move(s));
        // Newest first; the stable sort keeps imported records ahead of stored ones taken at the
        // same time. Imported times 200, 300 and stored times 300, 100 become 300 (imported), 300
        // (stored), 200, 100.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const SnapshotRecord& a, const SnapshotRecord& b) { return a.taken_at_ms > b.taken_at_ms; });
        list = std::move(merged);
        return {};
    };
    if (auto saved = update_snapshots(store, connection_id, merge); !saved) return std::unexpected(saved.error());
    return kept;
}

// Writes a list even for a single id, so the output has the shape that import_snapshot_json reads.
// An id that matches nothing exports an empty list and is not an error.
std::expected<std::string, std::string> export_snapshots_json(const RuntimeStore& store, std::string_view connection_id,
                                                              std::optional<std::string_view> id) {
    std::vector<SnapshotRecord> selection = load_snapshots(store, connection_id);
    if (id) std::erase_if(selection, [&](const SnapshotRecord& s) { return s.id != *id; });
    std::string out;
    out.reserve(128);
    json::TextWriter w(out, json::Style::Pretty);
    json::write(w, selection);
    return out;
}

std::expected<SnapshotRecord, std::string> require_snapshot(const RuntimeStore& store, std::string_view connection_id,
                                                            std::string_view id) {
    auto found = find_snapshot(store, connection_id, id);
    if (!found) return std::unexpected(fmt::format("snapshot {} not found", id));
    return std::move(*found);
}

// An id that is not in the list still counts as success; the list is then written back with the
// same content.
std::expected<void, std::string> rename_snapshot(RuntimeStore& store, std::string_view connection_id,
                                                 std::string_view id, std::string name) {
    auto kept = snapshot_name(name);
    if (!kept) return std::unexpected(std::move(kept.error()));
    name = std::move(*kept);
    SnapshotChange rename = [&](std::vector<SnapshotRecord>& list) -> std::expected<void, std::string> {
        auto it = std::find_if(list.begin(), list.end(), [&](const SnapshotRecord& s) { return s.id == id; });
        if (it != list.end()) it->name = std::move(name);
        return {};
    };
    return update_snapshots(store, connection_id, rename);
}

// Removes each record with this id; finding none is also a success.
std::expected<void, std::string> delete_snapshots(RuntimeStore& store, std::string_view connection_id,
                                                  std::string_view id) {
    SnapshotChange remove = [&](std::vector<SnapshotRecord>& list) -> std::expected<void, std::string> {
        std::erase_if(list, [&](const SnapshotRecord& s) { return s.id == id; });
        return {};
    };
    return update_snapshots(store, connection_id, remove);
}

std::vector<SnapshotValue> collect_snapshot_values(const std::vector<VariableDef>& variables,
                                                   const std::unordered_map<std::string, ValueUpdate>& latest_values) {
    return collect(variables, latest_values);
}

std::vector<SnapshotValue> collect_snapshot_values(const std::vector<VariableDef>& variables,
                                                   const std::map<std::string, ValueUpdate>& latest_values) {
    return collect(variables, latest_values);
}

namespace {

// The id of the connection whose session runs now, none when no session runs.
Task<std::optional<std::string>> running_connection(Host& host) {
    const bool running = co_await host.session_running();
    if (!running) co_return std::nullopt;
    co_return co_await host.active_connection();
}

}  // namespace

// Checks that the connection is the running one both before and after the reads, since the session
// can change at each co_await. An empty optional never equals the id, so a stopped session is
// refused as well.
Task<std::expected<RunningValues, std::string>> collect_running_values(Host& host, std::string connection_id) {
    const std::string refused = fmt::format("connection {} is not running", connection_id);
    const std::optional<std::string> before = co_await running_connection(host);
    if (before != connection_id) co_return std::unexpected(refused);
    std::vector<VariableDef> variables = co_await host.active_variables();
    RunningValues out;
    // Counts the variables asked for, so it can exceed the number of values, which leaves out
    // those without an ok value.
    out.variable_count = variables.size();
    out.values = collect_snapshot_values(variables, co_await host.latest_values_of(variables));
    // A connect that slipped in between would have handed us another connection's values.
    const std::optional<std::string> after = co_await running_connection(host);
    if (after != connection_id) co_return std::unexpected(refused);
    co_return out;
}

}  // namespace wb::host
