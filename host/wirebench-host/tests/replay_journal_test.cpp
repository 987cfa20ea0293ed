// The recording journal: its reader over torn and damaged bytes, the fold of journals a crash
// left behind, the journal's life beside a recording that ends normally, and a recording
// process killed with SIGKILL.

#include "host_test_support.hpp"
#include "replay/journal_file.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/host/recording_journal.hpp"
#include "wirebench/host/replay/replay.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <latch>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wb::host {
namespace {

using namespace testing;
using nlohmann::json;
using wb::testing::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kConn = "c0ffee00-0000-4000-8000-000000000001";
constexpr std::string_view kId = "0b5e55ed-0000-4000-8000-00000000000a";

ReplayItem item(std::int64_t t, std::string key, json value) {
    ReplayItem i;
    i.t_ms = t;
    i.key = std::move(key);
    i.value = std::move(value);
    return i;
}

std::vector<ReplayItem> three_items() {
    return {item(1000, "a", 1), item(1000, "b", "on"), item(1250, "a", json::array({1.5, nullptr}))};
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// A journal as a recorder writes it: start, connection, the items.
std::vector<std::uint8_t> journal_bytes(const std::vector<ReplayItem>& items, std::string_view conn = kConn) {
    auto out = encode_journal_start(kId, "Recovered recording started 2026-01-02 03:04:05 UTC", 1'767'322'245'000);
    append(out, encode_journal_record(JournalKind::Connection, conn));
    for (const auto& i : items) append(out, encode_journal_item(i));
    return out;
}

std::vector<std::string> keys(const std::vector<ReplayItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.key + "=" + i.value.dump());
    return out;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    wb::testing::write_text(path, std::string(bytes.begin(), bytes.end()));
}

std::vector<fs::path> journals_in(const fs::path& store_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(recording_journal_dir(store_dir), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        out.push_back(it->path());
    }
    return out;
}

TEST(RecordingJournalTest, CrcIsTheIeeeOne) {
    const std::string_view check = "123456789";
    EXPECT_EQ(journal_crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
}

TEST(RecordingJournalTest, ReadsWhatTheWriterWroteAndDropsATornOrDamagedTail) {
    const auto whole = journal_bytes(three_items());
    const std::size_t last_size = encode_journal_item(three_items()[2]).size();
    const std::size_t last_at = whole.size() - last_size;

    struct Case {
        std::string what;
        std::vector<std::uint8_t> bytes;
        std::size_t max_items;
        std::vector<std::string> items;
        std::uint64_t dropped;
    };
    auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(whole.begin(), whole.begin() + n); };
    auto flipped = [&](std::size_t at) {
        auto b = whole;
        b[at] ^= 0x40;
        return b;
    };
    auto with_unknown = [&] {
        auto b = cut(last_at);
        append(b, encode_journal_record(static_cast<JournalKind>(9), "later"));
        append(b, encode_journal_item(three_items()[2]));
        return b;
    };
    auto huge_length = [&] {
        auto b = cut(last_at);
        const std::uint32_t n = kMaxJournalRecordBytes + 1;
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        b.push_back(3);
        return b;
    };
    const auto fractional_time = encode_journal_record(JournalKind::Item, R"({"tMs": 1.5, "key": "x", "value": 1})");
    auto not_an_item = [&] {
        auto b = cut(last_at);
        append(b, fractional_time);
        return b;
    };
    const std::vector<std::string> all{"a=1", "b=\"on\"", "a=[1.5,null]"};
    const std::vector<std::string> two{"a=1", "b=\"on\""};
    const std::vector<Case> cases{
        {"whole", whole, 100, all, 0},
        {"last record cut in its checksum", cut(whole.size() - 1), 100, two, last_size - 1},
        {"last record cut in its length", cut(last_at + 2), 100, two, 2},
        {"last payload damaged", flipped(whole.size() - 6), 100, two, last_size},
        {"last kind damaged", flipped(last_at + 4), 100, two, last_size},
        {"length beyond the cap", huge_length(), 100, two, 5},
        {"well framed but not an item", not_an_item(), 100, two, fractional_time.size()},
        {"unknown kind skipped", with_unknown(), 100, all, 0},
        {"more items than the cap", whole, 2, two, last_size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_recording_journal(c.bytes, c.max_items);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_TRUE(read->has_start);
        EXPECT_EQ(read->id, kId);
        EXPECT_EQ(read->started_ms, 1'767'322'245'000);
        EXPECT_EQ(read->connection_id, kConn);
        EXPECT_EQ(keys(read->items), c.items);
        EXPECT_EQ(read->dropped_bytes, c.dropped);
    }
}

TEST(RecordingJournalTest, AJournalWithoutAWholeStartHoldsNothingAndForeignBytesAreRefused) {
    const auto start = encode_journal_start(kId, "n", 5);
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, kJournalMagic.size(), start.size() - 1}) {
        auto read = read_recording_journal(std::span(start).first(n), 10);
        ASSERT_TRUE(read.has_value()) << n;
        EXPECT_FALSE(read->has_start) << n;
        EXPECT_TRUE(read->items.empty());
    }
    const std::string foreign = "{\"replays\": []}";
    auto refused = read_recording_journal({reinterpret_cast<const std::uint8_t*>(foreign.data()), foreign.size()}, 10);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "not a recording journal");
    std::vector<std::uint8_t> item_first(kJournalMagic.begin(), kJournalMagic.end());
    append(item_first, encode_journal_item(three_items()[0]));
    auto headless = read_recording_journal(item_first, 10);
    ASSERT_FALSE(headless.has_value());
    EXPECT_EQ(headless.error(), "the journal does not begin with its start record");
}

// A host over a store in `dir`, opened as the application opens it at start.
struct Bench {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    HostPtr host;

    Bench(Executor ex, const fs::path& dir) {
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = sink;
        setup.registry = [] { return Registry{}; };
        setup.runtime_store = *RuntimeStore::open(dir);
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        host = Host::create(std::move(setup));
    }

    Task<void> set_connection(std::string_view id) {
        auto g = co_await HostProbe::active_connection_id(*host).mutex.lock();
        HostProbe::active_connection_id(*host).value = std::string(id);
    }
};

ValueUpdate update(std::string name, json value) {
    ValueUpdate u;
    u.name = std::move(name);
    u.value = std::move(value);
    u.ok = true;
    return u;
}

TEST(RecordingJournalTest, TheNextStartFoldsAJournalACrashLeftBehind) {
    TempDir dir;
    const fs::path journals = recording_journal_dir(dir.path());
    // Killed while writing its fourth item.
    auto torn = journal_bytes(three_items());
    const auto fourth = encode_journal_item(item(1300, "c", false));
    torn.insert(torn.end(), fourth.begin(), fourth.begin() + 11);
    write_bytes(journals / fmt::format("{}.journal", kId), torn);
    // Killed right after creating its journal: nothing to keep.
    const auto start_only = encode_journal_start("0b5e55ed-0000-4000-8000-00000000000b", "x", 7);
    write_bytes(journals / "0b5e55ed-0000-4000-8000-00000000000b.journal",
                std::vector<std::uint8_t>(start_only.begin(), start_only.end() - 3));
    // Killed after storing its recording but before removing the journal: stored once only.
    ReplayRecord stopped;
    stopped.id = "0b5e55ed-0000-4000-8000-00000000000c";
    stopped.name = "stopped by the user";
    stopped.created_at_ms = 5;
    stopped.items = {item(5, "z", 0)};
    {
        auto store = *RuntimeStore::open(dir.path());
        ASSERT_TRUE(save_replays(*store, kConn, {stopped}));
    }
    auto again = encode_journal_start(stopped.id, "Recovered recording started 1970-01-01 00:00:00 UTC", 5);
    append(again, encode_journal_record(JournalKind::Connection, kConn));
    append(again, encode_journal_item(stopped.items[0]));
    write_bytes(journals / fmt::format("{}.journal", stopped.id), again);

    run_host_test([&](Executor ex) -> Task<void> {
        Bench b(ex, dir.path());
        const auto list = load_replays(*b.host->runtime_store, kConn);
        CO_ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].id, kId);
        EXPECT_EQ(list[0].name, "Recovered recording started 2026-01-02 03:04:05 UTC");
        EXPECT_EQ(list[0].created_at_ms, 1'767'322'245'000);
        EXPECT_EQ(keys(list[0].items), (std::vector<std::string>{"a=1", "b=\"on\"", "a=[1.5,null]"}));
        EXPECT_EQ(list[0].items[2].t_ms, 1250);
        EXPECT_EQ(list[1].name, "stopped by the user");
        EXPECT_TRUE(journals_in(dir.path()).empty());
        co_return;
    });
    // What the fold stored went through the store's file, not only its memory.
    auto reopened = *RuntimeStore::open(dir.path());
    EXPECT_EQ(list_replays(*reopened, kConn).size(), 2u);
}

TEST(RecordingJournalTest, AJournalThatIsStillWrittenOrCannotBeStoredNowStays) {
    TempDir dir;
    const fs::path journals = recording_journal_dir(dir.path());
    auto live = RecordingJournal::create(journals, kId, "live", 1);
    ASSERT_TRUE(live.has_value()) << live.error();
    const std::vector<ReplayItem> items = three_items();
    (*live)->append(kConn, items);
    // Items of a connection whose list of recordings the store cannot read, so never writes.
    constexpr std::string_view kUnreadable = "c0ffee00-0000-4000-8000-0000000000ff";
    dir.write(fmt::format("{}.json", kUnreadable), "not json");
    write_bytes(journals / "0b5e55ed-0000-4000-8000-00000000000d.journal", journal_bytes(three_items(), kUnreadable));

    auto store = *RuntimeStore::open(dir.path());
    const JournalFold fold = fold_recording_journals(*store);
    EXPECT_TRUE(fold.stored.empty());
    EXPECT_TRUE(fold.set_aside.empty());
    ASSERT_EQ(fold.problems.size(), 1u);
    EXPECT_NE(fold.problems[0].find("0b5e55ed-0000-4000-8000-00000000000d.journal"), std::string::npos)
        << fold.problems[0];
    EXPECT_EQ(journals_in(dir.path()).size(), 2u);
    EXPECT_TRUE(list_replays(*store, kConn).empty());

    // Once its writer has gone, the live journal folds.
    live->reset();
    const JournalFold later = fold_recording_journals(*store);
    ASSERT_EQ(later.stored.size(), 1u);
    EXPECT_EQ(later.stored[0].item_count, 3u);
    EXPECT_EQ(journals_in(dir.path()).size(), 1u);
}

// A second process that starts on the same data directory folds the journals it finds. Run here
// at the moment a journal is being made, it must neither take it for one whose writer died nor
// see it before it holds its start record.
TEST(RecordingJournalTest, AFoldWhileAJournalIsMadeNeitherRemovesNorSeesIt) {
    TempDir dir;
    const fs::path journals = recording_journal_dir(dir.path());
    fs::create_directories(journals);
    auto store = *RuntimeStore::open(dir.path());
    std::vector<JournalFold> in_gap;
    const std::function<void()> second_process = [&] {
        if (in_gap.empty()) in_gap.push_back(fold_recording_journals(*store));
    };
    auto fd = create_journal_file(journals, kId, encode_journal_start(kId, "n", 7), second_process);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    ASSERT_EQ(in_gap.size(), 1u);
    EXPECT_TRUE(in_gap[0].stored.empty());
    EXPECT_TRUE(in_gap[0].problems.empty()) << in_gap[0].problems[0];

    // The journal is there under its own name, it is the file the writer writes, and it is
    // still the writer's: a later fold leaves it alone.
    const fs::path path = journals / fmt::format("{}.journal", kId);
    EXPECT_EQ(journals_in(dir.path()), std::vector<fs::path>{path});
    struct stat written {};
    struct stat named {};
    ASSERT_EQ(::fstat(*fd, &written), 0);
    ASSERT_EQ(::stat(path.c_str(), &named), 0) << "the fold removed the journal being made";
    EXPECT_EQ(written.st_ino, named.st_ino);
    const std::string text = wb::testing::read_text(path);
    auto read = read_recording_journal({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 10);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->has_start);
    EXPECT_EQ(read->id, kId);
    const JournalFold later = fold_recording_journals(*store);
    EXPECT_TRUE(later.stored.empty());
    EXPECT_TRUE(later.problems.empty());
    EXPECT_EQ(journals_in(dir.path()), std::vector<fs::path>{path});
    ::close(*fd);
}

// The warning lines a start prints about journals.
std::vector<std::string> journal_lines(const std::string& log) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.find("journal") != std::string::npos) out.push_back(line);
        at = end + 1;
    }
    return out;
}

TEST(RecordingJournalTest, AJournalWithItemsButNoConnectionIsSetAsideOnceWithOneLine) {
    TempDir dir;
    const fs::path journals = recording_journal_dir(dir.path());
    const auto bytes = journal_bytes(three_items(), "");
    const fs::path path = journals / fmt::format("{}.journal", kId);
    write_bytes(path, bytes);

    std::vector<std::vector<std::string>> lines;
    for (int start = 0; start < 2; ++start) {
        ::testing::internal::CaptureStderr();
        run_host_test([&](Executor ex) -> Task<void> {
            Bench b(ex, dir.path());
            co_return;
        });
        lines.push_back(journal_lines(::testing::internal::GetCapturedStderr()));
    }
    ASSERT_EQ(lines[0].size(), 1u);
    EXPECT_NE(lines[0][0].find("3 recorded items but no connection to store them under"), std::string::npos)
        << lines[0][0];
    EXPECT_NE(lines[0][0].find(path.string()), std::string::npos) << lines[0][0];
    EXPECT_EQ(lines[1], std::vector<std::string>{}) << "the next start says nothing more";
    // Nothing is lost: the bytes are kept beside the journals, under a name no fold takes.
    const auto files = journals_in(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0], path);
    EXPECT_NE(lines[0][0].find(files[0].string()), std::string::npos) << lines[0][0];
    EXPECT_EQ(wb::testing::read_text(files[0]), std::string(bytes.begin(), bytes.end()));
}

TEST(RecordingJournalTest, ItemsReachTheJournalAsRecordedAndAStopRemovesIt) {
    TempDir dir;
    run_host_test([&](Executor ex) -> Task<void> {
        Bench b(ex, dir.path());
        co_await b.set_connection(kConn);
        CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
        const std::vector<ValueUpdate> first{update("a", 1), update("b", "on")};
        const std::vector<ValueUpdate> second{update("a", 2)};
        co_await record_published_values(*b.host, 1000, first);
        co_await record_published_values(*b.host, 1250, second);

        // What a crash right now would leave: every item so far, under the running connection.
        auto files = journals_in(dir.path());
        CO_ASSERT_EQ(files.size(), 1u);
        const std::string text = wb::testing::read_text(files[0]);
        auto on_disk = read_recording_journal({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 100);
        CO_ASSERT_TRUE(on_disk.has_value());
        EXPECT_EQ(keys(on_disk->items), (std::vector<std::string>{"a=1", "b=\"on\"", "a=2"}));
        EXPECT_EQ(on_disk->connection_id, kConn);
        EXPECT_EQ(on_disk->dropped_bytes, 0u);
        EXPECT_EQ(files[0].stem().string(), on_disk->id);

        auto stored = co_await Replay::record_stop(*b.host, std::string(kConn), "take one");
        CO_ASSERT_TRUE(stored.has_value() && stored->has_value());
        EXPECT_EQ((*stored)->id, on_disk->id);
        EXPECT_TRUE(journals_in(dir.path()).empty());

        // A stop with nothing recorded and a recording that ends at its limit leave none either.
        CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
        EXPECT_EQ(journals_in(dir.path()).size(), 1u);
        auto nothing = co_await Replay::record_stop(*b.host, std::string(kConn), "none");
        CO_ASSERT_TRUE(nothing.has_value());
        EXPECT_TRUE(journals_in(dir.path()).empty());

        CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
        const std::vector<ValueUpdate> three{update("a", 1), update("b", 2), update("c", 3)};
        co_await record_published_values(*b.host, 2000, three, 2);
        const bool full_stored = co_await eventually([&] { return list_replays(*b.host->runtime_store, kConn).size() == 2; });
        CO_ASSERT_TRUE(full_stored);
        const bool removed = co_await eventually([&] { return journals_in(dir.path()).empty(); });
        EXPECT_TRUE(removed);
        // The status line is the stored recording's last act: the host and its folder must
        // outlive it.
        const std::string line = "Recording stopped: it reached the limit of 2 items and was stored as \"Recording ended at 2 items\"";
        const bool logged = co_await eventually([&] {
            const auto lines = b.sink->log_lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
        EXPECT_TRUE(logged);
    });
}

// Holds the store's write lock, as a slow disk would, until released: every store waits meanwhile.
class HeldStore {
public:
    explicit HeldStore(RuntimeStore& store)
        : thread_([&store, this] {
              const RuntimeStore::Change wait = [this](const json*) -> std::expected<json, std::string> {
                  held_.count_down();
                  release_.wait();
                  return std::unexpected(std::string("only held"));
              };
              (void)store.update("held", "k", wait);
          }) {
        held_.wait();
    }
    ~HeldStore() { release(); }
    HeldStore(const HeldStore&) = delete;
    HeldStore& operator=(const HeldStore&) = delete;
    void release() {
        if (!thread_.joinable()) return;
        release_.count_down();
        thread_.join();
    }

private:
    std::latch held_{1};
    std::latch release_{1};
    std::thread thread_;
};

// The recording in the recorder slot, when there is one.
Task<std::optional<Recording>> recording_now(Host& host) {
    auto g = co_await HostProbe::recorder(host).mutex.lock();
    co_return HostProbe::recorder(host).value.active;
}

// A stop whose store takes a while, during which the recorder reaches its limit: the recording
// is stored once, under its own id, or, when the store refuses it, it goes on under its id and
// with its journal, every item kept.
TEST(RecordingJournalTest, AStopAndTheRecordersLimitNeverStoreOneIdTwice) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the store refuses the recording" : "the store takes the recording");
        TempDir dir;
        // A list of recordings the store cannot read is never written over.
        if (refused) dir.write(fmt::format("{}.json", kConn), "not json");
        run_host_test([&](Executor ex) -> Task<void> {
            Bench b(ex, dir.path());
            co_await b.set_connection(kConn);
            CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
            const std::vector<ValueUpdate> first{update("a", 1), update("b", 2)};
            co_await record_published_values(*b.host, 1000, first, 3);
            const auto files = journals_in(dir.path());
            CO_ASSERT_EQ(files.size(), 1u);
            const std::string id = files[0].stem().string();

            auto held = std::make_unique<HeldStore>(*b.host->runtime_store);
            std::optional<std::expected<std::optional<ReplayHeader>, std::string>> stopped;
            const TaskHandle stop = TaskHandle::spawn(ex, [&]() -> Task<void> {
                stopped = co_await Replay::record_stop(*b.host, std::string(kConn), "take one");
            });
            const bool storing = co_await eventually([&] {
                auto g = HostProbe::recorder(*b.host).mutex.try_lock();
                const auto& active = HostProbe::recorder(*b.host).value.active;
                return g && active && active->items.empty();
            });
            CO_ASSERT_TRUE(storing);
            const std::vector<ValueUpdate> second{update("c", 3), update("d", 4), update("e", 5)};
            co_await record_published_values(*b.host, 2000, second, 3);
            held->release();
            co_await stop.join();
            CO_ASSERT_TRUE(stopped.has_value());

            if (!refused) {
                CO_ASSERT_TRUE(stopped->has_value() && stopped->value().has_value()) << stopped->error();
                EXPECT_EQ(stopped->value()->id, id);
                // Whatever else ran has ended once the journal is gone.
                const bool removed = co_await eventually([&] { return journals_in(dir.path()).empty(); });
                EXPECT_TRUE(removed);
                const auto list = load_replays(*b.host->runtime_store, kConn);
                std::vector<std::string> ids;
                for (const auto& r : list) ids.push_back(r.id);
                EXPECT_EQ(ids, std::vector<std::string>{id});
                CO_ASSERT_EQ(list.size(), 1u);
                EXPECT_EQ(keys(list[0].items), (std::vector<std::string>{"a=1", "b=2"}));
                co_return;
            }
            CO_ASSERT_FALSE(stopped->has_value());
            const std::optional<Recording> going = co_await recording_now(*b.host);
            CO_ASSERT_TRUE(going.has_value());
            EXPECT_EQ(going->id, id);
            EXPECT_TRUE(going->journal != nullptr);
            EXPECT_EQ(keys(going->items), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
            EXPECT_EQ(journals_in(dir.path()), files);
            const std::string text = wb::testing::read_text(files[0]);
            auto on_disk = read_recording_journal({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 100);
            CO_ASSERT_TRUE(on_disk.has_value());
            EXPECT_EQ(keys(on_disk->items), keys(going->items));
        });
    }
}

// ---- a recording process killed with SIGKILL -----------------------------------------------------

// The child is this test program started again with kChildDirVariable set: it records one item
// per batch into a host over that directory and writes the number of items recorded so far, one
// line after each batch, to descriptor kChildReportFd, until it is killed. A fresh program rather
// than a fork, so that no runtime thread of an earlier test is missing in the child.
constexpr const char* kChildDirVariable = "WB_TEST_RECORDING_CHILD_DIR";
constexpr int kChildReportFd = 3;

[[noreturn]] void record_until_killed(const fs::path& dir) {
    wb::testing::run_on_runtime(
        [&](Executor ex) -> Task<void> {
            Bench b(ex, dir);
            co_await b.set_connection(kConn);
            const auto started = co_await Replay::record_start(*b.host);
            if (!started) std::_Exit(3);
            for (std::int64_t i = 0;; ++i) {
                const std::vector<ValueUpdate> batch{update("n", i)};
                co_await record_published_values(*b.host, 1000 + i, batch);
                const std::string line = fmt::format("{}\n", i + 1);
                if (::write(kChildReportFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
            }
        },
        2, std::chrono::hours(1));
    std::_Exit(5);
}

// Runs before the test framework starts, and only in the child.
[[maybe_unused]] const bool kIsRecordingChild = [] {
    if (const char* dir = std::getenv(kChildDirVariable)) record_until_killed(dir);
    return false;
}();

// Reads the child's count lines until it has reported at least `wanted` (or, with wanted 0, until
// the pipe ends); the last count read. None when the child ended or stayed silent first.
std::optional<std::int64_t> read_counts(int fd, std::int64_t wanted, std::int64_t last = 0) {
    std::string pending;
    while (wanted == 0 || last < wanted) {
        pollfd p{fd, POLLIN, 0};
        // A bound against a child that hangs, not a timing expectation.
        if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) return wanted == 0 ? std::optional(last) : std::nullopt;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            last = std::stoll(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
    }
    return last;
}

TEST(RecordingJournalTest, ARecordingKilledWithSigkillKeepsItsItems) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildReportFd);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(fmt::format("{}={}", kChildDirVariable, dir.path().string()));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(spawned, 0);

    auto reported = read_counts(fds[0], 50);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // What the child wrote before the kill and the test had not read yet.
    if (reported) reported = read_counts(fds[0], 0, *reported);
    ::close(fds[0]);
    ASSERT_TRUE(reported.has_value()) << "the recording child ended early, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(journals_in(dir.path()).size(), 1u);

    run_host_test([&](Executor ex) -> Task<void> {
        Bench next(ex, dir.path());
        const auto list = load_replays(*next.host->runtime_store, kConn);
        CO_ASSERT_EQ(list.size(), 1u);
        const auto& items = list[0].items;
        // Everything the child reported, and perhaps the one item it recorded but had no time to
        // report; in order and without a gap.
        EXPECT_GE(static_cast<std::int64_t>(items.size()), *reported);
        EXPECT_LE(static_cast<std::int64_t>(items.size()), *reported + 1);
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].value, json(static_cast<std::int64_t>(i))) << i;
            EXPECT_EQ(items[i].t_ms, 1000 + static_cast<std::int64_t>(i)) << i;
        }
        EXPECT_EQ(list[0].name.rfind("Recovered recording started ", 0), 0u) << list[0].name;
        EXPECT_TRUE(journals_in(dir.path()).empty());
        std::printf("items kept after SIGKILL: %zu (reported by the child: %lld)\n", items.size(),
                    static_cast<long long>(*reported));
        co_return;
    });
}

}  // namespace
}  // namespace wb::host
