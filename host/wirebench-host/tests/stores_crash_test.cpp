// A process that saves connection records, snapshots and recordings is killed at random moments;
// whatever it reported saved before the kill must be there when the stores open again, and no
// temporary file left by the kill may be taken for a record.

#include "wirebench/host/connections_store.hpp"
#include "wirebench/host/replay_store.hpp"
#include "wirebench/host/runtime_store.hpp"
#include "wirebench/host/snapshots.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wb::host {
namespace {

using nlohmann::json;
using wb::testing::TempDir;

constexpr std::string_view kScope = "crash-scope";
constexpr int kKills = 60;
constexpr int kRoundsPerDirectory = 10;

// Big enough that a kill often lands inside a write.
Connection big_record(std::string id, int round) {
    Connection c;
    c.id = std::move(id);
    c.name = fmt::format("round {}", round);
    c.io_name = "Stub";
    c.comm_type = CommType::TcpClient;
    c.poll_period_ms = 500;
    for (int i = 0; i < 60; ++i) {
        VariableDef v;
        v.name = fmt::format("Plant.Line{}.Value{}", i % 7, i);
        v.type_name = "Int16 LittleEndian";
        v.size_in_bits = 16;
        v.parameters["address"] = std::to_string(40001 + i);
        c.variables.push_back(std::move(v));
    }
    return c;
}

void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    // One small write per line: the parent never sees half a line, and a line is only written
    // once its save has returned.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

// The child: saves forever, reporting each save that succeeded. Never returns.
[[noreturn]] void saver(const std::filesystem::path& data, int round, int fd) {
    auto connections = ConnectionStore::open(data / "connections", Registry{});
    auto runtime = RuntimeStore::open(data / "runtime");
    if (!connections || !runtime) ::_exit(2);
    for (int i = 0;; ++i) {
        const std::string id = fmt::format("c-{}-{}", round, i);
        if (!(*connections)->insert(big_record(id, round))) ::_exit(4);
        report(fd, "c " + id);
        // Rewrites of a record that already exists must never lose it either.
        if (!(*connections)->rename(id, "renamed")) ::_exit(5);
        auto snap = capture_snapshot(**runtime, kScope, {SnapshotValue{"k", "Int16", i}}, id);
        if (!snap) ::_exit(6);
        report(fd, "s " + snap->id);
        std::vector<ReplayItem> items(20);
        for (std::size_t n = 0; n < items.size(); ++n) {
            items[n].t_ms = static_cast<std::int64_t>(n);
            items[n].key = "k";
            items[n].value = static_cast<int>(n);
        }
        auto rec = save_replay(**runtime, kScope, id, std::move(items));
        if (!rec) ::_exit(7);
        report(fd, "r " + rec->id);
    }
}

// Reads what the child reported until it has reported `wanted` lines or died.
void read_reports(int fd, std::string& buffer, std::size_t wanted) {
    char chunk[4096];
    while (static_cast<std::size_t>(std::count(buffer.begin(), buffer.end(), '\n')) < wanted) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

TEST(StoresCrashTest, NothingReportedSavedIsLostWhenTheSaverIsKilled) {
    std::mt19937 random(20261216);
    std::optional<TempDir> data;
    std::set<std::string> connections_saved, snapshots_saved, replays_saved;
    std::size_t connections_total = 0;

    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE(round);
        // A fresh directory now and then keeps each round's reopening short; within a directory
        // every later round still has to find what the earlier ones saved.
        if (round % kRoundsPerDirectory == 0) {
            connections_total += connections_saved.size();
            connections_saved.clear();
            snapshots_saved.clear();
            replays_saved.clear();
            data.emplace();
        }
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            saver(data->path(), round, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);

        // A random moment: after some reports, then a little later still.
        std::string reports;
        read_reports(pipe_fds[0], reports, std::uniform_int_distribution<std::size_t>(1, 12)(random));
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself with " << WEXITSTATUS(status);
        read_reports(pipe_fds[0], reports, static_cast<std::size_t>(-1));  // the rest, up to the end of the pipe
        ::close(pipe_fds[0]);

        std::size_t start = 0;
        for (std::size_t end; (end = reports.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = reports.substr(start, end - start);
            auto& into = line[0] == 'c' ? connections_saved : line[0] == 's' ? snapshots_saved : replays_saved;
            into.insert(line.substr(2));
        }

        ::testing::internal::CaptureStderr();
        auto connections = ConnectionStore::open(*data / "connections", Registry{});
        auto runtime = RuntimeStore::open(*data / "runtime");
        const std::string warnings = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(connections) << to_string(connections.error());
        ASSERT_TRUE(runtime) << to_string(runtime.error());
        EXPECT_EQ(warnings, "");  // nothing skipped: no torn file, no temporary file read as one

        for (const std::string& id : connections_saved) EXPECT_TRUE((*connections)->get(id)) << id;
        auto snapshots = read_snapshots(**runtime, kScope);
        ASSERT_TRUE(snapshots) << snapshots.error();
        std::set<std::string> snapshot_ids;
        for (const auto& s : *snapshots) snapshot_ids.insert(s.id);
        for (const std::string& id : snapshots_saved) EXPECT_TRUE(snapshot_ids.contains(id)) << id;
        auto replays = read_replays(**runtime, kScope);
        ASSERT_TRUE(replays) << replays.error();
        std::set<std::string> replay_ids;
        for (const auto& r : *replays) replay_ids.insert(r.id);
        for (const std::string& id : replays_saved) EXPECT_TRUE(replay_ids.contains(id)) << id;
        if (HasFailure()) return;
    }
    EXPECT_GE(connections_total + connections_saved.size(), static_cast<std::size_t>(kKills));
}

}  // namespace
}  // namespace wb::host
