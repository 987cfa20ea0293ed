/*
 * Runs the snapshot functions against a real RuntimeStore in a temporary directory. A test seeds
 * one connection's list through save_snapshots, or plants raw JSON under kSnapshotsKey, calls the
 * function under test, and reads the result back through the list functions or from the file on
 * disk. A Fixture owns its directory and store, so nothing carries over between tests or between
 * the rows of a table. Two tests at the end need no store: one collects values from plain maps,
 * the other checks the form of generated ids.
 */
#include "wirebench/host/snapshots.hpp"

#include "wirebench/host/uuid.hpp"
#include "wirebench/testing/temp_dir.hpp"


#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace wb::host {
namespace {

using nlohmann::json;
using wb::testing::read_text;
using wb::testing::TempDir;

// Connection id shared by the tests; it is also the stem of the file that Fixture::file() points
// at.
constexpr std::string_view kConn = "c0ffee00-0000-4000-8000-000000000001";

// Members are destroyed in reverse order, so the fixture lets go of the store before its directory
// is removed.
struct Fixture {
    TempDir dir;
    std::shared_ptr<RuntimeStore> store;
    Fixture() {
        auto s = RuntimeStore::open(dir.path());
        EXPECT_TRUE(s);
        store = *s;
    }
    // The file that holds this connection's entries. Tests read it directly to see what reached
    // the disk, not just what the store has in memory.
    std::filesystem::path file() const { return dir / (std::string(kConn) + ".json"); }
};

// The type name defaults to Int16 whatever the JSON holds, so an array or object built here also
// reports Int16 in a diff row.
SnapshotValue val(std::string key, json value, std::string type = "Int16") {
    return SnapshotValue{std::move(key), std::move(type), std::move(value)};
}

// The name is derived from the time: t = 200 gives "snap 200". Tests use that to tell apart
// records that share an id.
SnapshotRecord record(std::string id, std::vector<SnapshotValue> values, std::int64_t t = 1000) {
    return SnapshotRecord{std::move(id), "snap " + std::to_string(t), t, std::move(values)};
}

// Milliseconds since the epoch on the system clock, the scale that taken_at_ms is compared with.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(SnapshotsTest, ConnectionWithoutSnapshots) {
    Fixture f;
    // A list that was never written reads as empty, not as an error. Diffing does need its
    // snapshots, so there the first id asked for is reported.
    EXPECT_TRUE(list_snapshot_headers(*f.store, kConn).empty());
    EXPECT_EQ(serialize(list_snapshot_headers(*f.store, kConn)), json::array());
    EXPECT_EQ(find_snapshot(*f.store, kConn, "x"), std::nullopt);
    auto diff = diff_snapshot_values(*f.store, kConn, "first", "second");
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error(), "snapshot first not found");
}

TEST(SnapshotsTest, CapturesGoInFrontAndAreStoredWithSortedMembers) {
    Fixture f;
    // Clock readings on both sides of the captures bound their time stamps. The checks allow
    // equality because everything may happen within one millisecond.
    const std::int64_t before = now_ms();
    auto first = capture_snapshot(*f.store, kConn, {val("x", 1), val("y", "on", "UTF-8")}, "first");
    auto second = capture_snapshot(*f.store, kConn, {}, " second\t");
    const std::int64_t after = now_ms();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->value_count, 2u);
    EXPECT_EQ(second->value_count, 0u);
    EXPECT_GE(first->taken_at_ms, before);
    EXPECT_LE(second->taken_at_ms, after);
    EXPECT_NE(first->id, second->id);

    const auto headers = list_snapshot_headers(*f.store, kConn);
    ASSERT_EQ(headers.size(), 2u);
    // The later capture is at index 0 even when both carry the same millisecond, and the header
    // returned by a capture equals the one listed afterwards.
    EXPECT_EQ(headers[0], *second);
    EXPECT_EQ(headers[1], *first);

    auto found = find_snapshot(*f.store, kConn, first->id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->values, (std::vector<SnapshotValue>{val("x", 1), val("y", "on", "UTF-8")}));
    EXPECT_EQ(found->name, "first");
    EXPECT_EQ(headers[0].name, "second");  // stored without the blanks around it

    // The store keeps the members of each record in byte order; an empty capture keeps "values": [].
    const json stored = *f.store->get(kConn, kSnapshotsKey);
    // Index 0 is the second capture, the one taken with no values.
    EXPECT_EQ(stored.at(0).at("values"), json::array());
    // Order has to be checked in the raw text, since a parsed json object sorts its keys anyway.
    // Each find stops at the first match, so the positions compared are those of the first
    // occurrences.
    const std::string text = read_text(f.file());
    EXPECT_LT(text.find("\"id\""), text.find("\"name\""));
    EXPECT_LT(text.find("\"name\""), text.find("\"takenAtMs\""));
    EXPECT_LT(text.find("\"takenAtMs\""), text.find("\"values\""));
}

TEST(SnapshotsTest, JsonFormsKeepTheirMemberOrder) {
    // The value is given as b, a and comes out as a, b because json objects sort their keys. The
    // negative time shows that the stamp is written as a signed number.
    const SnapshotRecord r = record("i", {val("k", json{{"b", 1}, {"a", 2}}, "DEC")}, -5);
    EXPECT_EQ(wb::json::to_text(r),
              R"({"id":"i","name":"snap -5","takenAtMs":-5,"values":[{"key":"k","typeName":"DEC","value":{"a":2,"b":1}}]})");
    // A header carries the number of values, here 3, in place of the values themselves.
    EXPECT_EQ(wb::json::to_text(SnapshotHeader{"i", "n", 7, 3}), R"({"id":"i","name":"n","takenAtMs":7,"valueCount":3})");
    EXPECT_EQ(wb::json::to_text(DiffRow{"k", "Bool", true, nullptr}), R"({"key":"k","typeName":"Bool","valA":true,"valB":null})");
    // The json form and the text form must describe the same data, so the text is parsed before
    // the two are compared.
    EXPECT_EQ(serialize(r), json::parse(wb::json::to_text(r)));
}

TEST(SnapshotsTest, Diff) {
    // One pair of value lists and the rows expected from comparing a with b.
    struct Case {
        const char* name;
        std::vector<SnapshotValue> a;
        std::vector<SnapshotValue> b;
        std::vector<DiffRow> rows;
    };
    // Repeated keys, traced: with x = 1 in A and x = 1, then 3 in B, the 3 counts and the row is 1
    // to 3. With x = 1, then 2 in A and x = 2 in B, the first differs and the second matches, so
    // one row remains. The integer and real row needs a comparison stricter than json's own ==,
    // which takes 1 and 1.0 as equal.
    const std::vector<Case> cases = {
        {"keys in only one side give nothing",
         {val("x", 1), val("y", "text", "UTF-8")},
         {val("x", 2), val("z", true, "Bool")},
         {DiffRow{"x", "Int16", 1, 2}}},
        {"an integer and a real differ", {val("x", 1)}, {val("x", 1.0, "Real")}, {DiffRow{"x", "Int16", 1, 1.0}}},
        {"objects compare by members", {val("o", json{{"a", 1}, {"b", 2}})}, {val("o", json{{"b", 2}, {"a", 1}})}, {}},
        {"arrays compare in order", {val("l", {1, 2})}, {val("l", {2, 1})}, {DiffRow{"l", "Int16", {1, 2}, {2, 1}}}},
        {"the last of B's repeated keys counts", {val("x", 1)}, {val("x", 1), val("x", 3)}, {DiffRow{"x", "Int16", 1, 3}}},
        {"a key repeated in A is compared each time",
         {val("x", 1), val("x", 2)},
         {val("x", 2)},
         {DiffRow{"x", "Int16", 1, 2}}},
        {"typeName comes from A", {val("x", 1, "Word")}, {val("x", 2, "DEC")}, {DiffRow{"x", "Word", 1, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Both records get the default time and so the same name; the diff has to find them by id.
        ASSERT_TRUE(save_snapshots(*f.store, kConn, {record("A", c.a), record("B", c.b)}));
        auto rows = diff_snapshot_values(*f.store, kConn, "A", "B");
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(*rows, c.rows);
    }
}

TEST(SnapshotsTest, DiffWithItselfIsEmptyAndNamesTheMissingSnapshotAFirst) {
    Fixture f;
    // The nested object with a real and a text inside an array makes equality hold below the top
    // level too.
    ASSERT_TRUE(save_snapshots(*f.store, kConn, {record("A", {val("x", 1), val("o", json{{"a", {1.5, "t"}}})})}));
    auto self = diff_snapshot_values(*f.store, kConn, "A", "A");
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->empty());
    EXPECT_EQ(diff_snapshot_values(*f.store, kConn, "A", "nope").error(), "snapshot nope not found");
    // Both ids are missing here, and the error names the first.
    EXPECT_EQ(diff_snapshot_values(*f.store, kConn, "gone", "nope").error(), "snapshot gone not found");
    EXPECT_EQ(diff_snapshot_values(*f.store, kConn, "a", "A").error(), "snapshot a not found");  // exact ids
}

TEST(SnapshotsTest, StoredFormsThatReadAndThatDoNot) {
    const json good_value = json{{"key", "x"}, {"typeName", "Int16"}, {"value", 1}};
    // A raw stored list and whether it can be read as snapshots.
    struct Case {
        const char* name;
        json stored;
        bool readable;
    };
    // The array forms are positional: id, name, takenAtMs, values for a record and key, typeName,
    // value for a value. Their length must match exactly, so three or five members for a record,
    // or four for a value, do not fit. A takenAtMs of 5.0 is refused although it is whole, and
    // 18446744073709551615 is 2^64 - 1, above the signed limit of 2^63 - 1. A null value is
    // present, while an absent one makes the list unreadable.
    const std::vector<Case> cases = {
        {"object form", json::array({{{"id", "A"}, {"name", "n"}, {"takenAtMs", 5}, {"values", {good_value}}}}), true},
        {"array forms", json::array({json::array({"A", "n", 5, json::array({json::array({"x", "Int16", 1})})})}), true},
        {"unknown members are skipped",
         json::array({{{"id", "A"}, {"name", "n"}, {"takenAtMs", 5}, {"values", {good_value}}, {"extra", 1}}}),
         true},
        {"a null value is a value",
         json::array({{{"id", "A"}, {"name", "n"}, {"takenAtMs", 5}, {"values", {{{"key", "x"}, {"typeName", "T"}, {"value", nullptr}}}}}}),
         true},
        {"missing takenAtMs", json::array({{{"id", "A"}, {"name", "n"}, {"values", json::array()}}}), false},
        {"real takenAtMs", json::array({{{"id", "A"}, {"name", "n"}, {"takenAtMs", 5.0}, {"values", json::array()}}}), false},
        {"takenAtMs beyond 64 bits signed",
         json::array({{{"id", "A"}, {"name", "n"}, {"takenAtMs", 18446744073709551615ull}, {"values", json::array()}}}),
         false},
        {"value without its value", json::array({{{"id", "A"}, {"name", "n"}, {"takenAtMs", 5}, {"values", {{{"key", "x"}, {"typeName", "T"}}}}}}), false},
        {"record array of three", json::array({json::array({"A", "n", 5})}), false},
        {"value array of four",
         json::array({json::array({"A", "n", 5, json::array({json::array({"x", "Int16", 1, 2})})})}),
         false},
        {"not an array", json{{"A", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Writes the JSON straight into the store, going round save_snapshots, so that malformed
        // lists can be planted.
        ASSERT_TRUE(f.store->set(kConn, kSnapshotsKey, c.stored));
        auto read = read_snapshots(*f.store, kConn);
        EXPECT_EQ(read.has_value(), c.readable);
        const auto headers = list_snapshot_headers(*f.store, kConn);
        if (c.readable) {
            ASSERT_EQ(headers.size(), 1u);
            // The readable rows all describe snapshot A, named n, taken at 5, with one value, so
            // one expected header serves them all.
            EXPECT_EQ(headers[0], (SnapshotHeader{"A", "n", 5, 1}));
            EXPECT_TRUE(find_snapshot(*f.store, kConn, "A"));
        } else {
            // Listing and diffing have no way to say that the list is unreadable: it looks empty
            // to them, and the diff reports its snapshot as not found. read_snapshots is the call
            // that tells the difference.
            EXPECT_TRUE(headers.empty());
            EXPECT_EQ(diff_snapshot_values(*f.store, kConn, "A", "A").error(), "snapshot A not found");
        }
    }
}

TEST(SnapshotsTest, ChangesNeverReplaceAListThatCannotBeRead) {
    Fixture f;
    // The record lacks takenAtMs, which makes the whole list unreadable.
    const json unreadable = json::array({{{"id", "A"}, {"name", "n"}, {"values", json::array()}}});
    ASSERT_TRUE(f.store->set(kConn, kSnapshotsKey, unreadable));
    const std::string file_before = read_text(f.file());

    // A capture that began from the empty view the list functions give would replace the stored
    // data with a single record, so it must fail instead.
    auto captured = capture_snapshot(*f.store, kConn, {val("x", 1)}, "new");
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error(), unreadable_snapshots_text(kConn, "missing field `takenAtMs`"));
    // Even saving an empty list is refused, with the same error text as the capture.
    auto saved = save_snapshots(*f.store, kConn, {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), captured.error());

    // Neither the entry in the store nor the file's bytes may have moved.
    EXPECT_EQ(f.store->get(kConn, kSnapshotsKey), unreadable);
    EXPECT_EQ(read_text(f.file()), file_before);
}

TEST(SnapshotsTest, UpdateErrorSavesNothing) {
    Fixture f;
    ASSERT_TRUE(save_snapshots(*f.store, kConn, {record("A", {})}));
    // The change empties the list before it refuses. Record A survives only if the change worked
    // on a copy that is dropped on error.
    SnapshotChange refuse = [](std::vector<SnapshotRecord>& list) -> std::expected<void, std::string> {
        list.clear();
        return std::unexpected("refused");
    };
    EXPECT_EQ(update_snapshots(*f.store, kConn, refuse).error(), "refused");
    EXPECT_EQ(list_snapshot_headers(*f.store, kConn).size(), 1u);
}

TEST(SnapshotsTest, FailedWriteReturnsTheStoreErrorAndKeepsNothing) {
    Fixture f;
    ASSERT_TRUE(save_snapshots(*f.store, kConn, {record("A", {})}));
    // A directory at the temporary file's path makes each later write fail. It is created after
    // the first save, which has to succeed.
    std::filesystem::create_directory(f.dir / (std::string(kConn) + ".json.tmp"));
    // Drops the success value, so that results of different types fit in one vector.
    const auto as_void = [](auto r) -> std::expected<void, std::string> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    // The calls run in this order while the vector is built, against the same store, so a change
    // kept in memory after a failed write would show in the final check.
    const std::vector<std::expected<void, std::string>> failures = {
        as_void(capture_snapshot(*f.store, kConn, {val("x", 1)}, "n")),
        rename_snapshot(*f.store, kConn, "A", "new"),
        delete_snapshots(*f.store, kConn, "A"),
        as_void(import_snapshot_json(*f.store, kConn, R"([{"id": "B", "name": "b", "takenAtMs": 5, "values": []}])")),
    };
    for (const auto& failed : failures) {
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with("io: ")) << failed.error();
    }
    // The list still holds record A under its old name: no capture, rename, removal or import left
    // a trace.
    EXPECT_EQ(load_snapshots(*f.store, kConn), std::vector<SnapshotRecord>{record("A", {})});
}

TEST(SnapshotsTest, ImportMergesNewSnapshotsNewestFirst) {
    Fixture f;
    // nullopt asks for all snapshots; a connection without any exports an empty array, not an
    // error.
    auto empty = export_snapshots_json(*f.store, kConn, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "[]");

    ASSERT_TRUE(save_snapshots(*f.store, kConn, {record("mid", {val("x", 1)}, 200)}));
    // 100 and 300 around a stored 200; a stored id is skipped even with other content; two new
    // snapshots with one id are both kept; unknown members are skipped.
    const std::string text = R"([
        {"id": "low", "name": "l", "takenAtMs": 100, "values": [], "note": "x"},
        {"id": "mid", "name": "other", "takenAtMs": 999, "values": []},
        {"id": "high", "name": "h", "takenAtMs": 300, "values": [{"key": "k", "typeName": "Bool", "value": true}]},
        ["twin", "t1", 150, []],
        ["twin", "t2", 150, []]
    ])";
    auto added = import_snapshot_json(*f.store, kConn, text);
    ASSERT_TRUE(added) << added.error();
    // low, high and both twins are new, which makes 4; mid is already stored and does not count.
    EXPECT_EQ(*added, 4u);
    std::vector<std::string> order;
    for (const auto& h : list_snapshot_headers(*f.store, kConn)) order.push_back(h.name);
    // Sorted by time: 300, 200, 150, 150, 100. The twins tie and stay in the order of the text,
    // and mid keeps its stored name and time, not the 999 from the import.
    EXPECT_EQ(order, (std::vector<std::string>{"h", "snap 200", "t1", "t2", "l"}));

    // The export reads back as the same list and adds nothing.
    auto all = export_snapshots_json(*f.store, kConn, std::nullopt);
    ASSERT_TRUE(all);
    auto again = import_snapshot_json(*f.store, kConn, *all);
    ASSERT_TRUE(again);
    // Every id in the export is stored by now, the twins' shared id included, so nothing is added.
    EXPECT_EQ(*again, 0u);

    struct Case {
        std::string what;
        std::string text;
    };
    // Texts that are refused as a whole. The last begins with a valid array, but what follows it
    // makes the text invalid.
    const std::vector<Case> bad = {
        {"one object", R"({"id": "q", "name": "x", "takenAtMs": 1, "values": []})"},
        {"missing member", R"([{"id": "q", "name": "x", "values": []}])"},
        {"value without typeName", R"([{"id": "q", "name": "x", "takenAtMs": 1, "values": [{"key": "k", "value": 1}]}])"},
        {"trailing characters", "[] []"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        auto r = import_snapshot_json(*f.store, kConn, c.text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("invalid JSON: ")) << r.error();
    }
    // One stored record plus four imported: the refused texts added nothing.
    EXPECT_EQ(list_snapshot_headers(*f.store, kConn).size(), 5u);
}

TEST(SnapshotsTest, ExportRequireRenameAndDelete) {
    Fixture f;
    // Two records share the id A, at 300 and at 100 with B between them, which shows whether a
    // function acts on the first match or on all of them.
    ASSERT_TRUE(save_snapshots(*f.store, kConn,
                               {record("A", {val("v", json{{"z", 1}, {"a", 2}})}, 300), record("B", {}, 200),
                                record("A", {}, 100)}));
    auto one = export_snapshots_json(*f.store, kConn, std::string_view("B"));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, "[\n  {\n    \"id\": \"B\",\n    \"name\": \"snap 200\",\n    \"takenAtMs\": 200,\n    \"values\": []\n  }\n]");
    auto first_a = export_snapshots_json(*f.store, kConn, std::string_view("A"));
    ASSERT_TRUE(first_a);
    EXPECT_TRUE(first_a->starts_with("[\n  {\n    \"id\": \"A\",\n    \"name\": \"snap 300\",\n    \"takenAtMs\": 300,\n"
                                     "    \"values\": [\n      {\n        \"key\": \"v\",\n        \"typeName\": \"Int16\",\n"
                                     "        \"value\": {\n          \"a\": 2,\n          \"z\": 1\n        }\n"))
        << *first_a;
    // Exporting an id takes every record that has it, here the ones at 300 and 100.
    EXPECT_EQ(json::parse(*first_a).size(), 2u);
    // An unknown id exports an empty array, whereas require_snapshot makes it an error.
    EXPECT_EQ(*export_snapshots_json(*f.store, kConn, std::string_view("none")), "[]");

    auto found = require_snapshot(*f.store, kConn, "A");
    ASSERT_TRUE(found);
    // With a repeated id the first in the list is returned.
    EXPECT_EQ(found->taken_at_ms, 300);
    auto missing = require_snapshot(*f.store, kConn, "Q");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "snapshot Q not found");

    // The name is trimmed and only the first A changes; the one at 100 is still "snap 100" below.
    ASSERT_TRUE(rename_snapshot(*f.store, kConn, "A", "  renamed "));
    // Renaming or deleting an unknown id succeeds and leaves the list at three records.
    ASSERT_TRUE(rename_snapshot(*f.store, kConn, "Q", "x"));
    ASSERT_TRUE(delete_snapshots(*f.store, kConn, "Q"));
    auto listed = list_snapshot_headers(*f.store, kConn);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].name, "renamed");
    EXPECT_EQ(listed[2].name, "snap 100");
    // Deletion, unlike renaming, takes every record with the id, so three become one.
    ASSERT_TRUE(delete_snapshots(*f.store, kConn, "A"));
    listed = list_snapshot_headers(*f.store, kConn);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "B");
}

// A nameless snapshot cannot be told apart in a list: blank names are refused on every road in,
// and nothing is stored or changed.
TEST(SnapshotsTest, BlankNamesAreRefused) {
    Fixture f;
    ASSERT_TRUE(save_snapshots(*f.store, kConn, {record("A", {val("v", 1)}, 300)}));
    // The last name consists of a no-break space and an ideographic space, so blank covers Unicode
    // spaces as well as ASCII ones.
    for (const std::string blank : {"", " ", "\t \n", "\u00a0\u3000"}) {
        auto renamed = rename_snapshot(*f.store, kConn, "A", blank);
        ASSERT_FALSE(renamed) << json(blank);
        EXPECT_EQ(renamed.error(), "a snapshot name cannot be blank");
        auto taken = capture_snapshot(*f.store, kConn, {val("v", 2)}, blank);
        ASSERT_FALSE(taken) << json(blank);
        EXPECT_EQ(taken.error(), "a snapshot name cannot be blank");
    }
    const auto listed = list_snapshot_headers(*f.store, kConn);
    ASSERT_EQ(listed.size(), 1u);
    // The refused renames left the old name, and the refused captures added no record.
    EXPECT_EQ(listed[0].name, "snap 300");
}

TEST(SnapshotsTest, ConcurrentCapturesAreAllKept) {
    Fixture f;
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&f, t] {
            for (int i = 0; i < kEach; ++i) {
                // A capture reads the list, adds to it and writes it back. If two threads could
                // interleave those steps, one would overwrite the other's record.
                EXPECT_TRUE(capture_snapshot(*f.store, kConn, {val("t", t)}, std::to_string(i)));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    for (const auto& h : list_snapshot_headers(*f.store, kConn)) ids.insert(h.id);
    // 4 threads with 10 captures each give 40. Counting distinct ids catches a lost record and a
    // repeated id alike.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(SnapshotsTest, CollectTakesGoodLatestValuesInVariableOrder) {
    // b comes before a, so the expected order can come from this list but not from sorting the
    // names.
    const std::vector<VariableDef> variables = {
        VariableDef{"b", "Bool", 1, false, "", {}, {}},
        VariableDef{"a", "Int16", 16, true, "", {}, {}},
        VariableDef{"failed", "Int16", 16, false, "", {}, {}},
        VariableDef{"never", "Int16", 16, false, "", {}, {}},
    };
    std::unordered_map<std::string, ValueUpdate> latest;
    // failed has an update that is not good, never has none, and stray has no variable; all three
    // must be left out.
    latest["a"] = ValueUpdate{"a", 7, true, ""};
    latest["b"] = ValueUpdate{"b", true, true, ""};
    latest["failed"] = ValueUpdate{"failed", 3, false, "timeout"};
    latest["stray"] = ValueUpdate{"stray", 1, true, ""};
    const std::vector<SnapshotValue> expected = {val("b", true, "Bool"), val("a", 7)};
    EXPECT_EQ(collect_snapshot_values(variables, latest), expected);
    // The same call with a sorted map must give the same result, so the order of the map has no
    // influence.
    const std::map<std::string, ValueUpdate> ordered(latest.begin(), latest.end());
    EXPECT_EQ(collect_snapshot_values(variables, ordered), expected);
}

TEST(SnapshotsTest, UuidsAreVersion4Text) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t j = 0; j < id.size(); ++j) {
            // The groups of 8, 4, 4, 4 and 12 digits put the dashes at offsets 8, 13, 18 and 23.
            const bool dash = j == 8 || j == 13 || j == 18 || j == 23;
            if (dash) {
                EXPECT_EQ(id[j], '-');
            } else {
                EXPECT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
            }
        }
        // The digit at offset 14 is the version. The one at offset 19 holds the variant, whose top
        // two bits are 10, which leaves 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace wb::host
