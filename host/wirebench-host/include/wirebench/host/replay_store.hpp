#pragma once
// Recordings: named lists of time-stamped value changes of one connection, kept in the runtime
// store under the connection's scope and the key "replays" as a JSON array, newest first.
//
// Every operation loads the list from the store; the ones that change it go through
// update_replays, which holds the store's write lock over the whole load-change-save, so that a
// recording stored while an import runs is never lost. A stored value that exists but cannot be
// read lists as empty, and no change is ever saved over it: the change fails with
// unreadable_replays_text and the stored value stays as it is.
//
// JSON forms (json::to_value / json::to_text; text keeps this member order):
//   ReplayItem   {"tMs", "key", "value"}
//   ReplayRecord {"id", "name", "createdAtMs", "items"}
//   ReplayHeader {"id", "name", "createdAtMs", "itemCount", "durationMs"}
// Reading takes an object (members in any order, unknown ones skipped) or an array of exactly the
// values in this order; every member is required, and tMs and createdAtMs must be JSON integers
// within the signed 64-bit range (12.5 and 1e3 are refused).

#include "wirebench/core/json/record.hpp"
#include "wirebench/host/recording.hpp"
#include "wirebench/host/runtime_store.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {

inline constexpr std::string_view kReplaysKey = "replays";

// One stored recording.
struct ReplayRecord {
    std::string id;                  // version 4 UUID, lower-case hyphenated
    std::string name;
    std::int64_t created_at_ms = 0;  // JSON "createdAtMs": ms since the UNIX epoch
    std::vector<ReplayItem> items;   // in recording order
};

// The list row of a recording; computed, never stored.
struct ReplayHeader {
    std::string id;
    std::string name;
    std::int64_t created_at_ms = 0;  // JSON "createdAtMs"
    std::uint64_t item_count = 0;    // JSON "itemCount"
    std::int64_t duration_ms = 0;    // JSON "durationMs": last tMs - first tMs, 0 when negative or empty
    friend bool operator==(const ReplayHeader&, const ReplayHeader&) = default;
};

const json::Record& json_record(json::Tag<ReplayItem>);
const json::Record& json_record(json::Tag<ReplayRecord>);
const json::Record& json_record(json::Tag<ReplayHeader>);

nlohmann::json serialize(const ReplayRecord& record);
nlohmann::json serialize(const ReplayHeader& header);
nlohmann::json serialize(const std::vector<ReplayHeader>& headers);

// The header of a record.
ReplayHeader replay_header(const ReplayRecord& record);

// ---------------------------------------------------------------------------------------------
// Store access

// The stored list, in stored order: empty when the key is absent, the reader's message when the
// stored value is not an array of readable records.
std::expected<std::vector<ReplayRecord>, std::string> read_replays(const RuntimeStore& store,
                                                                   std::string_view connection_id);

// The stored list; an absent or unreadable value gives an empty list and no error.
std::vector<ReplayRecord> load_replays(const RuntimeStore& store, std::string_view connection_id);

// The text of a change refused because the stored list cannot be read.
std::string unreadable_replays_text(std::string_view connection_id, std::string_view reason);

// Load, change and save one connection's list as one step, serialised with every other change of
// the store. `change` edits the loaded list in place or answers an error text, which ends the
// update with nothing saved. Fails with unreadable_replays_text when the stored value cannot be
// read, or with the store's error text; a failed write leaves memory and file as they were.
using ReplayChange = std::function<std::expected<void, std::string>(std::vector<ReplayRecord>&)>;
std::expected<void, std::string> update_replays(RuntimeStore& store, std::string_view connection_id,
                                                const ReplayChange& change);

// Writes the whole list under "replays" (through update_replays).
std::expected<void, std::string> save_replays(RuntimeStore& store, std::string_view connection_id,
                                              const std::vector<ReplayRecord>& replays);

// ---------------------------------------------------------------------------------------------
// Operations. None checks that a connection with the id exists.

// One header per stored recording, in stored order.
std::vector<ReplayHeader> list_replays(const RuntimeStore& store, std::string_view connection_id);

// The first stored recording whose id equals `id` byte for byte.
std::optional<ReplayRecord> get_replay(const RuntimeStore& store, std::string_view connection_id, std::string_view id);

// Stores a new recording (new UUID, createdAtMs now) in front of the list; its header.
std::expected<ReplayHeader, std::string> save_replay(RuntimeStore& store, std::string_view connection_id,
                                                     std::string name, std::vector<ReplayItem> items);

// Renames the first recording with the id; an unknown id saves the list unchanged. A name of
// nothing but white space is refused ("a recording's name cannot be blank") and changes nothing.
std::expected<void, std::string> rename_replay(RuntimeStore& store, std::string_view connection_id,
                                               std::string_view id, std::string name);

// Removes every recording with the id; an unknown id saves the list unchanged.
std::expected<void, std::string> delete_replay(RuntimeStore& store, std::string_view connection_id,
                                               std::string_view id);

// Reads a JSON array of recordings ("invalid JSON: {}" with the reader's message), keeps those
// whose id is not stored yet (two new ones with one id are both kept), puts them ahead of the
// stored ones and sorts the list stably by createdAtMs, newest first; saves it (also when nothing
// was kept) and answers how many were kept.
std::expected<std::uint64_t, std::string> import_replay_json(RuntimeStore& store, std::string_view connection_id,
                                                             std::string_view text);

// The stored recordings (all, or those with the id) as a pretty JSON array (two spaces per
// level, members in the order above, no final line break); "[]" when none.
std::expected<std::string, std::string> export_replay_json(const RuntimeStore& store, std::string_view connection_id,
                                                           std::optional<std::string_view> id);

// Makes a snapshot of the first min(up_to_index, count - 1) + 1 items of a recording (per key
// the last value, keys in byte order, typeName empty), named "{name} @ {n}", and puts it in front
// of the connection's snapshots. "recording {} not found" when no recording has the id.
std::expected<void, std::string> snapshot_from_replay(RuntimeStore& store, std::string_view connection_id,
                                                      std::string_view replay_id, std::uint64_t up_to_index);

}  // namespace wb::host
