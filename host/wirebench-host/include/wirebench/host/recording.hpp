#pragma once
// The value recorder's slot. Value publication appends to an active recording
// (record_published_values); starting, stopping and storing one are the replay operations of
// wirebench/host/replay/replay.hpp.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wb::host {

class RecordingJournal;  // wirebench/host/recording_journal.hpp

// One recorded value change.
struct ReplayItem {
    std::int64_t t_ms = 0;  // JSON "tMs": UNIX milliseconds when the value was published
    std::string key;        // the variable's name
    nlohmann::json value;
};

struct Recording {
    std::vector<ReplayItem> items;  // in publication order
    std::int64_t started_ms = 0;
    std::string id;  // the id the recording is stored under, chosen at its start
    // The name given at its start; blank when none was. It is the name the recording is stored
    // under, whoever stops it (another page, a page reloaded meanwhile, a router client).
    std::string name;
    // Where the items also go as they are recorded, so that a crash keeps them; null when the
    // journal could not be made (or there is no store): the recording then lives in memory only.
    std::shared_ptr<RecordingJournal> journal;
    // Items a stop took out and is storing now (0 while none is): meanwhile the recording goes on
    // in its slot, but does not end at its limit, so that it is never stored a second time under
    // its id; a failed store hands them back in front of `items`.
    std::size_t storing = 0;
};

// The Host's `recorder` slot: a recording in progress, or none.
struct RecorderState {
    std::optional<Recording> active;
};

}  // namespace wb::host
