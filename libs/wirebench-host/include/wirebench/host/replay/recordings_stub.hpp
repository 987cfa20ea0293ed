#pragma once
// Stand-in for the recordings store until it lands: the two records the replay operations hand
// back, and the two store calls they make.

#include "wirebench/host/recording.hpp"
#include "wirebench/host/runtime_store.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {

struct ReplayRecord {
    std::string id;
    std::string name;
    std::int64_t created_at_ms = 0;
    std::vector<ReplayItem> items;
};

struct ReplayHeader {
    std::string id;
    std::string name;
    std::int64_t created_at_ms = 0;
    std::uint64_t item_count = 0;
    std::int64_t duration_ms = 0;
    friend bool operator==(const ReplayHeader&, const ReplayHeader&) = default;
};

ReplayHeader replay_header(const ReplayRecord& record);
std::optional<ReplayRecord> get_replay(const RuntimeStore& store, std::string_view connection_id, std::string_view id);
std::expected<void, std::string> insert_replay(RuntimeStore& store, std::string_view connection_id, ReplayRecord record);

}  // namespace wb::host
