// The connection store's changing operations, its opening rules and connection import.

#include "stores_test_support.hpp"

#include "wirebench/host/connection_import.hpp"
#include "wirebench/host/connections_store.hpp"
#include "wirebench/host/secrets.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

namespace wb::host {
namespace {

using nlohmann::json;
using testing::file_mode;
using testing::file_names;
using testing::StubCommFactory;
using testing::StubIoSystem;
using wb::testing::read_text;
using wb::testing::TempDir;
using wb::testing::write_text;

// Accepts lower-case text in the version 4 form, with 4 as the version digit and 8, 9, a or b as
// the variant digit. regex_match needs the whole string to fit, and the static pattern is compiled
// once.
bool is_uuid_v4(const std::string& id) {
    static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, form);
}

// Opens a store and reports a failure without ending the test, since a helper that returns a value
// cannot use ASSERT. It then returns null, so callers assert on the pointer before using it. The
// default empty registry is enough for tests that do not call create.
std::shared_ptr<ConnectionStore> open_store(const std::filesystem::path& dir, Registry registry = {}) {
    auto store = ConnectionStore::open(dir, std::move(registry));
    if (!store) ADD_FAILURE() << to_string(store.error());
    return store ? *store : nullptr;
}

// A TCP client connection without time stamps of its own. The name is built from c.id because the
// parameter has already been moved from.
Connection record(std::string id, std::string io_name = "Stub") {
    Connection c;
    c.id = std::move(id);
    c.name = "n-" + c.id;
    c.io_name = std::move(io_name);
    c.comm_type = CommType::TcpClient;
    c.connection = json{{"hostname", "10.0.0.5"}, {"port", 502}};
    c.poll_period_ms = 250;
    return c;
}

TEST(ConnectionStoreCreateTest, ChoosesTheTransport) {
    StubCommFactory tcp(CommType::TcpClient), serial(CommType::Serial), ws_server(CommType::WsServer);
    // What is registered, what the caller asks for, and the transport or error that must follow.
    struct Case {
        std::string what;
        bool own_transport;
        std::vector<const CommFactory*> factories;
        std::optional<CommType> asked;
        std::string result;  // the commType name, or the error text
        json connection;
    };
    // The stub's connection defaults name the factory they came from and the driver they are for,
    // which shows which factory was used.
    const json from_tcp = {{"from", "TcpClient"}, {"for", "Stub"}};
    const json from_serial = {{"from", "Serial"}, {"for", "Stub"}};
    const json from_ws = {{"from", "WsServer"}, {"for", "Stub"}};
    // The driver prefers TcpClient and lists Udp, then Serial.
    const std::vector<Case> cases = {
        {"own transport", true, {&tcp}, std::nullopt, "None", json::object()},
        {"default registered", false, {&serial, &tcp}, std::nullopt, "TcpClient", from_tcp},
        {"first supported registered", false, {&ws_server, &serial}, std::nullopt, "Serial", from_serial},
        {"registry's first", false, {&ws_server}, std::nullopt, "WsServer", from_ws},
        {"nothing registered", false, {}, std::nullopt, "unknown transport: (no comm types registered)", {}},
        {"given, not supported but registered", false, {&ws_server}, CommType::WsServer, "WsServer", from_ws},
        {"given without factory", false, {&tcp}, CommType::Udp, "unknown transport: Udp", {}},
        {"given None without factory", false, {&tcp}, CommType::None, "None", json::object()},
        {"given over own transport", true, {&tcp}, CommType::TcpClient, "TcpClient", from_tcp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // The registry holds pointers to the stubs, so they are declared before the store and
        // outlive it.
        StubIoSystem stub;
        stub.own_transport = c.own_transport;
        // Udp comes first, but no row registers a factory for it. With WsServer and Serial
        // registered, Udp is passed over and Serial is chosen, although WsServer is first in the
        // registry.
        stub.supported = {CommType::Udp, CommType::Serial};
        Registry registry{c.factories, {&stub}};
        auto store = open_store(dir.path(), registry);
        ASSERT_TRUE(store);
        auto made = store->create(CreateConnectionInput{"plc", "Stub", c.asked});
        // In the rows that fail, result holds the error text, and the refused creation must leave
        // neither a file nor a record.
        if (!made) {
            EXPECT_EQ(to_string(made.error()), c.result);
            EXPECT_TRUE(file_names(dir.path()).empty());
            EXPECT_TRUE(store->summaries().empty());
            continue;
        }
        EXPECT_EQ(comm_type_name(made->comm_type), c.result);
        EXPECT_EQ(made->connection, c.connection);
    }
}

TEST(ConnectionStoreCreateTest, WritesAFreshRecordWithTheFieldDefaults) {
    TempDir dir;
    StubIoSystem stub;
    stub.fields = {
        FieldDescriptor("unit", "Unit", FieldInteger{1, 247}),
        FieldDescriptor("timeoutMs", "Timeout", FieldInteger{0, 600000}),
        FieldDescriptor("mode", "Mode", FieldDropdown{{"rtu", "ascii"}}),
        FieldDescriptor("label", "Label", FieldString{}),
        FieldDescriptor("swap", "Swap", FieldBool{}),
        FieldDescriptor("unit", "Unit again", FieldBool{}),  // a later field of the same name wins
        FieldDescriptor("clean", "Clean", FieldBool{}),
        FieldDescriptor("keepAlive", "Keep-alive", FieldInteger{0, 65535}),
    };
    // The driver's own defaults win over the kinds'; one for no field is not stored.
    stub.defaults = {{"clean", true}, {"keepAlive", 30}, {"other", 1}};
    StubCommFactory tcp(CommType::TcpClient);
    auto store = open_store(dir.path(), Registry{{&tcp}, {&stub}});
    ASSERT_TRUE(store);

    // The driver is looked up by name; one that is not registered is an error.
    auto unknown = store->create(CreateConnectionInput{"x", "Nope", std::nullopt});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(to_string(unknown.error()), "unknown I/O system: Nope");

    // An empty name is accepted as it is.
    auto made = store->create(CreateConnectionInput{"", "Stub", std::nullopt});
    ASSERT_TRUE(made) << to_string(made.error());
    EXPECT_TRUE(is_uuid_v4(made->id)) << made->id;
    EXPECT_EQ(made->name, "");
    EXPECT_EQ(made->poll_period_ms, 500u);
    // unit is declared twice and ends up false, the default of its later boolean kind. mode starts
    // as an empty text, not as its first choice. clean and keepAlive take the driver's values, and
    // other is dropped because no field has that name.
    EXPECT_EQ(made->settings, (json{{"unit", false}, {"timeoutMs", 0}, {"mode", ""}, {"label", ""}, {"swap", false},
                                     {"clean", true}, {"keepAlive", 30}}));
    EXPECT_TRUE(made->variables.empty());
    EXPECT_FALSE(made->signal_gen);
    EXPECT_FALSE(made->st_model);
    EXPECT_GT(made->created_at, 0u);
    // A new record gets one time for both stamps.
    EXPECT_EQ(made->created_at, made->updated_at);

    const auto file = dir / (made->id + ".json");
    // The file holds exactly the text of serialize_pretty, so later checks can compare bytes.
    EXPECT_EQ(read_text(file), made->serialize_pretty());
    // Readable and writable by the owner alone.
    EXPECT_EQ(file_mode(file), 0600u);
    // The record's file is the only one there, so the temporary file used for writing is gone.
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{made->id + ".json"});
    const json written = json::parse(read_text(file));
    // Empty and absent parts are written out, as [] and null, not omitted.
    EXPECT_EQ(written["variables"], json::array());
    EXPECT_EQ(written["signalGen"], nullptr);
    EXPECT_EQ(written["stModel"], nullptr);
    EXPECT_EQ(store->get(made->id), *made);

    auto second = store->create(CreateConnectionInput{"b", "Stub", std::nullopt});
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, made->id);
}

TEST(ConnectionStoreCreateTest, AWebSocketEndpointTakesTheDriversPort) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ws://127.0.0.1:502", "ws://127.0.0.1:1883"},
        {"wss://broker.local:443/mqtt", "wss://broker.local:1883/mqtt"},
        {"ws://broker.local/mqtt", "ws://broker.local:1883/mqtt"},
        {"ws://[::1]:502/x", "ws://[::1]:1883/x"},
        {"ws://[::1]", "ws://[::1]:1883"},
        {"not a url", "not a url"},
    };
    for (const auto& [endpoint, want] : cases) EXPECT_EQ(endpoint_with_port(endpoint, 1883), want) << endpoint;
}

TEST(ConnectionStoreTest, SaveRenameRemoveAndInsertWithTheirErrors) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    auto inserted = store->insert(record("a"));
    ASSERT_TRUE(inserted) << to_string(inserted.error());
    // record() sets no time stamps, so these come from the insert.
    EXPECT_GT(inserted->created_at, 0u);
    EXPECT_EQ(inserted->created_at, inserted->updated_at);
    EXPECT_EQ(read_text(dir / "a.json"), inserted->serialize_pretty());

    // Save: the stored ioName must stay, everything else may change; createdAt is the caller's.
    Connection edited = *inserted;
    edited.comm_type = CommType::Udp;
    // The save keeps this 7, but replaces the 0 in updated_at with the current time.
    edited.created_at = 7;
    edited.updated_at = 0;
    ASSERT_TRUE(store->save(edited));
    auto saved = store->get("a");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->comm_type, CommType::Udp);
    EXPECT_EQ(saved->created_at, 7u);
    // Not strictly greater, because both operations may fall on the same clock reading.
    EXPECT_GE(saved->updated_at, inserted->updated_at);
    EXPECT_EQ(read_text(dir / "a.json"), saved->serialize_pretty());

    // The outcome of a call that must fail, with its error text. The calls run while the vector
    // below is built; the loop only looks at the results.
    struct Failure {
        std::string what;
        std::expected<void, ConnectionStoreError> result;
        std::string text;
    };
    // Differs from the stored record in the driver alone, so that is what the error must be about.
    Connection other_driver = *saved;
    other_driver.io_name = "Other";
    // Drops the returned value, so that insert, rename and save results share one type.
    const auto as_void = [](auto r) -> std::expected<void, ConnectionStoreError> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    const std::vector<Failure> failures = {
        {"save unknown", store->save(record("zz")), "connection zz not found"},
        {"save other driver", store->save(other_driver), "cannot change I/O type after creation (was Stub, attempted Other)"},
        {"rename unknown", as_void(store->rename("zz", "x")), "connection zz not found"},
        {"insert slash", as_void(store->insert(record("a/b"))), "connection id \"a/b\" cannot be used as a file name"},
        {"insert backslash", as_void(store->insert(record("a\\b"))), "connection id \"a\\\\b\" cannot be used as a file name"},
        {"insert dots", as_void(store->insert(record("x..y"))), "connection id \"x..y\" cannot be used as a file name"},
        {"insert NUL", as_void(store->insert(record(std::string("a\0b", 3)))),
         "connection id \"a\\u0000b\" cannot be used as a file name"},
        {"insert shared name", as_void(store->insert(record("__invalid__"))),
         "connection id \"__invalid__\" cannot be used as a file name"},
        {"insert empty", as_void(store->insert(record(""))), "connection id \"\" cannot be used as a file name"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        ASSERT_FALSE(f.result);
        EXPECT_EQ(to_string(f.result.error()), f.text);
    }
    // The failed calls added no file and left the stored record equal to the last save.
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"a.json"});
    EXPECT_EQ(store->get("a"), saved);

    // Rename: the row after the change; an empty name is accepted as it is.
    auto renamed = store->rename("a", "");
    ASSERT_TRUE(renamed) << to_string(renamed.error());
    EXPECT_EQ(renamed->name, "");
    EXPECT_EQ(renamed->id, "a");
    EXPECT_EQ(store->get("a")->name, "");
    // The returned row carries the new time stamp, not the one from before the rename.
    EXPECT_EQ(renamed->updated_at, store->get("a")->updated_at);
    EXPECT_EQ(read_text(dir / "a.json"), store->get("a")->serialize_pretty());

    // Remove: file and record; an unknown id is no error but its file, if any, goes.
    write_text(dir / "stray.json", "{}");
    EXPECT_TRUE(store->remove("stray"));
    EXPECT_TRUE(store->remove("never"));
    ASSERT_TRUE(store->remove("a"));
    EXPECT_FALSE(store->get("a"));
    // This also shows that removing the unknown id stray deleted its file.
    EXPECT_TRUE(file_names(dir.path()).empty());
    // An unsafe id has no file of its own: the shared file of unsafe keys is not touched.
    write_text(dir / "__invalid__.json", "kept");
    // Both unsafe ids map to __invalid__.json. Deleting by that path would take away a file that
    // belongs to neither of them.
    EXPECT_TRUE(store->remove("a/b"));
    EXPECT_TRUE(store->remove(".."));
    EXPECT_EQ(read_text(dir / "__invalid__.json"), "kept");
}

TEST(ConnectionStoreTest, AFailedWriteLeavesMemoryAndDiskAsTheyWere) {
    TempDir dir;
    StubIoSystem stub;
    StubCommFactory tcp(CommType::TcpClient);
    auto store = open_store(dir.path(), Registry{{&tcp}, {&stub}});
    ASSERT_TRUE(store);
    auto first = store->insert(record("a"));
    ASSERT_TRUE(first);
    // Taken before the write is blocked, to compare with the file after the failures.
    const std::string text = read_text(dir / "a.json");
    // A directory where the temporary file must go makes creating it fail, even for root.
    std::filesystem::create_directory(dir / "a.json.tmp");

    Connection edited = *first;
    edited.name = "changed";
    auto saved = store->save(edited);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(to_string(saved.error()).starts_with("io: ")) << to_string(saved.error());
    auto renamed = store->rename("a", "changed");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(to_string(renamed.error()).starts_with("io: "));
    // Inserting under an id that exists writes through the same temporary file, so it is blocked
    // as well.
    auto reinserted = store->insert(edited);
    ASSERT_FALSE(reinserted);
    // Memory must change after the write has succeeded, not before; otherwise the name would be
    // "changed" here.
    EXPECT_EQ(store->get("a"), first);
    EXPECT_EQ(read_text(dir / "a.json"), text);

    // A failed removal keeps the record.
    std::filesystem::remove(dir / "a.json.tmp");
    // With the temporary path free again, a.json is replaced by a directory, which leaves the
    // removal as the step that fails.
    std::filesystem::remove(dir / "a.json");
    std::filesystem::create_directory(dir / "a.json");
    // The directory needs something in it, since an empty one could be removed like a file.
    write_text(dir / "a.json" / "inside", "x");
    auto removed = store->remove("a");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(to_string(removed.error()).starts_with("io: "));
    // If the record were dropped first, it would be missing now although its path is still
    // occupied.
    EXPECT_TRUE(store->get("a"));

    // Creating in a directory that is gone keeps nothing.
    TempDir other;
    auto gone_dir = other / "connections";
    auto gone = open_store(gone_dir, Registry{{&tcp}, {&stub}});
    ASSERT_TRUE(gone);
    // The store was opened while the directory could still be made; deleting it afterwards makes
    // the first write fail.
    std::filesystem::remove_all(gone_dir);
    auto made = gone->create(CreateConnectionInput{"x", "Stub", std::nullopt});
    ASSERT_FALSE(made);
    EXPECT_TRUE(to_string(made.error()).starts_with("io: "));
    EXPECT_TRUE(gone->summaries().empty());
}

TEST(ConnectionStoreTest, TheSecretMarkerIsNeverStoredAsASecret) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    Connection c = record("a");
    c.connection["password"] = "ssh-pw";
    c.settings["psk"] = "abc";
    ASSERT_TRUE(store->insert(c));

    // The form a client sees, with markers in place of the secrets. Saving it must put the stored
    // values back.
    Connection edited = redact_secrets(*store->get("a"));
    edited.name = "edited";
    edited.settings["token"] = std::string(kSecretMarker);  // nothing stored for it
    ASSERT_TRUE(store->save(edited));
    auto saved = store->get("a");
    EXPECT_EQ(saved->connection["password"], "ssh-pw");
    // psk is restored from the stored record. token has nothing stored behind its marker, so it
    // becomes empty instead of keeping the marker as its value.
    EXPECT_EQ(saved->settings, (json{{"psk", "abc"}, {"token", ""}}));
    EXPECT_EQ(saved->name, "edited");
    // The marker must not reach the disk either.
    EXPECT_EQ(read_text(dir / "a.json").find(kSecretMarker), std::string::npos);

    // An import of a shared file without secrets: the marker becomes empty.
    Connection shared = record("b");
    // An insert has no earlier record to restore a secret from.
    shared.connection["password"] = std::string(kSecretMarker);
    auto inserted = store->insert(shared);
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->connection["password"], "");
}

TEST(ConnectionStoreOpenTest, OneBadFileNeverStopsTheOpening) {
    TempDir dir;
    // The one usable record; it must load whatever the other files hold.
    const std::string good = record("good").serialize_pretty();
    write_text(dir / "good.json", good);
    // Each entry is bad in its own way: cut-off JSON, a missing member, an array instead of an
    // object, an id that cannot be a file name, a leftover temporary file, and a directory with a
    // .json name.
    write_text(dir / "broken.json", "{\"id\": ");
    write_text(dir / "incomplete.json", "{\"id\": \"x\"}");
    write_text(dir / "array.json", "[]");
    write_text(dir / "unsafe.json", record("a/b").serialize_pretty());
    write_text(dir / "partial.json.tmp", "{");
    std::filesystem::create_directory(dir / "folder.json");

    ::testing::internal::CaptureStderr();
    auto store = open_store(dir.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->summaries().size(), 1u);
    EXPECT_TRUE(store->get("good"));

    // One line per skipped file, naming it and why; the array is skipped silently.
    for (const std::string name : {"broken.json", "incomplete.json", "unsafe.json", "folder.json"}) {
        EXPECT_NE(err.find("[wirebench] connections: skipped " + (dir / name).string()), std::string::npos) << err;
    }
    // incomplete.json has an id but no name, and the message says which member is missing.
    EXPECT_NE(err.find("missing field `name`"), std::string::npos) << err;
    EXPECT_EQ(err.find("array.json"), std::string::npos) << err;
    // Four lines for the four reported files; neither the array nor the .tmp file adds one.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;
    // Skipped files stay on disk unchanged, the leftover temporary file included.
    EXPECT_EQ(read_text(dir / "broken.json"), "{\"id\": ");
    EXPECT_EQ(read_text(dir / "partial.json.tmp"), "{");

    // Only the directory itself can fail the opening.
    auto on_file = ConnectionStore::open(dir / "good.json", Registry{});
    // The path given is a regular file, so it cannot serve as the directory.
    ASSERT_FALSE(on_file);
    EXPECT_TRUE(to_string(on_file.error()).starts_with("io: ")) << to_string(on_file.error());
}

TEST(ConnectionStoreOpenTest, OfTwoFilesWithOneIdTheNewerWins) {
    using namespace std::chrono_literals;
    // Two files with the same id but different names inside, and which of them must be kept.
    struct Case {
        std::string what;
        std::string first_file;
        std::string second_file;
        int second_age_s;  // the first file is 100 s old
        std::string kept;  // which name survives
    };
    // At 10 s the copy is newer than the first file's 100 s and wins; at 500 s it loses. With
    // equal times same.json beats zzz.json because it matches the id, although zzz sorts later.
    // When neither file matches the id, the later name wins, so c.json beats b.json.
    const std::vector<Case> cases = {
        {"newer copy under another name", "same.json", "copy.json", 10, "copy"},
        {"older copy under another name", "same.json", "copy.json", 500, "first"},
        {"equal times: the file named after the id", "zzz.json", "same.json", 100, "copy"},
        {"equal times: the later name", "b.json", "c.json", 100, "copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Connection first = record("same");
        first.name = "first";
        Connection copy = record("same");
        copy.name = "copy";
        write_text(dir / c.first_file, first.serialize_pretty());
        write_text(dir / c.second_file, copy.serialize_pretty());
        // Both times are counted from this one reading, so two ages of 100 s give exactly equal
        // times.
        const auto now = std::filesystem::file_time_type::clock::now();
        std::filesystem::last_write_time(dir / c.first_file, now - 100s);
        std::filesystem::last_write_time(dir / c.second_file, now - std::chrono::seconds(c.second_age_s));

        ::testing::internal::CaptureStderr();
        auto store = open_store(dir.path());
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->get("same")->name, c.kept);
        // The conflict is reported, not settled silently.
        EXPECT_NE(err.find("both hold connection same"), std::string::npos) << err;
        // The other file is left as it was; the winner may have moved to its own name.
        const bool first_lost = c.kept == "copy";
        // The loser is read under its original name and must hold its original text.
        EXPECT_EQ(read_text(dir / (first_lost ? c.first_file : c.second_file)),
                  (first_lost ? first : copy).serialize_pretty());
        ::testing::internal::CaptureStderr();
        // A second opening must come to the same choice, also after the winner was moved.
        auto reopened = open_store(dir.path());
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reopened);
        EXPECT_EQ(reopened->get("same")->name, c.kept);
    }
}

TEST(ConnectionStoreOpenTest, ARecordFromAFileOfAnotherNameMovesToItsOwn) {
    TempDir dir;
    // Holds the id abc under another file name. other.json already matches its id and has no
    // reason to move.
    write_text(dir / "exported.json", record("abc").serialize_pretty());
    write_text(dir / "other.json", record("other").serialize_pretty());
    {
        // The block lets go of the first store before the files are changed behind it.
        auto store = open_store(dir.path());
        ASSERT_TRUE(store);
        EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"abc.json", "other.json"}));
        EXPECT_EQ(read_text(dir / "abc.json"), record("abc").serialize_pretty());
    }

    // Its own file taken by an older copy: the move waits for the next save.
    using namespace std::chrono_literals;
    write_text(dir / "newer.json", record("abc").serialize_pretty());
    // Makes abc.json the older copy, so newer.json wins while its proper name is taken.
    std::filesystem::last_write_time(dir / "abc.json", std::filesystem::file_time_type::clock::now() - 100s);
    ::testing::internal::CaptureStderr();
    auto store = open_store(dir.path());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store);
    // Nothing was moved or deleted at opening: both copies of abc are still there.
    EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"abc.json", "newer.json", "other.json"}));
    // A removal of "newer" must not take the file that holds "abc" away.
    ASSERT_TRUE(store->remove("newer"));
    // No record has the id newer, and removing an unknown id normally deletes the file of that
    // name. Here that file is where abc lives, so the store has to know which file each record
    // came from.
    EXPECT_TRUE(std::filesystem::exists(dir / "newer.json"));
    // A failed save leaves the old file where it was.
    std::filesystem::create_directory(dir / "abc.json.tmp");
    // The old file may go once the new one is written. Deleting it first would lose the newest
    // copy when the write fails.
    ASSERT_FALSE(store->rename("abc", "moved"));
    EXPECT_TRUE(std::filesystem::exists(dir / "newer.json"));
    std::filesystem::remove(dir / "abc.json.tmp");
    ASSERT_TRUE(store->rename("abc", "moved"));
    // The successful save replaced the older abc.json and then removed newer.json.
    EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"abc.json", "other.json"}));
    auto reopened = open_store(dir.path());
    ASSERT_TRUE(reopened);
    // Read afresh from disk, so the new name was written to the file that is left.
    EXPECT_EQ(reopened->get("abc")->name, "moved");

    // Removing a record that still lives under another name removes that file too.
    write_text(dir / "elsewhere.json", record("other").serialize_pretty());
    std::filesystem::last_write_time(dir / "other.json", std::filesystem::file_time_type::clock::now() - 100s);
    ::testing::internal::CaptureStderr();
    auto again = open_store(dir.path());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->remove("other"));
    // Both files of other are gone. Had either stayed, the next opening would bring the record
    // back.
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"abc.json"});

    // A move that fails at opening leaves the record loaded from where it is.
    write_text(dir / "far.json", record("faraway").serialize_pretty());
    // The move writes through faraway.json.tmp, so a directory there blocks it.
    std::filesystem::create_directory(dir / "faraway.json.tmp");
    ::testing::internal::CaptureStderr();
    auto blocked = open_store(dir.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(blocked);
    EXPECT_NE(err.find("far.json could not be moved to"), std::string::npos) << err;
    EXPECT_TRUE(blocked->get("faraway"));
    // The source file must survive a failed move, as it is the sole copy of the record.
    EXPECT_TRUE(std::filesystem::exists(dir / "far.json"));
}

TEST(ConnectionStoreOpenTest, OldRecordsAreBroughtUpToDateAndDirectoriesArePrivate) {
    TempDir dir;
    const auto path = dir / "data" / "connections";
    ASSERT_TRUE(std::filesystem::create_directories(path));
    // Builds the older layout, with hostname and port at the top level and no connection object.
    json old = json::parse(record("e").serialize_pretty());
    old.erase("connection");
    old["hostname"] = "10.0.0.5";
    old["port"] = 502;
    write_text(path / "e.json", old.dump());
    auto store = open_store(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get("e")->connection, (json{{"hostname", "10.0.0.5"}, {"port", 502}}));
    // The file is rewritten during the opening, without waiting for a save.
    EXPECT_EQ(read_text(path / "e.json"), store->get("e")->serialize_pretty());
    EXPECT_EQ(file_names(path), std::vector<std::string>{"e.json"});

    auto fresh = open_store(dir / "new" / "deeper");
    ASSERT_TRUE(fresh);
    // Both missing levels are created, and each is open to the owner alone.
    EXPECT_EQ(file_mode(dir / "new"), 0700u);
    EXPECT_EQ(file_mode(dir / "new" / "deeper"), 0700u);
}

TEST(ConnectionStoreTest, StoreFilePaths) {
    const std::filesystem::path d("/d");
    // These are plain path comparisons; /d does not have to exist.
    EXPECT_EQ(store_file_path(d, "abc"), d / "abc.json");
    EXPECT_EQ(store_file_path(d, "a/b"), d / "__invalid__.json");
    EXPECT_EQ(store_file_path(d, "a\\b"), d / "__invalid__.json");
    EXPECT_EQ(store_file_path(d, ".."), d / "__invalid__.json");
    // A single dot inside an id is allowed, in contrast to two in a row.
    EXPECT_EQ(store_file_path(d, "a.b"), d / "a.b.json");
}

TEST(ConnectionImportTest, ReadsAConnectionOrAPackageWithANewId) {
    Connection full = record("abc");
    // Two different non-zero stamps, so it shows whether each one survives the import.
    full.created_at = 11;
    full.updated_at = 22;
    const std::string full_text = full.serialize_pretty();
    // The same record, later stripped of its id, which is what makes it a package. Its time stamps
    // are still in the text.
    json package = json::parse(full_text);
    package.erase("id");

    auto a = parse_connection_file(full_text);
    auto b = parse_connection_file(full_text);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_TRUE(is_uuid_v4(a->id));
    // The same text read twice gives two ids, so importing a file again cannot collide with the
    // first import.
    EXPECT_NE(a->id, b->id);
    Connection expected = full;
    expected.id = a->id;
    // Apart from the id everything is kept, including the stamps 11 and 22.
    EXPECT_EQ(*a, expected);

    // Without an id the text is a package: time stamps 0 even when the text had them.
    auto p = parse_connection_file(package.dump());
    ASSERT_TRUE(p);
    EXPECT_TRUE(is_uuid_v4(p->id));
    EXPECT_EQ(p->created_at, 0u);
    EXPECT_EQ(p->updated_at, 0u);
    EXPECT_EQ(p->name, full.name);
    EXPECT_EQ(p->connection, full.connection);
    EXPECT_EQ(p->poll_period_ms, full.poll_period_ms);

    // Two packages that each lack one required member.
    json no_variables = package;
    no_variables.erase("variables");
    json no_period = package;
    no_period.erase("pollPeriodMs");
    json wrong_case = json::parse(full_text);
    // Transport names are matched exactly, so the lower-case form is not recognised.
    wrong_case["commType"] = "tcpclient";
    // Empty and blank text, missing members, a wrong transport name, anything after the object,
    // and an array all give the same error, which does not say which part was wrong.
    for (const std::string& text : {std::string(), std::string("  "), no_variables.dump(), no_period.dump(),
                                    wrong_case.dump(), full_text + " {}", full_text + "x", std::string("[]")}) {
        SCOPED_TRACE(text);
        auto r = parse_connection_file(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "not a valid WireBench connection or package");
    }
    // White space after the object is accepted, unlike the other trailing text above.
    EXPECT_TRUE(parse_connection_file(full_text + " \n\t"));
}

}  // namespace
}  // namespace wb::host
