// The recordings store: records and their JSON forms, the list operations, import and export, and
// snapshots made from recordings.

#include "wirebench/host/replay_store.hpp"
#include "wirebench/host/snapshots.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace wb::host {
namespace {

using nlohmann::json;
using wb::testing::TempDir;

constexpr std::string_view kConn = "conn-1";

// Each Fixture opens a store in its own temporary directory. dir is declared before store so that
// the store is released before the directory object is destroyed.
struct Fixture {
    TempDir dir;
    std::shared_ptr<RuntimeStore> store;
    Fixture() {
        auto s = RuntimeStore::open(dir.path());
        if (!s) ADD_FAILURE() << to_string(s.error());
        store = *s;
    }
    // Writes the raw list past the replay functions, which lets tests plant duplicate ids,
    // unsorted times and unreadable records. A failed ASSERT_TRUE returns from put only, not from
    // the calling test.
    void put(const json& replays) { ASSERT_TRUE(store->set(kConn, kReplaysKey, replays)); }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& h : list_replays(*store, kConn)) out.push_back(h.id);
        return out;
    }
};

ReplayItem item(std::int64_t t, std::string key, json value) {
    ReplayItem i;
    i.t_ms = t;
    i.key = std::move(key);
    i.value = std::move(value);
    return i;
}

json stored_record(std::string id, std::int64_t created, json items = json::array(), std::string name = "r") {
    return json{{"id", std::move(id)}, {"name", std::move(name)}, {"createdAtMs", created}, {"items", std::move(items)}};
}

TEST(ReplayStoreTest, HeadersCountItemsAndMeasureTheSpan) {
    struct Case {
        std::string what;
        std::vector<ReplayItem> items;
        std::uint64_t count;
        std::int64_t duration;
    };
    // The duration is the last item's time minus the first's in list order: 400 - 100 = 300. A
    // last item earlier than the first gives 0, not -300, and a span too wide for 64 bits stops at
    // the largest value instead of wrapping.
    const std::vector<Case> cases = {
        {"no items", {}, 0, 0},
        {"one item", {item(50, "a", 1)}, 1, 0},
        {"in order", {item(100, "a", 1), item(150, "b", 2), item(400, "a", 3)}, 3, 300},
        {"last before first", {item(400, "a", 1), item(100, "a", 2)}, 2, 0},
        {"no overflow", {item(std::numeric_limits<std::int64_t>::min(), "a", 1), item(std::numeric_limits<std::int64_t>::max(), "a", 2)},
         2, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplayRecord r{"id", "n", 7, c.items};
        const ReplayHeader h = replay_header(r);
        EXPECT_EQ(h, (ReplayHeader{"id", "n", 7, c.count, c.duration}));
    }
    EXPECT_EQ(wb::json::to_text(ReplayHeader{"i", "n", 1, 2, 3}),
              R"({"id":"i","name":"n","createdAtMs":1,"itemCount":2,"durationMs":3})");
}

TEST(ReplayStoreTest, SaveRenameAndDelete) {
    Fixture f;
    EXPECT_TRUE(list_replays(*f.store, kConn).empty());
    auto first = save_replay(*f.store, kConn, "first", {item(10, "a", 1), item(30, "b", 2)});
    auto second = save_replay(*f.store, kConn, "second", {});
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->item_count, 2u);
    EXPECT_EQ(first->duration_ms, 20);
    EXPECT_NE(first->id, second->id);
    // The later save comes first. Both may fall in the same millisecond, so the order must not
    // depend on the times being different.
    EXPECT_EQ(f.ids(), (std::vector<std::string>{second->id, first->id}));
    auto got = get_replay(*f.store, kConn, first->id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "first");
    EXPECT_EQ(got->created_at_ms, first->created_at_ms);
    ASSERT_EQ(got->items.size(), 2u);
    EXPECT_EQ(got->items[1].value, json(2));
    EXPECT_FALSE(get_replay(*f.store, kConn, "nope"));

    // One id held twice: a rename takes the first, a delete both; unknown ids change nothing.
    f.put(json::array({stored_record("x", 3, json::array(), "one"), stored_record("y", 2),
                       stored_record("x", 1, json::array(), "two")}));
    ASSERT_TRUE(rename_replay(*f.store, kConn, "x", "renamed"));
    auto listed = list_replays(*f.store, kConn);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "renamed");
    EXPECT_EQ(listed[2].name, "two");
    ASSERT_TRUE(rename_replay(*f.store, kConn, "nope", "z"));
    // A blank name is refused; the recording keeps its name.
    for (const char* blank : {"", "   ", "\t\n"}) {
        EXPECT_EQ(rename_replay(*f.store, kConn, "x", blank).error(), "a recording's name cannot be blank");
    }
    EXPECT_EQ(list_replays(*f.store, kConn)[0].name, "renamed");
    ASSERT_TRUE(delete_replay(*f.store, kConn, "nope"));
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"x", "y", "x"}));
    ASSERT_TRUE(delete_replay(*f.store, kConn, "x"));
    EXPECT_EQ(f.ids(), std::vector<std::string>{"y"});
}

TEST(ReplayStoreTest, ExportWritesThePrettyFormAndImportReadsItBack) {
    Fixture f;
    auto empty = export_replay_json(*f.store, kConn, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "[]");

    // Stored out of time order (200, 300, 100) and with id a held twice, for the import further
    // down to sort. The value's keys are given as z, b but come out as b, z because nlohmann::json
    // keeps object keys sorted.
    f.put(json::array({stored_record("a", 200, json::array({json{{"tMs", 5}, {"key", "k"}, {"value", {{"z", 1}, {"b", nullptr}}}}})),
                       stored_record("b", 300), stored_record("a", 100, json::array(), "again")}));
    auto one = export_replay_json(*f.store, kConn, std::string_view("b"));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, "[\n  {\n    \"id\": \"b\",\n    \"name\": \"r\",\n    \"createdAtMs\": 300,\n    \"items\": []\n  }\n]");
    // An id held twice exports both records, in stored order.
    auto both = export_replay_json(*f.store, kConn, std::string_view("a"));
    ASSERT_TRUE(both);
    EXPECT_EQ(*both,
              "[\n  {\n    \"id\": \"a\",\n    \"name\": \"r\",\n    \"createdAtMs\": 200,\n    \"items\": [\n      {\n"
              "        \"tMs\": 5,\n        \"key\": \"k\",\n        \"value\": {\n          \"b\": null,\n"
              "          \"z\": 1\n        }\n      }\n    ]\n  },\n  {\n    \"id\": \"a\",\n    \"name\": \"again\",\n"
              "    \"createdAtMs\": 100,\n    \"items\": []\n  }\n]");
    auto none = export_replay_json(*f.store, kConn, std::string_view("zz"));
    EXPECT_EQ(*none, "[]");

    // Everything is already there: nothing added, but the list comes back sorted newest first.
    auto all = export_replay_json(*f.store, kConn, std::nullopt);
    ASSERT_TRUE(all);
    auto again = import_replay_json(*f.store, kConn, *all);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"b", "a", "a"}));

    // Into another connection everything is new.
    auto elsewhere = import_replay_json(*f.store, "conn-2", *all);
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(*elsewhere, 3u);
    // The texts match only because the earlier import has already sorted conn-1; before it, conn-1
    // held a, b, a.
    EXPECT_EQ(export_replay_json(*f.store, "conn-2", std::nullopt), export_replay_json(*f.store, kConn, std::nullopt));
}

TEST(ReplayStoreTest, ImportMergesAndReadsStrictly) {
    Fixture f;
    f.put(json::array({stored_record("old", 200)}));
    // New ones ahead of stored ones at equal times; a stored id is skipped even with other content;
    // two new records with one id are both kept; arrays of the four values are records too.
    const std::string text = R"([
        {"id": "n1", "name": "x", "createdAtMs": 300, "items": [], "extra": 1},
        {"id": "old", "name": "other", "createdAtMs": 999, "items": []},
        ["n2", "y", 200, [[12, "k", null]]],
        {"id": "n3", "name": "z", "createdAtMs": 100, "items": []},
        {"id": "n3", "name": "z2", "createdAtMs": 100, "items": []}
    ])";
    auto added = import_replay_json(*f.store, kConn, text);
    ASSERT_TRUE(added) << added.error();
    // Five records come in and the one with id old is skipped. By time the rest are n1 at 300, n2
    // at 200 ahead of the stored old at 200, then both n3 at 100.
    EXPECT_EQ(*added, 4u);
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"n1", "n2", "old", "n3", "n3"}));
    // n2 came in as plain arrays: id, name, createdAtMs, items, and inside an item tMs, key,
    // value. A null value is kept like any other.
    auto n2 = get_replay(*f.store, kConn, "n2");
    ASSERT_TRUE(n2);
    ASSERT_EQ(n2->items.size(), 1u);
    EXPECT_EQ(n2->items[0].t_ms, 12);
    EXPECT_EQ(n2->items[0].value, nullptr);
    // Index 0 is n1, the newest. Its unknown member was accepted on reading but is not stored.
    EXPECT_FALSE(f.store->get(kConn, kReplaysKey)->at(0).contains("extra"));

    struct Case {
        std::string what;
        std::string text;
    };
    // Integers must be written as integers: 1e3 is refused although it equals 1000. A repeated key
    // is refused too, instead of one of the two values quietly winning.
    const std::vector<Case> bad = {
        {"one record, not an array", R"({"id": "q", "name": "x", "createdAtMs": 1, "items": []})"},
        {"fractional tMs", R"([{"id": "q", "name": "x", "createdAtMs": 1, "items": [{"tMs": 12.5, "key": "k", "value": 1}]}])"},
        {"exponent createdAtMs", R"([{"id": "q", "name": "x", "createdAtMs": 1e3, "items": []}])"},
        {"missing key", R"([{"id": "q", "name": "x", "createdAtMs": 1}])"},
        {"duplicate key", R"([{"id": "q", "id": "r", "name": "x", "createdAtMs": 1, "items": []}])"},
        {"trailing characters", R"([] x)"},
        {"empty", ""},
    };
    const json before = *f.store->get(kConn, kReplaysKey);
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        auto r = import_replay_json(*f.store, kConn, c.text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("invalid JSON: ")) << r.error();
    }
    EXPECT_EQ(*f.store->get(kConn, kReplaysKey), before);
    // The record from the fractional case with 12 in place of 12.5, which shows that the fraction
    // alone caused that refusal.
    auto fine = import_replay_json(*f.store, kConn, R"([{"id": "q", "name": "x", "createdAtMs": 1, "items": [{"tMs": 12, "key": "k", "value": 1}]}])");
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(*fine, 1u);
}

TEST(ReplayStoreTest, SnapshotsFromRecordings) {
    struct Case {
        std::string what;
        json items;
        // Zero-based index of the last item to take, so 0 takes one item.
        std::uint64_t up_to;
        // Recording name, then the number of items taken: up_to + 1 limited to the item count, but
        // 1 for an empty recording.
        std::string name;
        std::vector<SnapshotValue> values;
    };
    // Four items for two keys. With up_to 2 the first three are applied: B becomes 1, A becomes 2,
    // B becomes 3, so the snapshot holds A = 2 and B = 3. The type name is empty because these
    // items carry only time, key and value.
    const json abc = json::array({json{{"tMs", 1}, {"key", "B"}, {"value", 1}}, json{{"tMs", 2}, {"key", "A"}, {"value", 2}},
                                  json{{"tMs", 3}, {"key", "B"}, {"value", 3}}, json{{"tMs", 4}, {"key", "B"}, {"value", "third"}}});
    // The largest index guards the bound: adding 1 to it before limiting it to the item count
    // would wrap to 0 and take nothing.
    const std::vector<Case> cases = {
        {"first item only", abc, 0, "rec @ 1", {{"B", "", 1}}},
        {"keys in byte order, last value wins", abc, 2, "rec @ 3", {{"A", "", 2}, {"B", "", 3}}},
        {"beyond the end takes all", abc, 1000, "rec @ 4", {{"A", "", 2}, {"B", "", "third"}}},
        {"largest index", abc, std::numeric_limits<std::uint64_t>::max(), "rec @ 4", {{"A", "", 2}, {"B", "", "third"}}},
        {"empty recording", json::array(), 5, "rec @ 1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.put(json::array({stored_record("r1", 5, c.items, "rec")}));
        // A snapshot that already exists must survive, with the new one placed ahead of it.
        ASSERT_TRUE(save_snapshots(*f.store, kConn, {SnapshotRecord{"older", "o", 1, {}}}));
        ASSERT_TRUE(snapshot_from_replay(*f.store, kConn, "r1", c.up_to));
        const auto snapshots = load_snapshots(*f.store, kConn);
        ASSERT_EQ(snapshots.size(), 2u);
        EXPECT_EQ(snapshots[0].name, c.name);
        EXPECT_EQ(snapshots[0].values, c.values);
        EXPECT_GT(snapshots[0].taken_at_ms, 0);
        EXPECT_EQ(snapshots[1].id, "older");
    }
    Fixture f;
    auto missing = snapshot_from_replay(*f.store, kConn, "nope", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "recording nope not found");
    EXPECT_TRUE(load_snapshots(*f.store, kConn).empty());
}

TEST(ReplayStoreTest, AnUnreadableStoredListIsNeverWrittenOver) {
    Fixture f;
    // createdAtMs holds text where a number is needed, so the list cannot be read.
    const json broken = json::array({json{{"id", "a"}, {"name", "n"}, {"createdAtMs", "soon"}, {"items", json::array()}}});
    f.put(broken);
    // Reads fall back to nothing found and export to an empty array. The changes below must fail
    // instead, since saving on top of that empty view would destroy the stored data.
    EXPECT_TRUE(list_replays(*f.store, kConn).empty());
    EXPECT_FALSE(get_replay(*f.store, kConn, "a"));
    auto exported = export_replay_json(*f.store, kConn, std::nullopt);
    EXPECT_EQ(*exported, "[]");

    // The calls run in this order while the vector is built. save_replays with an empty list needs
    // nothing from the old data, yet must still refuse to replace it.
    const std::vector<std::expected<void, std::string>> changes = {
        rename_replay(*f.store, kConn, "a", "x"),
        delete_replay(*f.store, kConn, "a"),
        save_replays(*f.store, kConn, {}),
    };
    for (const auto& c : changes) {
        ASSERT_FALSE(c);
        EXPECT_TRUE(c.error().starts_with("the stored recordings of conn-1 cannot be read (")) << c.error();
        EXPECT_TRUE(c.error().ends_with("); they are left unchanged")) << c.error();
    }
    // These two return a value on success, so they do not fit the vector above. Even an import
    // with nothing to add is refused.
    EXPECT_FALSE(save_replay(*f.store, kConn, "n", {}));
    EXPECT_FALSE(import_replay_json(*f.store, kConn, "[]"));
    EXPECT_EQ(*f.store->get(kConn, kReplaysKey), broken);
}

TEST(ReplayStoreTest, ConcurrentSavesAndImportsAreAllKept) {
    Fixture f;
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&f, t] {
            for (int i = 0; i < kEach; ++i) {
                // Threads 0 and 2 save, threads 1 and 3 import, all into the one list under kConn.
                // Reading that list, adding to it and writing it back must act as one step, or a
                // concurrent change is lost and the final count falls below 4 * 10 = 40.
                if (t % 2 == 0) {
                    EXPECT_TRUE(save_replay(*f.store, kConn, "s", {item(i, "k", i)}));
                } else {
                    // Ids such as t1-0 and t3-9 are unique across threads and rounds; a repeated
                    // one could be skipped by import and lower the count.
                    const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                    EXPECT_TRUE(import_replay_json(*f.store, kConn, json::array({stored_record(id, i)}).dump()));
                }
            }
        });
    }
    // The threads must finish before the count, and before f, which they hold by reference, is
    // destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(list_replays(*f.store, kConn).size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace wb::host
