// snapshot_import_json_file with a scripted dialog, and snapshot_apply against a running Modbus
// session whose simulator runs in a second host: the applied values are read back from the
// simulator's own announcements.

#include "dispatcher_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"
#include "scripted_dialogs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <fstream>

namespace wb::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DesktopFixture;
using testing::DialogScope;
using testing::Paths;
using testing::wait_for;

// Binary mode keeps the bytes exactly as given, which the Latin-1 case below depends on. The
// stream closes when the function returns, so the file is complete before a command opens it.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The caller chooses the id and the time, so a test can predict both the ids and the order of the
// list after an import.
json snapshot(std::string id, std::int64_t taken_at, json values) {
    return {{"id", std::move(id)}, {"name", "n"}, {"takenAtMs", taken_at}, {"values", std::move(values)}};
}

// The ids keep the order of snapshot_list, so a comparison with a vector checks the sorting as
// well as the contents.
std::vector<std::string> listed_ids(DesktopFixture& f, const std::string& conn) {
    std::vector<std::string> out;
    for (const auto& h : f.ok("snapshot_list", {{"connId", conn}})) out.push_back(h["id"]);
    return out;
}

TEST(SnapshotImportFile, ImportsTheChosenFileIntoTheConnectionsList) {
    DesktopFixture f;
    DialogScope scope;
    const fs::path file = f.dir() / "two.json";
    // The older snapshot stands first in the file, while the list below is expected with time 200
    // ahead of time 100. The order in the file is not the order of the list.
    write_file(file, json::array({snapshot("s-old", 100, json::array()),
                                  snapshot("s-new", 200, {{{"key", "a"}, {"typeName", "Int16"}, {"value", 5}}})})
                         .dump());
    // The answer has to be in place before the command runs, since the command opens the dialog.
    // Without one the dialog counts as cancelled, as the next test shows.
    scope.dialogs->answer(Paths{file});
    EXPECT_EQ(f.ok("snapshot_import_json_file", {{"connId", "c1"}}), 2);
    EXPECT_EQ(listed_ids(f, "c1"), (std::vector<std::string>{"s-new", "s-old"}));
    // The import files the snapshots under the given connection only.
    EXPECT_TRUE(listed_ids(f, "c2").empty());
    const auto requests = scope.dialogs->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, DialogKind::Open);
    EXPECT_EQ(requests[0].title, "Import snapshots");
    ASSERT_EQ(requests[0].filters.size(), 1u);
    EXPECT_EQ(requests[0].filters[0].name, "JSON");
    EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"json"});
}

TEST(SnapshotImportFile, CancelAndBadFilesImportNothing) {
    DesktopFixture f;
    DialogScope scope;
    // Cancelled: null.
    EXPECT_EQ(f.ok("snapshot_import_json_file", {{"connId", "c1"}}), nullptr);

    // An empty content means that the file is not written at all, which is how the absent file is
    // made.
    struct Case {
        const char* file;
        std::string content;
        std::string error;  // a prefix of the error text
    };
    // The index 24 is the zero-based place of the first byte that is not UTF-8: 22 bytes run up to
    // and including the quote that opens the name, then come G and r, and \xfc follows. A valid
    // JSON object is refused with the same prefix as broken JSON, because the import wants an
    // array.
    const Case cases[] = {
        {"latin1.json", std::string("[{\"id\": \"x\", \"name\": \"Gr\xfc\xdf\"}]"), "invalid utf-8 sequence from index 24"},
        {"object.json", R"({"id": "x"})", "invalid JSON: "},
        {"broken.json", "[", "invalid JSON: "},
        {"absent.json", "", "No such file or directory"},
    };
    for (const auto& c : cases) {
        const fs::path path = f.dir() / c.file;
        if (!c.content.empty()) write_file(path, c.content);
        scope.dialogs->answer(Paths{path});
        auto a = f.call("snapshot_import_json_file", {{"connId", "c1"}});
        EXPECT_FALSE(a->ok) << c.file;
        EXPECT_TRUE(a->text.starts_with(c.error)) << c.file << ": " << a->text;
    }
    // A directory is no file either.
    scope.dialogs->answer(Paths{f.dir()});
    EXPECT_EQ(f.call("snapshot_import_json_file", {{"connId", "c1"}})->text, "Is a directory");
    EXPECT_TRUE(listed_ids(f, "c1").empty());
}

// ---- snapshot_apply ------------------------------------------------------------------------------

json plant_variables() {
    auto var = [](std::string name, std::string type, std::string area) {
        return json{{"name", std::move(name)},
                    {"typeName", std::move(type)},
                    {"sizeInBits", type == "Bool" ? 1 : 16},
                    {"write", true},
                    {"parameters", {{"ModbusArea", std::move(area)}, {"ModbusAddress", "0"}}}};
    };
    // Both variables use address 0 without a clash, because one lies among the holding registers
    // and the other among the coils. The simulator and the client are both given this list, so
    // names, areas and addresses agree on the two sides.
    return json::array({var("setpoint", "short", "HoldingRegister"), var("pump", "Bool", "Coil")});
}

// Walks all recorded "values" events in order, each a JSON array of updates, and keeps the latest
// good value of the name. With updates 0 and then 4321 the result for 4321 is true; a later good 0
// would make it false again. Updates that are not ok are passed over, and a name never announced
// leaves null, which equals neither value asked for here.
bool announced_last(const testing::EventRecorder& events, std::string_view name, const json& value) {
    json last;
    for (const auto& p : events.payloads_of("values")) {
        for (const auto& u : json::parse(p)) {
            if (u["name"] == name && u["ok"] == true) last = u["value"];
        }
    }
    return last == value;
}

// The queue is guarded by a mutex that is awaited, so the count is taken in a coroutine on the
// host's executor while the test thread polls a flag. The count is written before the flag is set,
// so once the flag reads true the count can be read without a lock. The flag is shared because
// both the coroutine and this function use it.
std::size_t queued_writes(DesktopFixture& f) {
    std::size_t n = 0;
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(
        f.executor(),
        [&f, &n, done]() -> Task<void> {
            auto g = co_await host::HostProbe::pending_writes(*f.host).mutex.lock();
            n = host::HostProbe::pending_writes(*f.host).value.size();
            done->store(true);
        },
        boost::asio::detached);
    EXPECT_TRUE(wait_for([&] { return done->load(); }));
    return n;
}

TEST(SnapshotApply, RefusesUnknownSnapshotsAndConnectionsThatDoNotRun) {
    DesktopFixture f;
    const std::string id = f.ok("snapshot_take", {{"connId", "c1"},
                                                  {"values", {{{"key", "setpoint"}, {"typeName", "short"}, {"value", 1}}}},
                                                  {"name", "one"}})["id"];
    // The second case pins the order of the checks: c2 does not run either, yet the answer is that
    // the snapshot is not found. The lookup is made within the given connection and comes before
    // the question whether it runs.
    const std::pair<json, std::string> cases[] = {
        {{{"connId", "c1"}, {"id", "nope"}}, "snapshot nope not found"},
        {{{"connId", "c2"}, {"id", id}}, fmt::format("snapshot {} not found", id)},
        {{{"connId", "c1"}, {"id", id}}, "connection c1 is not running"},
        {{{"connId", "c1"}}, "invalid args `id` for command `snapshot_apply`: command snapshot_apply missing required key id"},
    };
    for (const auto& [args, error] : cases) {
        auto a = f.call("snapshot_apply", args);
        EXPECT_FALSE(a->ok) << args.dump();
        EXPECT_EQ(a->text, error);
    }
    // A plain write without a session waits in the queue for the next one; a refused apply must
    // leave nothing there, or old values would reach the device on a later connect.
    EXPECT_EQ(queued_writes(f), 0u);
}

TEST(SnapshotApply, WritesTheValuesToTheRunningDevice) {
    // Each fixture has its own host and its own event recorder. What the device side announces is
    // thus evidence that the values crossed the connection, not an echo of what the client queued.
    DesktopFixture device;
    DesktopFixture client;
    device.ok("connect", {{"config",
                           {{"id", "plc-sim"},
                            {"ioName", "Modbus"},
                            {"commType", "TcpServer"},
                            {"connection", {{"port", 0}}},
                            {"pollPeriodMs", 20},
                            {"variables", plant_variables()}}}});
    // The simulator was given port 0, so its real port is known only once it listens. The optional
    // must hold a value before it is read below and handed to the client.
    ASSERT_TRUE(wait_for([&] { return device.host->listening_port().has_value(); }));
    const std::uint16_t port = *device.host->listening_port();

    client.ok("connect", {{"config",
                           {{"id", "plant"},
                            {"ioName", "Modbus"},
                            {"commType", "TcpClient"},
                            {"connection", {{"hostname", "127.0.0.1"}, {"port", port}}},
                            {"pollPeriodMs", 20},
                            {"variables", plant_variables()}}}});
    // The applies below need a running connection, so the test goes on only when the client
    // reports one.
    ASSERT_TRUE(wait_for([&] { return client.ok("connection_status")["state"] == "Connected"; }));

    const json values = {{{"key", "setpoint"}, {"typeName", "short"}, {"value", 4321}},
                         {{"key", "pump"}, {"typeName", "Bool"}, {"value", true}}};
    const std::string id = client.ok("snapshot_take", {{"connId", "plant"}, {"values", values}, {"name", "run"}})["id"];
    const std::string empty = client.ok("snapshot_take", {{"connId", "plant"}, {"values", json::array()}, {"name", "none"}})["id"];
    // The same snapshot filed under a connection that does not run is refused.
    client.ok("snapshot_take", {{"connId", "other"}, {"values", values}, {"name", "other"}});

    // A snapshot without values is applied without complaint, and as it carries nothing to write
    // it cannot disturb the values awaited below.
    EXPECT_EQ(client.ok("snapshot_apply", {{"connId", "plant"}, {"id", empty}}), nullptr);
    EXPECT_EQ(client.ok("snapshot_apply", {{"connId", "plant"}, {"id", id}}), nullptr);
    // The register and the coil may be announced in different events, so the condition asks for
    // both and is tried again until they hold together. On a timeout the recorded events are
    // printed.
    ASSERT_TRUE(wait_for([&] {
        return announced_last(*device.events, "setpoint", 4321) && announced_last(*device.events, "pump", true);
    })) << ::testing::PrintToString(device.events->payloads_of("values"));
    // The write status is published by the client and the values by the device, so seeing one does
    // not mean the other has arrived; it gets its own wait. The number of events is left open, but
    // no entry in them may carry an error.
    EXPECT_TRUE(wait_for([&] { return client.events->payloads_of("write-status").size() >= 1; }));
    for (const auto& p : client.events->payloads_of("write-status")) {
        for (const auto& s : json::parse(p)) EXPECT_EQ(s["error"], nullptr) << p;
    }

    // The plant session is still running here. The refusal therefore shows that apply asks about
    // the snapshot's own connection, not whether some session runs.
    const std::string other = listed_ids(client, "other").at(0);
    auto refused = client.call("snapshot_apply", {{"connId", "other"}, {"id", other}});
    EXPECT_EQ(refused->text, "connection other is not running");

    client.ok("disconnect");
    // The very snapshot that was applied a moment ago is refused once the session has ended, and
    // the empty queue shows that neither apply left a write behind for the next session.
    auto stopped = client.call("snapshot_apply", {{"connId", "plant"}, {"id", id}});
    EXPECT_EQ(stopped->text, "connection plant is not running");
    EXPECT_EQ(queued_writes(client), 0u);
}

}  // namespace
}  // namespace wb::desktop
