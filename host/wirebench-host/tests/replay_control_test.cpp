// The replay facility on a running host: playing stored recordings into a Virtual session,
// steering the player, recording published values, and the states every listener sees.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/host/replay/replay.hpp"
#include "wirebench/io/virtual/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace wb::host {
namespace {

// Puts a recording in front of the connection's stored list.
std::expected<void, std::string> save_replays_front(RuntimeStore& store, std::string_view conn_id, ReplayRecord record) {
    auto list = load_replays(store, conn_id);
    list.insert(list.begin(), std::move(record));
    return save_replays(store, conn_id, list);
}

using namespace testing;
using nlohmann::json;
using wb::testing::TempDir;

constexpr std::string_view kConn = "c0ffee00-0000-4000-8000-000000000001";
constexpr std::int64_t kHour = 3'600'000;

std::vector<ReplayItem> items_at(std::vector<std::int64_t> times) {
    std::vector<ReplayItem> out;
    for (std::size_t i = 0; i < times.size(); ++i) {
        ReplayItem item;
        item.t_ms = times[i];
        item.key = "v" + std::to_string(i);
        item.value = static_cast<int>(i) + 100;
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<std::string> names(std::initializer_list<int> indexes) {
    std::vector<std::string> out;
    for (int i : indexes) out.push_back("v" + std::to_string(i));
    return out;
}

ValueUpdate update(std::string name, json value, bool ok = true) {
    ValueUpdate u;
    u.name = std::move(name);
    u.value = std::move(value);
    u.ok = ok;
    if (!ok) u.error = "timeout";
    return u;
}

// A host with a runtime store over a fresh directory and the Virtual driver.
struct Bench {
    TempDir dir;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    HostPtr host;

    using SinkInFront = std::function<std::shared_ptr<HostEventSink>(std::shared_ptr<RecordingSink>)>;

    // `in_front`, when given, makes the host's sink from `sink`: a sink that sees every event
    // before it passes it on to `sink`.
    explicit Bench(Executor ex, RuntimeStorePtr store = nullptr, const SinkInFront& in_front = {}) {
        if (!store) store = *RuntimeStore::open(dir.path());
        Registry registry;
        registry.io_systems.push_back(&io::virtual_io::virtual_io_system());
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = in_front ? in_front(sink) : sink;
        setup.registry = [registry] { return registry; };
        setup.runtime_store = std::move(store);
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        host = Host::create(std::move(setup));
    }

    // Puts a stand-in session into the session slot (replacing any before it): the player may
    // write, and its writes stay in the queue, in the order it queued them.
    Task<void> connect() {
        auto cancel = std::make_shared<Notify>();
        std::function<Task<void>()> body = [cancel]() -> Task<void> {
            co_await cancel->wait();
        };
        SessionHandle handle;
        handle.cancel = cancel;
        handle.task = TaskHandle::spawn(host->executor(), std::move(body));
        {
            auto g = co_await HostProbe::active_connection_id(*host).mutex.lock();
            HostProbe::active_connection_id(*host).value = std::string(kConn);
        }
        std::optional<SessionHandle> old;
        {
            auto g = co_await HostProbe::session(*host).mutex.lock();
            old = std::exchange(HostProbe::session(*host).value, std::move(handle));
        }
        if (old) {
            old->cancel->notify_one();
            co_await old->task.join();
        }
    }

    Task<void> disconnect() {
        std::optional<SessionHandle> old;
        {
            auto g = co_await HostProbe::session(*host).mutex.lock();
            old = std::exchange(HostProbe::session(*host).value, std::nullopt);
        }
        if (old) {
            old->cancel->notify_one();
            co_await old->task.join();
        }
    }

    void store(std::string id, std::vector<ReplayItem> items) {
        ReplayRecord record;
        record.id = std::move(id);
        record.name = "rec " + record.id;
        record.created_at_ms = 1;
        record.items = std::move(items);
        ASSERT_TRUE(save_replays_front(*host->runtime_store, kConn, std::move(record)));
    }

    // Names of the queued writes, in order. The queue's lock is only ever held briefly, so a
    // test may look without waiting.
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        auto g = HostProbe::pending_writes(*host).mutex.try_lock();
        if (!g) return {"(busy)"};
        for (const auto& w : HostProbe::pending_writes(*host).value) out.push_back(w.name);
        return out;
    }
    std::vector<json> states() const {
        std::vector<json> out;
        for (const auto& e : sink->of<HostEvent::ReplayState>()) out.push_back(e.state);
        return out;
    }
    json last_state() const {
        auto all = states();
        return all.empty() ? json() : all.back();
    }
};

// Once a playback has been shown stopped, nothing but "stopped" may follow: a state read before
// the player ended and published after its last word would leave the page showing a playback
// that is over.
bool stays_stopped_once_stopped(const std::vector<json>& states) {
    const auto first_stop = std::find_if(states.begin(), states.end(), [](const json& s) { return s["mode"] == "stopped"; });
    if (first_stop == states.end()) return false;
    return std::all_of(first_stop, states.end(), [](const json& s) { return s["mode"] == "stopped"; });
}

json state_json(std::string mode, json id, std::uint64_t current, std::uint64_t total, double speed = 1.0,
                bool cycle = false) {
    ReplayState s;
    s.mode = std::move(mode);
    if (!id.is_null()) s.playing_id = id.get<std::string>();
    s.current_index = current;
    s.total_items = total;
    s.speed = speed;
    s.cycle = cycle;
    return s.serialize();
}

ReplayState recording_state(std::uint64_t items) {
    ReplayState s;
    s.mode = "recording";
    s.current_index = items;
    s.total_items = items;
    return s;
}

// Puts a player that starts paused into the slot, so a test steps it at known points.
Task<void> start_paused(Bench& b, const std::vector<ReplayItem>& items) {
    PlayerControl control;
    control.playing_id = "r1";
    control.total_items = items.size();
    control.paused = true;
    std::shared_ptr<Notify> session;
    {
        auto g = co_await HostProbe::session(*b.host).mutex.lock();
        session = HostProbe::session(*b.host).value->cancel;
    }
    auto slot = co_await HostProbe::player(*b.host).mutex.lock();
    HostProbe::player(*b.host).value = start_replay_player(b.host, make_replay_groups(items), 0, control, session);
}

// The same without waiting, for a test's polling: false also while the slot is busy.
bool player_finished_now(Host& host) {
    auto slot = HostProbe::player(host).mutex.try_lock();
    return slot && HostProbe::player(host).value && HostProbe::player(host).value->task.finished();
}

Task<bool> player_finished(Host& host) {
    auto slot = co_await HostProbe::player(host).mutex.lock();
    if (!HostProbe::player(host).value) co_return false;
    co_return HostProbe::player(host).value->task.finished();
}

TEST(ReplayControlTest, PlaysEveryGroupInOrderAndEndsStopped) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        b.store("r1", items_at({0, 0, 5, 5, 10}));
        co_await b.connect();
        auto played = co_await Replay::play(*b.host, std::string(kConn), "r1", 1000.0, false, 0);
        CO_ASSERT_TRUE(played.has_value());
        const bool ended = co_await eventually([&] { return b.written().size() == 5 && b.last_state()["mode"] == "stopped"; });
        CO_ASSERT_TRUE(ended);
        EXPECT_EQ(b.written(), names({0, 1, 2, 3, 4}));
        // The player's last word keeps the figures of the playback; the host's state is the plain one.
        const auto final_state = state_json("stopped", nullptr, 0, 5, 1000.0);
        const bool last = co_await eventually([&] {
            const auto all = b.states();
            return std::find(all.begin(), all.end(), final_state) != all.end();
        });
        EXPECT_TRUE(last);
        const bool done = co_await eventually([&] { return player_finished_now(*b.host); });
        CO_ASSERT_TRUE(done);
        EXPECT_TRUE(stays_stopped_once_stopped(b.states()));
        std::vector<std::uint64_t> shown;
        for (const auto& s : b.states()) {
            if (s["mode"] == "playing") shown.push_back(s["currentIndex"].get<std::uint64_t>());
        }
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_NE(std::find(shown.begin(), shown.end(), 4u), shown.end());
        EXPECT_EQ(co_await Replay::state(*b.host), ReplayState::stopped());
        // A recording can start once the playback has ended by itself; the ended player goes.
        auto recording = co_await Replay::record_start(*b.host);
        EXPECT_TRUE(recording.has_value());
        auto slot = co_await HostProbe::player(*b.host).mutex.lock();
        EXPECT_FALSE(HostProbe::player(*b.host).value.has_value());
    });
}

TEST(ReplayControlTest, StartIndexLandsOnTheFirstItemOfItsGroup) {
    const std::pair<std::uint64_t, std::vector<std::string>> cases[] = {
        {0, names({0, 1, 2})}, {1, names({1, 2})}, {2, names({1, 2})}, {99, names({1, 2})}};
    for (const auto& [start, expected] : cases) {
        run_host_test([start, expected](Executor ex) -> Task<void> {
            Bench b(ex);
            b.store("r1", items_at({0, 10, 10}));
            co_await b.connect();
            auto played = co_await Replay::play(*b.host, std::string(kConn), "r1", 100.0, false, start);
            CO_ASSERT_TRUE(played.has_value());
            const bool ended = co_await eventually([&] { return b.last_state()["mode"] == "stopped"; });
            CO_ASSERT_TRUE(ended);
            const bool applied = co_await eventually([&] { return b.written().size() == expected.size(); });
            EXPECT_TRUE(applied);
            EXPECT_EQ(b.written(), expected) << start;
            const auto first = b.states().front();
            EXPECT_EQ(first["currentIndex"], start == 0 ? 0 : 1) << start;
        });
    }
}

// Whether the player has taken the seek asked of it (looked at without waiting: false also while
// the slot or the control is busy).
bool seek_taken_now(Host& host) {
    auto slot = HostProbe::player(host).mutex.try_lock();
    if (!slot || !HostProbe::player(host).value) return false;
    const auto control = HostProbe::player(host).value->control;
    auto lock = control->mutex.try_lock();
    return lock && !control->value.seek;
}

TEST(ReplayControlTest, ASeekMovesThePlayerAtOncePausedOrPlaying) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        co_await b.connect();
        // An hour between groups: nothing but a seek can move the player during the test.
        const auto items = items_at({0, kHour, kHour, 2 * kHour, 3 * kHour});
        co_await start_paused(b, items);

        // Paused: the position moves at once, inside a group to the group's first item, and
        // nothing is written until Resume.
        co_await Replay::seek(*b.host, 2);
        EXPECT_EQ((co_await Replay::state(*b.host)).serialize(), state_json("paused", "r1", 1, 5));
        EXPECT_EQ(b.last_state(), state_json("paused", "r1", 1, 5));
        const bool taken = co_await eventually([&] { return seek_taken_now(*b.host); });
        CO_ASSERT_TRUE(taken);
        EXPECT_TRUE(b.written().empty());
        EXPECT_EQ((co_await Replay::state(*b.host)).serialize(), state_json("paused", "r1", 1, 5));

        // Resuming writes the target group without a gap, then waits an hour for the next one.
        co_await Replay::resume(*b.host);
        const bool applied = co_await eventually([&] { return b.written().size() == 2; });
        CO_ASSERT_TRUE(applied);
        EXPECT_EQ(b.written(), names({1, 2}));
        const bool shown = co_await eventually([&] { return b.last_state() == state_json("playing", "r1", 1, 5); });
        EXPECT_TRUE(shown);

        // Playing: a seek ends the hour's wait and writes its target at once, backwards too.
        co_await Replay::seek(*b.host, 0);
        EXPECT_EQ((co_await Replay::state(*b.host)).serialize(), state_json("playing", "r1", 0, 5));
        const bool back = co_await eventually([&] { return b.written().size() == 3; });
        CO_ASSERT_TRUE(back);
        EXPECT_EQ(b.written(), names({1, 2, 0}));

        // A seek past the end lands on the last group (the playback may have ended by itself by
        // the time the state is read).
        co_await Replay::seek(*b.host, 99);
        const bool ended = co_await eventually([&] { return b.last_state()["mode"] == "stopped"; });
        CO_ASSERT_TRUE(ended);
        EXPECT_EQ(b.written(), names({1, 2, 0, 4}));
        const auto all = b.states();
        EXPECT_NE(std::find(all.begin(), all.end(), state_json("playing", "r1", 4, 5)), all.end());
        EXPECT_TRUE(stays_stopped_once_stopped(b.states()));
        // The positions shown are only the ones asked for and the ones applied.
        for (const auto& s : b.states()) {
            if (s["mode"] != "stopped") EXPECT_NE(s["currentIndex"], 3) << s.dump();
        }
    });
}

TEST(ReplayControlTest, PauseResumeAndStopDuringAWait) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        co_await b.connect();
        const auto items = items_at({0, kHour, kHour, 2 * kHour});
        co_await start_paused(b, items);
        EXPECT_TRUE(b.written().empty());

        co_await Replay::resume(*b.host);
        const bool applied = co_await eventually([&] { return b.written().size() == 1; });
        CO_ASSERT_TRUE(applied);
        const bool shown = co_await eventually([&] { return b.last_state() == state_json("playing", "r1", 0, 4); });
        EXPECT_TRUE(shown);

        // A resume that finds the player playing leaves its wait where it was.
        co_await Replay::resume(*b.host);
        co_await Replay::pause(*b.host);
        EXPECT_EQ(b.last_state(), state_json("paused", "r1", 0, 4));
        EXPECT_EQ((co_await Replay::state(*b.host)).serialize(), state_json("paused", "r1", 0, 4));

        co_await Replay::stop(*b.host);
        EXPECT_EQ(b.last_state(), ReplayState::stopped().serialize());
        EXPECT_EQ(b.written(), names({0}));
        auto slot = co_await HostProbe::player(*b.host).mutex.lock();
        EXPECT_FALSE(HostProbe::player(*b.host).value.has_value());
    });
}

TEST(ReplayControlTest, LoopingPlaybackStartsAgainUntilCycleIsSwitchedOff) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        b.store("r1", items_at({0, 1}));
        co_await b.connect();
        auto played = co_await Replay::play(*b.host, std::string(kConn), "r1", 5.0, true, 0);
        CO_ASSERT_TRUE(played.has_value());
        const bool looped = co_await eventually([&] { return b.written().size() >= 6; });
        CO_ASSERT_TRUE(looped);
        const auto w = b.written();
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(w[i], i % 2 == 0 ? "v0" : "v1") << i;
        co_await Replay::set_cycle(*b.host, false);
        const bool ended = co_await eventually([&] { return b.last_state()["mode"] == "stopped"; });
        CO_ASSERT_TRUE(ended);
        const bool done = co_await player_finished(*b.host);
        EXPECT_TRUE(done);
        EXPECT_EQ(b.last_state(), state_json("stopped", nullptr, 0, 2, 5.0, false));
    });
}

TEST(ReplayControlTest, SpeedsThatAreNotFiniteAndPositiveAreRefusedQuietly) {
    const double bad[] = {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (double speed : bad) {
        run_host_test([speed, &bad](Executor ex) -> Task<void> {
            Bench b(ex);
            b.store("r1", items_at({0, kHour}));
            co_await b.connect();
            auto played = co_await Replay::play(*b.host, std::string(kConn), "r1", speed, false, 0);
            CO_ASSERT_TRUE(played.has_value());
            EXPECT_EQ((co_await Replay::state(*b.host)).speed, 1.0) << speed;
            for (double other : bad) {
                const auto before = b.states().size();
                co_await Replay::set_speed(*b.host, other);
                EXPECT_EQ(b.states().size(), before + 1);
                EXPECT_EQ(b.last_state()["speed"], 1.0);
            }
            co_await Replay::set_speed(*b.host, 2.5);
            co_await Replay::set_cycle(*b.host, true);
            EXPECT_EQ(b.last_state(), state_json("playing", "r1", 0, 2, 2.5, true));
            co_await Replay::stop(*b.host);
        });
    }
}

TEST(ReplayControlTest, RefusalsChangeNothingAndPublishNothing) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        b.store("r1", items_at({0, kHour}));
        b.store("empty", {});

        auto no_session = co_await Replay::play(*b.host, std::string(kConn), "r1", 1.0, false, 0);
        EXPECT_EQ(no_session.error(), "cannot play while no connection is running");
        co_await b.connect();
        auto unknown = co_await Replay::play(*b.host, std::string(kConn), "nope", 1.0, false, 0);
        EXPECT_EQ(unknown.error(), "recording nope not found");
        auto other_conn = co_await Replay::play(*b.host, "other", "r1", 1.0, false, 0);
        EXPECT_EQ(other_conn.error(), "recording r1 not found");
        auto empty = co_await Replay::play(*b.host, std::string(kConn), "empty", 1.0, false, 0);
        EXPECT_EQ(empty.error(), "recording is empty");
        EXPECT_TRUE(b.states().empty());

        auto played = co_await Replay::play(*b.host, std::string(kConn), "r1", 1.0, false, 0);
        CO_ASSERT_TRUE(played.has_value());
        auto count = b.states().size();
        auto busy = co_await Replay::record_start(*b.host);
        EXPECT_EQ(busy.error(), "cannot record while playing");
        // The running player may publish its own progress meanwhile; the refusal publishes nothing.
        const auto after_refusal = b.states();
        for (std::size_t i = count; i < after_refusal.size(); ++i) EXPECT_EQ(after_refusal[i]["mode"], "playing");
        EXPECT_EQ((co_await Replay::state(*b.host)).mode, "playing");
        co_await Replay::stop(*b.host);

        auto started = co_await Replay::record_start(*b.host);
        CO_ASSERT_TRUE(started.has_value());
        std::vector<ValueUpdate> batch{update("a", 1)};
        co_await record_published_values(*b.host, 500, batch);
        count = b.states().size();
        auto again = co_await Replay::record_start(*b.host);
        EXPECT_EQ(again.error(), "already recording");
        auto playing = co_await Replay::play(*b.host, std::string(kConn), "r1", 1.0, false, 0);
        EXPECT_EQ(playing.error(), "cannot play while recording");
        EXPECT_EQ(b.states().size(), count);
        // The recording in progress kept its item.
        EXPECT_EQ(co_await Replay::state(*b.host), recording_state(1));
    });
}

TEST(ReplayControlTest, RecordingStoresGoodPublishedValuesAndPlaysBackAsGroups) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        // Stopping right after starting stores nothing.
        CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
        EXPECT_EQ(b.last_state(), state_json("recording", nullptr, 0, 0));
        auto nothing = co_await Replay::record_stop(*b.host, std::string(kConn), "none");
        CO_ASSERT_TRUE(nothing.has_value());
        EXPECT_FALSE(nothing->has_value());
        EXPECT_EQ(b.last_state(), ReplayState::stopped().serialize());
        EXPECT_EQ(b.host->runtime_store->get(kConn, "replays"), std::nullopt);

        CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
        std::vector<ValueUpdate> first{update("v0", 1), update("v1", json(), false), update("v2", "on")};
        std::vector<ValueUpdate> second{update("v0", 2.5)};
        co_await record_published_values(*b.host, 1000, first);
        co_await record_published_values(*b.host, 1400, second);
        EXPECT_EQ(co_await Replay::state(*b.host), recording_state(3));
        auto stored = co_await Replay::record_stop(*b.host, std::string(kConn), "take one");
        CO_ASSERT_TRUE(stored.has_value() && stored->has_value());
        const ReplayHeader& header = **stored;
        EXPECT_EQ(header.name, "take one");
        EXPECT_EQ(header.item_count, 3u);
        EXPECT_EQ(header.duration_ms, 400);
        EXPECT_EQ(header.id.size(), 36u);
        EXPECT_EQ(b.last_state(), ReplayState::stopped().serialize());
        auto record = get_replay(*b.host->runtime_store, kConn, header.id);
        CO_ASSERT_TRUE(record.has_value());
        CO_ASSERT_EQ(record->items.size(), 3u);
        EXPECT_EQ(record->items[1].key, "v2");
        EXPECT_EQ(record->items[1].t_ms, 1000);
        EXPECT_EQ(record->items[2].value, json(2.5));

        // The two values of one batch play back together, as one group.
        co_await b.connect();
        auto played = co_await Replay::play(*b.host, std::string(kConn), header.id, 10.0, false, 0);
        CO_ASSERT_TRUE(played.has_value());
        const bool ended = co_await eventually([&] { return b.last_state()["mode"] == "stopped" && b.written().size() == 3; });
        CO_ASSERT_TRUE(ended);
        EXPECT_EQ(b.written(), names({0, 2, 0}));
        std::vector<json> indexes;
        for (const auto& s : b.states()) {
            if (s["mode"] == "playing") indexes.push_back(s["currentIndex"]);
        }
        EXPECT_EQ(std::count(indexes.begin(), indexes.end(), json(1)), 0);  // no state inside a group
    });
}

TEST(ReplayControlTest, TheRecordingCountIsPublishedAsItGrows) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
        EXPECT_EQ(b.last_state(), state_json("recording", nullptr, 0, 0));
        std::vector<ValueUpdate> first{update("v0", 1), update("v1", json(), false)};
        co_await record_published_values(*b.host, 1000, first);
        EXPECT_EQ(b.last_state(), state_json("recording", nullptr, 1, 1));
        std::vector<ValueUpdate> second{update("v0", 2), update("v1", 3)};
        co_await record_published_values(*b.host, 1100, second);
        EXPECT_EQ(b.last_state(), state_json("recording", nullptr, 3, 3));
        // A batch the recording takes nothing from says nothing.
        const auto before = b.states().size();
        std::vector<ValueUpdate> bad{update("v1", json(), false)};
        co_await record_published_values(*b.host, 1200, bad);
        EXPECT_EQ(b.states().size(), before);
        EXPECT_EQ(co_await Replay::state(*b.host), recording_state(3));
    });
}

TEST(ReplayControlTest, TheNameGivenAtTheStartIsKeptWhoeverStops) {
    struct Case {
        std::string at_start;
        std::string at_stop;
        std::string stored;  // empty: a default name
    };
    const Case cases[] = {
        {"typed at the start", "", "typed at the start"},
        // Another page, or one reloaded meanwhile, stops it with a name of its own.
        {"typed at the start", "Recording from another page", "typed at the start"},
        {"", "named at the stop", "named at the stop"},
        {"   ", "", ""},
    };
    for (const auto& c : cases) {
        run_host_test([&c](Executor ex) -> Task<void> {
            Bench b(ex);
            CO_ASSERT_TRUE((co_await Replay::record_start(*b.host, c.at_start)).has_value());
            std::vector<ValueUpdate> batch{update("v0", 1)};
            co_await record_published_values(*b.host, 1000, batch);
            auto stored = co_await Replay::record_stop(*b.host, std::string(kConn), c.at_stop);
            CO_ASSERT_TRUE(stored.has_value() && stored->has_value());
            const std::string expected = c.stored.empty() ? recording_default_name((*stored)->created_at_ms, {}) : c.stored;
            EXPECT_EQ((*stored)->name, expected) << c.at_start << " / " << c.at_stop;
            auto record = get_replay(*b.host->runtime_store, kConn, (*stored)->id);
            CO_ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->name, expected);
        });
    }
}

TEST(ReplayControlTest, RecordingsStoredWithoutANameGetNamesThatDiffer) {
    const std::string base = recording_default_name(1'700'000'000'000, {});
    EXPECT_TRUE(base.starts_with("Recording 20")) << base;
    EXPECT_EQ(base.size(), std::string("Recording 2023-11-14 22:13:20").size()) << base;
    EXPECT_EQ(recording_default_name(1'700'000'000'000, {"other", base}), base + " (2)");
    EXPECT_EQ(recording_default_name(1'700'000'000'000, {base + " (2)", base}), base + " (3)");

    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        std::vector<std::string> names;
        for (int i = 0; i < 3; ++i) {
            CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
            std::vector<ValueUpdate> batch{update("v0", i)};
            co_await record_published_values(*b.host, 1000 + i, batch);
            auto stored = co_await Replay::record_stop(*b.host, std::string(kConn), "");
            CO_ASSERT_TRUE(stored.has_value() && stored->has_value());
            names.push_back((*stored)->name);
        }
        // Started within a second or two, stored one after the other.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << ::testing::PrintToString(names);
        EXPECT_EQ(names[0].rfind("Recording ", 0), 0u);
    });
}

TEST(ReplayControlTest, AFailedStoreKeepsTheRecordingGoing) {
    run_host_test([](Executor ex) -> Task<void> {
        // A store whose directory does not exist cannot write.
        Bench b(ex, std::make_shared<RuntimeStore>("/nonexistent/wirebench-replay-test"));
        CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
        std::vector<ValueUpdate> batch{update("v0", 1), update("v1", 2)};
        co_await record_published_values(*b.host, 1000, batch);
        const auto events = b.states().size();
        auto stored = co_await Replay::record_stop(*b.host, std::string(kConn), "lost?");
        CO_ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error().rfind("io: ", 0), 0u) << stored.error();
        EXPECT_EQ(b.states().size(), events);
        auto g = co_await HostProbe::recorder(*b.host).mutex.lock();
        CO_ASSERT_TRUE(HostProbe::recorder(*b.host).value.active.has_value());
        EXPECT_EQ(HostProbe::recorder(*b.host).value.active->items.size(), 2u);
    });
}

TEST(ReplayControlTest, TheRecorderEndsAtItsLimitAndStoresWhatItHas) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        co_await b.connect();
        CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
        std::vector<ValueUpdate> batch{update("v0", 1), update("v1", 2), update("v2", 3)};
        co_await record_published_values(*b.host, 1000, batch, 2);
        {
            auto g = co_await HostProbe::recorder(*b.host).mutex.lock();
            EXPECT_FALSE(HostProbe::recorder(*b.host).value.active.has_value());
        }
        const std::string line = "Recording stopped: it reached the limit of 2 items and was stored as \"Recording ended at 2 items\"";
        const bool logged = co_await eventually([&] {
            const auto lines = b.sink->log_lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
        EXPECT_TRUE(logged);
        EXPECT_EQ(b.states().back(), ReplayState::stopped().serialize());
        auto stored = b.host->runtime_store->get(kConn, "replays");
        CO_ASSERT_TRUE(stored.has_value());
        CO_ASSERT_EQ(stored->size(), 1u);
        EXPECT_EQ((*stored)[0]["items"].size(), 2u);
    });
}

TEST(ReplayControlTest, RecordingFromTheValueLog) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        auto push = [&](log::LogEntryType type, std::string variable, std::string after, std::int64_t t) {
            log::LogEntry e;
            e.entry_type = type;
            e.variable = std::move(variable);
            e.after_value = std::move(after);
            e.timestamp_ms = t;
            e.raw_text = "00:00:00.000 x";
            b.host->app_log->push(std::move(e));
        };
        auto none = co_await Replay::from_log(*b.host, std::string(kConn), log::kAppSourceId, "empty");
        CO_ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
        push(log::LogEntryType::StateChange, "a", "1", 100);
        auto only_states = co_await Replay::from_log(*b.host, std::string(kConn), log::kAppSourceId, "empty");
        CO_ASSERT_TRUE(only_states.has_value());
        EXPECT_FALSE(only_states->has_value());

        push(log::LogEntryType::IoRead, "a", " 42 ", 200);
        push(log::LogEntryType::IoWrite, "b", "1.5e3", 300);
        push(log::LogEntryType::IoRead, "a", "on", 200);
        auto made = co_await Replay::from_log(*b.host, std::string(kConn), log::kAppSourceId, "from log");
        CO_ASSERT_TRUE(made.has_value() && made->has_value());
        EXPECT_EQ((*made)->item_count, 3u);
        EXPECT_EQ((*made)->created_at_ms, 200);
        EXPECT_EQ((*made)->duration_ms, 0);  // the last item is older than the second
        auto record = get_replay(*b.host->runtime_store, kConn, (*made)->id);
        CO_ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->items[0].value, json(42));
        EXPECT_EQ(record->items[1].value, json(1500.0));
        EXPECT_EQ(record->items[2].value, json("on"));
        // Equal times that are not adjacent stay two groups.
        EXPECT_EQ(make_replay_groups(record->items).size(), 3u);
        EXPECT_TRUE(b.states().empty());
    });
}

TEST(ReplayControlTest, ThePlayerEndsWithItsSessionAndNeverWritesIntoAnother) {
    for (const bool replaced : {true, false}) {
        run_host_test([replaced](Executor ex) -> Task<void> {
            Bench b(ex);
            co_await b.connect();
            const auto items = items_at({0, 1});
            co_await start_paused(b, items);
            if (replaced) {
                co_await b.connect();
            } else {
                co_await b.disconnect();
            }
            co_await Replay::resume(*b.host);
            // Resume's own state comes before the player's last word, or, read once the player
            // has ended, is the plain stopped state after it; never a playing state after it.
            const bool done = co_await eventually([&] { return player_finished_now(*b.host); });
            CO_ASSERT_TRUE(done) << replaced;
            const auto all = b.states();
            EXPECT_NE(std::find(all.begin(), all.end(), state_json("stopped", nullptr, 0, 2)), all.end()) << replaced;
            EXPECT_TRUE(stays_stopped_once_stopped(all)) << replaced;
            EXPECT_TRUE(b.written().empty()) << replaced;
        });
    }
}

// The host's sink in a test of the order of published states. Armed for one publication (a
// playing state at a given speed), it finds out whether the publisher holds the player's control
// lock: when it does not, nothing keeps the player from changing the state between the
// publisher's read and this publication, and the gate lets exactly that happen, on another
// thread, before the publication goes on: it frees the parked player and waits for its stopped
// state. Every event then passes on to `behind`.
class StaleStateGate final : public HostEventSink {
public:
    explicit StaleStateGate(std::shared_ptr<RecordingSink> behind) : behind_(std::move(behind)) {}

    // The player must hold no lock of its own while parked: `parked` is the lock it waits for.
    void arm(double speed, std::shared_ptr<PlayerControlCell> control, AsyncMutex::Guard parked) {
        std::lock_guard lock(mutex_);
        armed_speed_ = speed;
        control_ = std::move(control);
        parked_ = std::move(parked);
    }
    // Lets the parked player go on, when the gate has not done so already.
    void open() {
        std::lock_guard lock(mutex_);
        parked_.reset();
    }
    bool met_its_publication() const {
        std::lock_guard lock(mutex_);
        return met_;
    }

    void emit(HostEvent event) override {
        const auto* state = std::get_if<HostEvent::ReplayState>(&event.value);
        const bool stopped = state && state->state["mode"] == "stopped";
        if (state && take_armed(state->state)) {
            // The lock is let go at once; when it could be taken at all, the publisher does not
            // hold it and the player may come in between.
            const bool under_control_lock = !control_->mutex.try_lock().has_value();
            if (!under_control_lock) {
                open();
                std::unique_lock lock(mutex_);
                stopped_.wait(lock, [&] { return stopped_seen_; });
            }
        }
        behind_->emit(std::move(event));
        if (stopped) {
            std::lock_guard lock(mutex_);
            stopped_seen_ = true;
            stopped_.notify_all();
        }
    }

private:
    bool take_armed(const json& state) {
        std::lock_guard lock(mutex_);
        if (!armed_speed_ || state["mode"] != "playing" || state["speed"] != *armed_speed_) return false;
        armed_speed_.reset();
        met_ = true;
        return true;
    }

    std::shared_ptr<RecordingSink> behind_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::optional<double> armed_speed_;
    std::shared_ptr<PlayerControlCell> control_;
    std::optional<AsyncMutex::Guard> parked_;
    bool met_ = false;
    bool stopped_seen_ = false;
};

TEST(ReplayControlTest, AStateReadBeforeThePlayerEndsNeverLandsAfterItsStopped) {
    run_host_test([](Executor ex) -> Task<void> {
        std::shared_ptr<StaleStateGate> gate;
        Bench b(ex, nullptr, [&gate](std::shared_ptr<RecordingSink> behind) {
            gate = std::make_shared<StaleStateGate>(std::move(behind));
            return gate;
        });
        b.store("r1", items_at({0}));
        co_await b.connect();
        // The player is parked on its way to its only write: it has taken the session slot and
        // waits for the write queue, which the test holds.
        auto queue = co_await HostProbe::pending_writes(*b.host).mutex.lock();
        auto played = co_await Replay::play(*b.host, std::string(kConn), "r1", 1.0, false, 0);
        CO_ASSERT_TRUE(played.has_value());
        const bool parked = co_await eventually([&] { return HostProbe::session(*b.host).mutex.is_locked(); });
        CO_ASSERT_TRUE(parked);
        std::shared_ptr<PlayerControlCell> control;
        {
            auto slot = co_await HostProbe::player(*b.host).mutex.lock();
            control = HostProbe::player(*b.host).value->control;
        }
        gate->arm(2.0, control, std::move(queue));

        // The speed change reads the player's state and publishes it: still playing. The player
        // then writes its one group and ends.
        co_await Replay::set_speed(*b.host, 2.0);
        EXPECT_TRUE(gate->met_its_publication());
        gate->open();
        const bool done = co_await eventually([&] { return player_finished_now(*b.host); });
        CO_ASSERT_TRUE(done);
        EXPECT_EQ(b.written(), names({0}));
        const auto all = b.states();
        EXPECT_EQ(all.back(), state_json("stopped", nullptr, 0, 1, 2.0)) << json(all).dump();
        EXPECT_TRUE(stays_stopped_once_stopped(all)) << json(all).dump();
    });
}

}  // namespace
}  // namespace wb::host
