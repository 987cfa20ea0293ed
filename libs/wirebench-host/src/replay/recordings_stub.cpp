// Stand-in for the recordings store until it lands.

#include "wirebench/host/replay/recordings_stub.hpp"

namespace wb::host {

namespace {

std::vector<ReplayRecord> load(const RuntimeStore& store, std::string_view connection_id) {
    std::vector<ReplayRecord> out;
    auto stored = store.get(connection_id, "replays");
    // A missing or non-array value counts as an empty list, so get_replay finds nothing and
    // insert_replay starts a new list.
    if (!stored || !stored->is_array()) return out;
    for (const auto& r : *stored) {
        ReplayRecord record;
        record.id = r.value("id", "");
        record.name = r.value("name", "");
        record.created_at_ms = r.value("createdAtMs", std::int64_t{0});
        for (const auto& i : r.value("items", nlohmann::json::array())) {
            ReplayItem item;
            item.t_ms = i.value("tMs", std::int64_t{0});
            item.key = i.value("key", "");
            item.value = i.value("value", nlohmann::json());
            record.items.push_back(std::move(item));
        }
        out.push_back(std::move(record));
    }
    return out;
}

// The keys must match those that load reads: insert_replay writes back every loaded record through
// this function, so a key known to only one side would be lost.
nlohmann::json to_json(const ReplayRecord& record) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& i : record.items) items.push_back({{"tMs", i.t_ms}, {"key", i.key}, {"value", i.value}});
    return {{"id", record.id}, {"name", record.name}, {"createdAtMs", record.created_at_ms}, {"items", items}};
}

}  // namespace

ReplayHeader replay_header(const ReplayRecord& record) {
    ReplayHeader h;
    h.id = record.id;
    h.name = record.name;
    h.created_at_ms = record.created_at_ms;
    h.item_count = record.items.size();
    // The span from the first to the last item, not the last time itself: items at 100, 250 and
    // 900 ms give 800. It stays 0 for an empty list and is held at 0 when the last item is earlier
    // than the first.
    if (!record.items.empty()) h.duration_ms = std::max<std::int64_t>(0, record.items.back().t_ms - record.items.front().t_ms);
    return h;
}

std::optional<ReplayRecord> get_replay(const RuntimeStore& store, std::string_view connection_id, std::string_view id) {
    for (auto& r : load(store, connection_id)) {
        if (r.id == id) return std::move(r);
    }
    return std::nullopt;
}

std::expected<void, std::string> insert_replay(RuntimeStore& store, std::string_view connection_id, ReplayRecord record) {
    auto list = load(store, connection_id);
    // New records go to the front, so [b, a] plus c is stored as [c, b, a], and get_replay meets
    // the newest first if an id occurs twice.
    list.insert(list.begin(), std::move(record));
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : list) out.push_back(to_json(r));
    auto saved = store.set(connection_id, "replays", std::move(out));
    if (!saved) return std::unexpected(to_string(saved.error()));
    return {};
}

}  // namespace wb::host
