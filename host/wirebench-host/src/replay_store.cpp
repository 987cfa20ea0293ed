/*
 * Keeps a connection's recordings as one JSON list under kReplaysKey in the runtime store. Readers
 * go through load_replays, which turns a list that cannot be parsed into an empty one, while
 * read_replays reports that failure. Changes to the list go through update_replays: it parses the
 * stored list, lets a ReplayChange callback edit it in place, and hands the result back to the
 * store as JSON. snapshot_from_replay crosses over to the snapshot store, folding the start of a
 * recording into one value per key.
 */
#include "wirebench/host/replay_store.hpp"

#include "wirebench/host/host.hpp"
#include "wirebench/host/snapshots.hpp"
#include "wirebench/host/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_set>

namespace wb::host {

namespace {

// Nothing stored yet is a valid state and gives an empty list; only JSON that does not fit
// ReplayRecord is an error. Callers depend on this difference to tell a new connection from a
// damaged list.
std::expected<std::vector<ReplayRecord>, std::string> read_stored(const nlohmann::json* stored) {
    if (!stored) return std::vector<ReplayRecord>{};
    auto list = json::from_value<std::vector<ReplayRecord>>(*stored);
    if (!list) return std::unexpected(list.error().text());
    return std::move(*list);
}

}  // namespace

const json::Record& json_record(json::Tag<ReplayItem>) {
    static const json::Record r("ReplayItem", {
        json::required<&ReplayItem::t_ms>("tMs"),
        json::required<&ReplayItem::key>("key"),
        json::required<&ReplayItem::value>("value"),
    });
    return r;
}

// These keys serve the stored list as well as imported and exported files, so renaming one affects
// recordings already saved and files already exported.
const json::Record& json_record(json::Tag<ReplayRecord>) {
    static const json::Record r("ReplayRecord", {
        json::required<&ReplayRecord::id>("id"),
        json::required<&ReplayRecord::name>("name"),
        json::required<&ReplayRecord::created_at_ms>("createdAtMs"),
        json::required<&ReplayRecord::items>("items"),
    });
    return r;
}

// The header is derived from a record by replay_header and is not part of the stored list, so its
// keys matter only to those who receive it.
const json::Record& json_record(json::Tag<ReplayHeader>) {
    static const json::Record r("ReplayHeader", {
        json::required<&ReplayHeader::id>("id"),
        json::required<&ReplayHeader::name>("name"),
        json::required<&ReplayHeader::created_at_ms>("createdAtMs"),
        json::required<&ReplayHeader::item_count>("itemCount"),
        json::required<&ReplayHeader::duration_ms>("durationMs"),
    });
    return r;
}

nlohmann::json serialize(const ReplayRecord& record) { return json::to_value(record); }
nlohmann::json serialize(const ReplayHeader& header) { return json::to_value(header); }
nlohmann::json serialize(const std::vector<ReplayHeader>& headers) { return json::to_value(headers); }

// Builds the short form of a record without its items. The duration is the last item's time minus
// the first's, so it relies on the order of the items and does not search for the smallest or
// largest time. Times 1000, 1800, 4500 give 3500; a single item gives 0.
ReplayHeader replay_header(const ReplayRecord& record) {
    ReplayHeader h;
    h.id = record.id;
    h.name = record.name;
    h.created_at_ms = record.created_at_ms;
    h.item_count = record.items.size();
    if (!record.items.empty()) {
        // tMs comes from imported files: the difference must not overflow.
        std::int64_t span = 0;
        if (!__builtin_sub_overflow(record.items.back().t_ms, record.items.front().t_ms, &span)) {
            // Items that run backwards, such as first 500 and last 200, would give -300; the
            // duration is held at 0 instead.
            h.duration_ms = std::max<std::int64_t>(span, 0);
        } else {
            // The difference only overflows when the two times have opposite signs and lie far
            // apart. The comparison recovers the direction: a later last item saturates at the
            // largest value, an earlier one counts as 0 like any other negative span.
            h.duration_ms = record.items.back().t_ms > record.items.front().t_ms ? std::numeric_limits<std::int64_t>::max() : 0;
        }
    }
    return h;
}

// The result is carried out of the store's callback by reference. A default std::expected holds a
// value, so the list starts as an empty success until the callback assigns it.
std::expected<std::vector<ReplayRecord>, std::string> read_replays(const RuntimeStore& store,
                                                                   std::string_view connection_id) {
    std::expected<std::vector<ReplayRecord>, std::string> list;
    store.read(connection_id, kReplaysKey, [&list](const nlohmann::json* stored) { list = read_stored(stored); });
    return list;
}

// For callers that only show or look up recordings: an unreadable list looks the same as an empty
// one. Code that writes must not start from this result, since saving it back would replace the
// unreadable data; it belongs in update_replays.
std::vector<ReplayRecord> load_replays(const RuntimeStore& store, std::string_view connection_id) {
    auto list = read_replays(store, connection_id);
    if (!list) return {};
    return std::move(*list);
}

std::string unreadable_replays_text(std::string_view connection_id, std::string_view reason) {
    return fmt::format("the stored recordings of {} cannot be read ({}); they are left unchanged", connection_id,
                       reason);
}

// The single path for changing the list. The callback gets a parsed copy, so its edits reach the
// store only through the JSON returned by the step. When parsing or the callback fails, the step
// returns the error text and no new value.
std::expected<void, std::string> update_replays(RuntimeStore& store, std::string_view connection_id,
                                                const ReplayChange& change) {
    RuntimeStore::Change step = [&change, connection_id](const nlohmann::json* stored)
        -> std::expected<nlohmann::json, std::string> {
        auto list = read_stored(stored);
        // Saving over a list we could not read would silently drop every recording in it.
        if (!list) return std::unexpected(unreadable_replays_text(connection_id, list.error()));
        if (auto changed = change(*list); !changed) return std::unexpected(std::move(changed.error()));
        return json::to_value(*list);
    };
    return store.update(connection_id, kReplaysKey, step);
}

// Replaces the whole list, yet still parses the old one first because it runs through
// update_replays. An unreadable stored list therefore makes this fail too.
std::expected<void, std::string> save_replays(RuntimeStore& store, std::string_view connection_id,
                                              const std::vector<ReplayRecord>& replays) {
    ReplayChange replace = [&replays](std::vector<ReplayRecord>& list) -> std::expected<void, std::string> {
        list = replays;
        return {};
    };
    return update_replays(store, connection_id, replace);
}

std::vector<ReplayHeader> list_replays(const RuntimeStore& store, std::string_view connection_id) {
    std::vector<ReplayHeader> headers;
    for (const ReplayRecord& r : load_replays(store, connection_id)) headers.push_back(replay_header(r));
    return headers;
}

// Returns the first record with this id. Moving it out is fine because the loop runs over a
// temporary list of its own, not over the store's data. An unreadable list gives nullopt, just as
// an unknown id does.
std::optional<ReplayRecord> get_replay(const RuntimeStore& store, std::string_view connection_id, std::string_view id) {
    for (ReplayRecord& r : load_replays(store, connection_id)) {
        if (r.id == id) return std::move(r);
    }
    return std::nullopt;
}

std::expected<ReplayHeader, std::string> save_replay(RuntimeStore& store, std::string_view connection_id,
                                                     std::string name, std::vector<ReplayItem> items) {
    ReplayRecord record;
    record.id = new_uuid_v4();
    record.name = std::move(name);
    record.created_at_ms = now_ms();
    record.items = std::move(items);
    // The header must be taken before the insert, because the callback moves the record away and
    // leaves it without its items.
    ReplayHeader header = replay_header(record);
    ReplayChange insert = [&record](std::vector<ReplayRecord>& list) -> std::expected<void, std::string> {
        // New recordings go to the front, in keeping with the newest-first order that an import
        // sorts into.
        list.insert(list.begin(), std::move(record));
        return {};
    };
    if (auto saved = update_replays(store, connection_id, insert); !saved) return std::unexpected(saved.error());
    return header;
}

std::expected<void, std::string> rename_replay(RuntimeStore& store, std::string_view connection_id,
                                               std::string_view id, std::string name) {
    // Checked before the store is touched. Only ASCII whitespace counts as blank, and an empty
    // name is refused too because find_first_not_of finds nothing in it. The name is otherwise
    // kept as given, including spaces around it.
    if (name.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
        return std::unexpected(std::string("a recording's name cannot be blank"));
    }
    ReplayChange rename = [&](std::vector<ReplayRecord>& list) -> std::expected<void, std::string> {
        auto it = std::find_if(list.begin(), list.end(), [&](const ReplayRecord& r) { return r.id == id; });
        // An id that is not in the list is no error: the list goes back unchanged and the call
        // succeeds.
        if (it != list.end()) it->name = std::move(name);
        return {};
    };
    return update_replays(store, connection_id, rename);
}

// Deleting an unknown id succeeds as well, so repeating a delete does no harm. Every record
// carrying the id is removed.
std::expected<void, std::string> delete_replay(RuntimeStore& store, std::string_view connection_id,
                                               std::string_view id) {
    ReplayChange remove = [&](std::vector<ReplayRecord>& list) -> std::expected<void, std::string> {
        std::erase_if(list, [&](const ReplayRecord& r) { return r.id == id; });
        return {};
    };
    return update_replays(store, connection_id, remove);
}

// Merges a JSON list of recordings into the stored one and returns how many were added. A record
// whose id is already stored is skipped, so the stored version wins and importing the same file
// again adds 0.
std::expected<std::uint64_t, std::string> import_replay_json(RuntimeStore& store, std::string_view connection_id,
                                                             std::string_view text) {
    auto imported = json::from_text<std::vector<ReplayRecord>>(text);
    if (!imported) return std::unexpected(fmt::format("invalid JSON: {}", imported.error().text()));
    std::uint64_t kept = 0;
    ReplayChange merge = [&](std::vector<ReplayRecord>& list) -> std::expected<void, std::string> {
        // The set holds views into the ids of list, so the lookups have to finish before the
        // records of list are moved into merged below.
        std::unordered_set<std::string_view> stored;
        for (const ReplayRecord& r : list) stored.insert(r.id);
        std::vector<ReplayRecord> merged;
        merged.reserve(imported->size() + list.size());
        for (ReplayRecord& r : *imported) {
            if (stored.contains(r.id)) continue;
            merged.push_back(std::move(r));
        }
        // Counted before the stored records are appended, so the number covers imported ones only.
        kept = merged.size();
        for (ReplayRecord& r : list) merged.push_back(std::move(r));
        // Newest first. Imported records were placed ahead of stored ones and the sort is stable,
        // so they stay ahead on equal times: importing 200 and 300 into stored 300 and 100 gives
        // imported 300, stored 300, 200, 100.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const ReplayRecord& a, const ReplayRecord& b) { return a.created_at_ms > b.created_at_ms; });
        list = std::move(merged);
        return {};
    };
    if (auto saved = update_replays(store, connection_id, merge); !saved) return std::unexpected(saved.error());
    return kept;
}

// Writes a list even when one id is asked for, so the text has the shape import_replay_json
// parses. An id that matches nothing gives an empty list, not an error.
std::expected<std::string, std::string> export_replay_json(const RuntimeStore& store, std::string_view connection_id,
                                                           std::optional<std::string_view> id) {
    std::vector<ReplayRecord> selection = load_replays(store, connection_id);
    if (id) std::erase_if(selection, [&](const ReplayRecord& r) { return r.id != *id; });
    std::string out;
    out.reserve(128);
    json::TextWriter w(out, json::Style::Pretty);
    json::write(w, selection);
    return out;
}

// Rebuilds the values as they stood after the item at up_to_index, which is zero-based and
// inclusive, and stores them as a new snapshot at the front of the list.
std::expected<void, std::string> snapshot_from_replay(RuntimeStore& store, std::string_view connection_id,
                                                      std::string_view replay_id, std::uint64_t up_to_index) {
    const std::optional<ReplayRecord> replay = get_replay(store, connection_id, replay_id);
    if (!replay) return std::unexpected(fmt::format("recording {} not found", replay_id));
    const std::uint64_t count = replay->items.size();
    const std::uint64_t last = count == 0 ? 0 : count - 1;
    // The index is clamped before 1 is added, so even the largest 64-bit index cannot wrap to 0.
    // With 5 items, index 2 gives n = 3 and index 99 gives n = 5.
    const std::uint64_t n = std::min(up_to_index, last) + 1;

    // Keys and values are borrowed from replay, which must stay alive and unchanged until they are
    // copied into values.
    std::map<std::string_view, const nlohmann::json*> latest;  // byte order of the keys
    // An empty recording still has n = 1, so the second bound with count keeps the loop from
    // reading an item that does not exist.
    for (std::uint64_t i = 0; i < std::min(n, count); ++i) {
        const ReplayItem& item = replay->items[static_cast<std::size_t>(i)];
        // Later items overwrite earlier ones with the same key, so the last value up to the index
        // remains.
        latest.insert_or_assign(item.key, &item.value);
    }
    std::vector<SnapshotValue> values;
    values.reserve(latest.size());
    for (const auto& [key, value] : latest) values.push_back(SnapshotValue{std::string(key), std::string(), *value});

    SnapshotRecord snapshot;
    snapshot.id = new_uuid_v4();
    snapshot.name = fmt::format("{} @ {}", replay->name, n);
    snapshot.taken_at_ms = now_ms();
    snapshot.values = std::move(values);
    SnapshotChange insert = [&snapshot](std::vector<SnapshotRecord>& list) -> std::expected<void, std::string> {
        list.insert(list.begin(), std::move(snapshot));
        return {};
    };
    return update_snapshots(store, connection_id, insert);
}

}  // namespace wb::host
