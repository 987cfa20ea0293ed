// Recording and playback through the dispatcher: argument decoding, the answers and the
// "replay-state" broadcasts of every command, importing a recording file through the dialog,
// and a recording made from a running Virtual session and played back into it.

#include "dispatcher_test_support.hpp"
#include "scripted_dialogs.hpp"

#include "wirebench/desktop/file_dialog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>

namespace wb::desktop {
namespace {

using testing::ProviderScope;
using testing::ScriptedDialogs;

using nlohmann::json;
using testing::DesktopFixture;
using testing::wait_for;

constexpr std::string_view kStopped =
    R"({"mode":"stopped","playingId":null,"currentIndex":0,"totalItems":0,"speed":1.0,"cycle":false})";

// The "replay-state" payloads published so far, parsed.
std::vector<json> replay_states(const testing::EventRecorder& events) {
    std::vector<json> out;
    for (const auto& p : events.payloads_of("replay-state")) out.push_back(json::parse(p));
    return out;
}

json state_json(std::string mode, json playing_id, std::uint64_t current, std::uint64_t total, double speed, bool cycle) {
    return json{{"mode", std::move(mode)}, {"playingId", std::move(playing_id)}, {"currentIndex", current},
                {"totalItems", total},     {"speed", speed},                     {"cycle", cycle}};
}

json item(std::int64_t t_ms, std::string key, json value) {
    return json{{"tMs", t_ms}, {"key", std::move(key)}, {"value", std::move(value)}};
}

TEST(ReplayCommands, MalformedArgumentsFailBeforeAnythingRuns) {
    DesktopFixture f;
    const json play{{"connId", "c"}, {"id", "r"}, {"speed", 1}, {"cycle", false}, {"startIndex", 0}};
    auto with = [](json base, std::string key, json value) {
        base[key] = std::move(value);
        return base;
    };
    struct Case {
        std::string command;
        json args;
        std::string key;
    };
    const std::vector<Case> cases{
        {"replay_play", with(play, "connId", 5), "connId"},
        {"replay_play", with(play, "id", nullptr), "id"},
        {"replay_play", with(play, "speed", "2"), "speed"},
        {"replay_play", with(play, "cycle", "yes"), "cycle"},
        {"replay_play", with(play, "startIndex", -1), "startIndex"},
        {"replay_play", with(play, "startIndex", 1.5), "startIndex"},
        {"replay_play", with(play, "startIndex", json::parse("1e3")), "startIndex"},
        {"replay_play", with(play, "startIndex", json::parse("2.0")), "startIndex"},
        {"replay_seek", {{"index", -3}}, "index"},
        {"replay_seek", {{"index", json::parse("4.0")}}, "index"},
        {"replay_set_speed", {{"speed", "fast"}}, "speed"},
        {"replay_set_speed", {{"speed", nullptr}}, "speed"},
        {"replay_set_cycle", {{"cycle", 1}}, "cycle"},
        {"replay_record_stop", {{"connId", "c"}, {"name", 7}}, "name"},
        {"replay_record_start", {{"name", false}}, "name"},
        {"replay_from_log", {{"connId", "c"}, {"sourceId", 4294967296LL}, {"name", "n"}}, "sourceId"},
        {"replay_from_log", {{"connId", "c"}, {"sourceId", -1}, {"name", "n"}}, "sourceId"},
        {"replay_from_log", {{"connId", "c"}, {"sourceId", 1.5}, {"name", "n"}}, "sourceId"},
        {"replay_from_log", {{"connId", "c"}, {"sourceId", json::parse("1e0")}, {"name", "n"}}, "sourceId"},
        {"replay_import_json_file", {{"connId", json::array()}}, "connId"},
    };
    for (const auto& c : cases) {
        auto a = f.call(c.command, c.args);
        ASSERT_TRUE(a) << c.command;
        EXPECT_FALSE(a->ok) << c.command << " " << c.args.dump();
        const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command);
        EXPECT_EQ(a->text.substr(0, prefix.size()), prefix) << c.args.dump() << " -> " << a->text;
        EXPECT_GT(a->text.size(), prefix.size());
    }
    EXPECT_EQ(f.call("replay_play", {{"connId", "c"}, {"id", "r"}, {"speed", 1}, {"cycle", false}})->text,
              "invalid args `startIndex` for command `replay_play`: command replay_play missing required key startIndex");
    EXPECT_EQ(f.call("replay_from_log", {{"connId", "c"}, {"name", "n"}})->text,
              "invalid args `sourceId` for command `replay_from_log`: command replay_from_log missing required key sourceId");
    // No host operation ran: nothing was broadcast.
    EXPECT_TRUE(f.events->events().empty());
    // The largest source id and a speed written as an integer decode.
    EXPECT_EQ(f.ok("replay_from_log", {{"connId", "c"}, {"sourceId", 4294967295LL}, {"name", "n"}}), nullptr);
    EXPECT_EQ(f.ok("replay_set_speed", {{"speed", 2}}), nullptr);
}

TEST(ReplayCommands, SteeringWithoutPlaybackAnswersNullAndBroadcastsTheState) {
    DesktopFixture f;
    EXPECT_EQ(f.call("replay_state")->text, kStopped);
    const std::vector<std::pair<std::string, json>> steering{
        {"replay_pause", json::object()},          {"replay_resume", json::object()},
        {"replay_seek", {{"index", 5}}},           {"replay_set_speed", {{"speed", 0}}},
        {"replay_set_cycle", {{"cycle", true}}},   {"replay_stop", json::object()},
    };
    for (const std::string mode : {"stopped", "recording"}) {
        if (mode == "recording") EXPECT_EQ(f.ok("replay_record_start"), nullptr);
        for (const auto& [name, args] : steering) {
            f.events->clear();
            EXPECT_EQ(f.ok(name, args), nullptr) << name;
            EXPECT_EQ(replay_states(*f.events), std::vector<json>{state_json(mode, nullptr, 0, 0, 1.0, false)})
                << name << " while " << mode;
        }
    }
    EXPECT_EQ(f.call("replay_state")->text,
              R"({"mode":"recording","playingId":null,"currentIndex":0,"totalItems":0,"speed":1.0,"cycle":false})");

    // Recording excludes playing; the failed play broadcasts nothing and the recording goes on.
    f.events->clear();
    const json play{{"connId", "c"}, {"id", "r"}, {"speed", 1}, {"cycle", false}, {"startIndex", 0}};
    EXPECT_EQ(f.call("replay_play", play)->text, "cannot play while recording");
    EXPECT_TRUE(f.events->events().empty());
    EXPECT_EQ(f.ok("replay_state")["mode"], "recording");

    // A recording without items stores nothing; the slot is emptied and that is broadcast.
    EXPECT_EQ(f.ok("replay_record_stop", {{"connId", "c"}, {"name", "empty"}}), nullptr);
    EXPECT_EQ(replay_states(*f.events), std::vector<json>{json::parse(kStopped)});
    EXPECT_EQ(f.ok("replay_list", {{"connId", "c"}}), json::array());
    // Without a recording in progress the stop still answers null and broadcasts.
    f.events->clear();
    EXPECT_EQ(f.ok("replay_record_stop", {{"connId", "c"}, {"name", "again"}}), nullptr);
    EXPECT_EQ(replay_states(*f.events), std::vector<json>{json::parse(kStopped)});

    // The play refusals, in their order of checks; none broadcasts.
    f.events->clear();
    EXPECT_EQ(f.call("replay_play", play)->text, "recording r not found");
    const json empty = f.ok("replay_save", {{"connId", "c"}, {"name", "nothing"}, {"items", json::array()}});
    EXPECT_EQ(f.call("replay_play", {{"connId", "c"}, {"id", empty["id"]}, {"speed", 1}, {"cycle", false}, {"startIndex", 0}})->text,
              "recording is empty");
    EXPECT_TRUE(f.events->events().empty());
    // A value log source that does not exist gives nothing to store.
    EXPECT_EQ(f.ok("replay_from_log", {{"connId", "c"}, {"sourceId", 77}, {"name", "n"}}), nullptr);
    EXPECT_EQ(f.ok("replay_list", {{"connId", "c"}}).size(), 1u);
    EXPECT_TRUE(f.events->events().empty());
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

json record(std::string id, std::int64_t created) {
    return json{{"id", std::move(id)}, {"name", "r"}, {"createdAtMs", created}, {"items", {item(created, "a", 1)}}};
}

TEST(ReplayCommands, ImportsRecordingsFromTheFileTheUserPicks) {
    DesktopFixture f;
    const auto dir = f.dir();
    write_file(dir / "one-object.json", record("x", 1).dump());
    write_file(dir / "bad-utf8.json", "[\xff]");
    write_file(dir / "two.json", json::array({record("new-5", 5), record("new-1", 1)}).dump());
    using Paths = std::vector<std::filesystem::path>;
    auto dialogs = std::make_shared<ScriptedDialogs>(std::deque<DialogAnswer>{
        Paths{}, Paths{dir / "one-object.json"}, Paths{dir / "bad-utf8.json"}, Paths{dir / "missing.json"},
        Paths{dir / "two.json"}, Paths{dir / "two.json"}, std::unexpected(std::string("no display"))});
    ProviderScope scope(dialogs);
    const json args{{"connId", "c"}};
    // One stored recording in between the two that come in.
    ASSERT_EQ(f.ok("replay_import_json", {{"connId", "c"}, {"jsonStr", json::array({record("old-3", 3)}).dump()}}), 1);

    EXPECT_EQ(f.ok("replay_import_json_file", args), nullptr);  // cancelled
    ASSERT_EQ(dialogs->requests().size(), 1u);
    EXPECT_EQ(dialogs->requests()[0].kind, DialogKind::Open);
    EXPECT_EQ(dialogs->requests()[0].title, "Import recordings");
    ASSERT_EQ(dialogs->requests()[0].filters.size(), 1u);
    EXPECT_EQ(dialogs->requests()[0].filters[0].name, "JSON");
    EXPECT_EQ(dialogs->requests()[0].filters[0].extensions, std::vector<std::string>{"json"});

    auto one = f.call("replay_import_json_file", args);
    EXPECT_FALSE(one->ok);
    EXPECT_EQ(one->text.rfind("invalid JSON: ", 0), 0u) << one->text;
    EXPECT_EQ(f.call("replay_import_json_file", args)->text, "stream did not contain valid UTF-8");
    auto missing = f.call("replay_import_json_file", args);
    EXPECT_FALSE(missing->ok);
    EXPECT_NE(missing->text.find("missing.json"), std::string::npos) << missing->text;

    // New ids are added and the list is ordered newest first; the same ids again add nothing.
    EXPECT_EQ(f.ok("replay_import_json_file", args), 2);
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& h : f.ok("replay_list", {{"connId", "c"}})) out.push_back(h["id"]);
        return out;
    };
    EXPECT_EQ(ids(), (std::vector<std::string>{"new-5", "old-3", "new-1"}));
    EXPECT_EQ(f.ok("replay_import_json_file", args), 0);
    EXPECT_EQ(ids(), (std::vector<std::string>{"new-5", "old-3", "new-1"}));
    // A dialog that fails counts as no file chosen.
    EXPECT_EQ(f.ok("replay_import_json_file", args), nullptr);
    EXPECT_TRUE(f.events->payloads_of("replay-state").empty());
}

// ---- with a running session ------------------------------------------------------------------

std::vector<json> announced(const testing::EventRecorder& events, std::string_view name) {
    std::vector<json> out;
    for (const auto& p : events.payloads_of("values")) {
        for (const auto& u : json::parse(p)) {
            if (u["name"] == name && u["ok"] == true) out.push_back(u["value"]);
        }
    }
    return out;
}

bool announced_last(const testing::EventRecorder& events, std::string_view name, const json& value) {
    auto all = announced(events, name);
    return !all.empty() && all.back() == value;
}

// True when `want` occurs in `values` in this order, other values allowed in between.
bool in_order(const std::vector<json>& values, const std::vector<json>& want) {
    std::size_t next = 0;
    for (const auto& v : values) {
        if (next < want.size() && v == want[next]) ++next;
    }
    return next == want.size();
}

void connect_virtual(DesktopFixture& f) {
    const json variables = json::array({{{"name", "a"}, {"typeName", "short"}, {"sizeInBits", 16}, {"write", true}}});
    const json config{{"id", "v1"}, {"ioName", "Virtual"}, {"commType", "None"}, {"pollPeriodMs", 20}, {"variables", variables}};
    const json status = f.ok("connect", {{"config", config}});
    ASSERT_NE(status["state"], "Error") << status.dump();
    ASSERT_TRUE(wait_for([&] { return announced_last(*f.events, "a", 0); })) << ::testing::PrintToString(f.events->events());
}

void write_and_wait(DesktopFixture& f, int value) {
    ASSERT_EQ(f.ok("write", {{"request", {{"name", "a"}, {"value", value}}}}), nullptr);
    ASSERT_TRUE(wait_for([&] { return announced_last(*f.events, "a", value); })) << value;
}

bool last_state_is(const testing::EventRecorder& events, std::string_view mode) {
    const auto states = replay_states(events);
    return !states.empty() && states.back()["mode"] == mode;
}

TEST(ReplayEndToEnd, RecordsASessionAndPlaysItBack) {
    DesktopFixture f;
    connect_virtual(f);

    f.events->clear();
    EXPECT_EQ(f.ok("replay_record_start", {{"name", "run 1"}}), nullptr);
    EXPECT_EQ(replay_states(*f.events), std::vector<json>{state_json("recording", nullptr, 0, 0, 1.0, false)});
    for (int v : {10, 20, 30}) write_and_wait(f, v);
    const json during = f.ok("replay_state");
    EXPECT_EQ(during["mode"], "recording");
    EXPECT_GE(during["totalItems"].get<int>(), 3);
    EXPECT_EQ(during["currentIndex"], during["totalItems"]);
    // Every page sees the count grow while it records.
    const auto counts = replay_states(*f.events);
    EXPECT_EQ(counts.back(), during);

    // Stopped without a name, as a page opened after the start does: the recording keeps the
    // name it was given at its start.
    const json header = f.ok("replay_record_stop", {{"connId", "v1"}});
    ASSERT_TRUE(header.is_object()) << header.dump();
    EXPECT_EQ(header["name"], "run 1");
    EXPECT_EQ(header["id"].get<std::string>().size(), 36u);
    const std::uint64_t total = header["itemCount"];
    EXPECT_GE(total, 3u);
    const json stored = f.ok("replay_get", {{"connId", "v1"}, {"id", header["id"]}});
    std::vector<json> values;
    for (const auto& i : stored["items"]) {
        EXPECT_EQ(i["key"], "a");
        EXPECT_GE(i["tMs"].get<std::int64_t>(), header["createdAtMs"].get<std::int64_t>());
        values.push_back(i["value"]);
    }
    EXPECT_TRUE(in_order(values, {10, 20, 30})) << stored.dump();
    EXPECT_EQ(f.ok("replay_state"), json::parse(kStopped));

    // Playing it back writes the recorded values into the session again.
    write_and_wait(f, 0);
    f.events->clear();
    const json id = header["id"];
    EXPECT_EQ(f.ok("replay_play", {{"connId", "v1"}, {"id", id}, {"speed", 1}, {"cycle", false}, {"startIndex", 0}}), nullptr);
    ASSERT_TRUE(wait_for([&] { return last_state_is(*f.events, "stopped"); })) << ::testing::PrintToString(f.events->events());
    const auto states = replay_states(*f.events);
    EXPECT_EQ(states.front(), state_json("playing", id, 0, total, 1.0, false));
    EXPECT_EQ(states.back(), state_json("stopped", nullptr, 0, total, 1.0, false));
    for (std::size_t i = 1; i + 1 < states.size(); ++i) EXPECT_EQ(states[i]["mode"], "playing") << i;
    // Writes that land in one poll cycle show only the last; the last one is the recording's.
    ASSERT_TRUE(wait_for([&] { return announced_last(*f.events, "a", 30); }));
    // A finished player counts as stopped.
    EXPECT_EQ(f.ok("replay_state"), json::parse(kStopped));

    // The value log kept the session's value changes: they make a recording of their own, with
    // the logged texts read back as numbers, and nothing is broadcast.
    f.events->clear();
    const json from_log = f.ok("replay_from_log", {{"connId", "v1"}, {"sourceId", 1}, {"name", "from log"}});
    ASSERT_TRUE(from_log.is_object()) << from_log.dump();
    EXPECT_EQ(from_log["name"], "from log");
    EXPECT_TRUE(f.events->payloads_of("replay-state").empty());
    const json logged = f.ok("replay_get", {{"connId", "v1"}, {"id", from_log["id"]}});
    std::vector<json> logged_values;
    for (const auto& i : logged["items"]) logged_values.push_back(i["value"]);
    EXPECT_TRUE(in_order(logged_values, {10, 20, 30, 0, 30})) << logged.dump();
    EXPECT_EQ(from_log["createdAtMs"], logged["items"][0]["tMs"]);
    EXPECT_EQ(f.ok("replay_list", {{"connId", "v1"}}).size(), 2u);
}

TEST(ReplayEndToEnd, PauseResumeSpeedCycleSeekAndStopSteerTheRunningPlayer) {
    DesktopFixture f;
    connect_virtual(f);
    // Long gaps keep the player waiting between its groups.
    const json items = json::array({item(0, "a", 1), item(600000, "a", 2), item(1200000, "a", 3)});
    const json slow = f.ok("replay_save", {{"connId", "v1"}, {"name", "slow"}, {"items", items}});
    const json id = slow["id"];
    f.events->clear();
    EXPECT_EQ(f.ok("replay_play", {{"connId", "v1"}, {"id", id}, {"speed", -2}, {"cycle", false}, {"startIndex", 0}}), nullptr);
    ASSERT_TRUE(wait_for([&] { return announced_last(*f.events, "a", 1); }));
    ASSERT_TRUE(wait_for([&] { return replay_states(*f.events).size() >= 2; }));
    EXPECT_EQ(replay_states(*f.events)[0], state_json("playing", id, 0, 3, 1.0, false));

    struct Step {
        std::string command;
        json args;
        json broadcast;  // the state the command publishes
    };
    const std::vector<Step> steps{
        {"replay_pause", json::object(), state_json("paused", id, 0, 3, 1.0, false)},
        {"replay_set_speed", {{"speed", 0}}, state_json("paused", id, 0, 3, 1.0, false)},
        {"replay_set_speed", {{"speed", 2.5}}, state_json("paused", id, 0, 3, 2.5, false)},
        {"replay_set_cycle", {{"cycle", true}}, state_json("paused", id, 0, 3, 2.5, true)},
        // Paused, a seek moves the position at once and writes nothing.
        {"replay_seek", {{"index", 2}}, state_json("paused", id, 2, 3, 2.5, true)},
        {"replay_seek", {{"index", 1}}, state_json("paused", id, 1, 3, 2.5, true)},
    };
    for (const auto& s : steps) {
        f.events->clear();
        EXPECT_EQ(f.ok(s.command, s.args), nullptr) << s.command;
        EXPECT_EQ(replay_states(*f.events), std::vector<json>{s.broadcast}) << s.command;
        EXPECT_EQ(f.ok("replay_state"), s.broadcast) << s.command;
    }
    // Resuming writes the group sought without a gap; the player then waits four minutes.
    f.events->clear();
    EXPECT_EQ(f.ok("replay_resume"), nullptr);
    EXPECT_EQ(replay_states(*f.events).front(), state_json("playing", id, 1, 3, 2.5, true));
    ASSERT_TRUE(wait_for([&] { return announced_last(*f.events, "a", 2); }));
    // Playing, a seek writes its target at once, and the state says so right away.
    f.events->clear();
    EXPECT_EQ(f.ok("replay_seek", {{"index", 0}}), nullptr);
    EXPECT_EQ(replay_states(*f.events).front(), state_json("playing", id, 0, 3, 2.5, true));
    EXPECT_EQ(f.ok("replay_state"), state_json("playing", id, 0, 3, 2.5, true));
    ASSERT_TRUE(wait_for([&] { return announced_last(*f.events, "a", 1); }));
    EXPECT_EQ(f.call("replay_record_start")->text, "cannot record while playing");

    f.events->clear();
    EXPECT_EQ(f.ok("replay_stop"), nullptr);
    // The player may still announce its own end before the command's broadcast.
    ASSERT_FALSE(replay_states(*f.events).empty());
    EXPECT_EQ(replay_states(*f.events).back(), json::parse(kStopped));
    EXPECT_EQ(f.ok("replay_state"), json::parse(kStopped));
    // The stopped player wrote nothing more.
    EXPECT_EQ(announced(*f.events, "a"), std::vector<json>{});
    EXPECT_EQ(f.ok("replay_record_start"), nullptr);
    EXPECT_EQ(f.ok("replay_record_stop", {{"connId", "v1"}, {"name", "none"}}).is_object(), false);
}

}  // namespace
}  // namespace wb::desktop
