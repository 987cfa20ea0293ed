#pragma once
// What the value-log commands share: their JSON result writers (keys in the order the page
// reads them) and a bounded wait on work that runs on the worker pool.

#include "wirebench/core/async.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/log/log_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace wb::desktop::commands {

// How long a command waits for work on a large file or a folder tree before it gives up with a
// text. Generous: they only guard against a load or scan that would otherwise never answer
// (a hung network mount, a file far beyond what the log can show).
inline constexpr std::chrono::seconds kLogFileTimeLimit{120};
inline constexpr std::chrono::seconds kLogScanTimeLimit{120};

// ---- result writers ---------------------------------------------------------------------------

void write_log_entry(json::TextWriter& w, const log::LogEntry& e);
std::string log_entries_text(std::span<const log::LogEntry> entries);
std::string log_sources_text(std::span<const log::SourceInfo> sources);
std::string log_table_text(const log::LogTable& table);
std::string sink_info_text(const log::SinkInfo& info);
std::string json_string_text(std::string_view text);

// ---- log file scan -----------------------------------------------------------------------------

// A walk looks at entries at most this many levels below the path it was given.
inline constexpr int kMaxScanDepth = 64;

// One node of a scanned tree. JSON: {"name", "path", "kind", "children"}.
struct LogNodeDto {
    std::string name;  // final component, "?" without one that is valid UTF-8
    std::string path;  // as given at the top, else the parent's path joined with the name
    std::string kind;  // "dir" or "file"
    std::vector<LogNodeDto> children;
};

// The tree of log files (".txt", ".log", ".xml", any case) at or below path; none when there is
// none, or when stop was requested.
std::optional<LogNodeDto> scan_log_path(const std::string& path, std::stop_token stop);
std::string log_nodes_text(std::span<const LogNodeDto> nodes);

// ---- dump files --------------------------------------------------------------------------------

// "wirebench_YYYYMMDD_HHMMSS.txt" of a time in milliseconds since 1970 (UTC; before 1970 counts
// as 1970-01-01 00:00:00).
std::string dump_file_name(std::int64_t now_ms);

// ---- bounded blocking work --------------------------------------------------------------------

namespace detail {

template <class R>
struct BlockingRun {
    std::stop_source stop;
    std::optional<R> result;
    std::string failure;  // set when fn threw
    Notify done;
};

// Runs fn on the worker pool to its end and parks its result in run. Spawned detached, so the
// worker keeps everything it uses alive even after the waiter gave up on it.
template <class R>
Task<void> finish_blocking(std::shared_ptr<BlockingRun<R>> run, std::function<R(std::stop_token)> fn) {
    std::stop_token token = run->stop.get_token();
    auto call = [&fn, token] { return fn(token); };
    try {
        R out = co_await run_blocking(std::move(call));
        run->result.emplace(std::move(out));
    } catch (const std::exception& e) {
        run->failure = e.what();
    } catch (...) {
        run->failure = "unknown failure";
    }
    run->done.notify_one();
}

}  // namespace detail

// Runs fn(stop) on the worker pool and waits at most `limit` for its result. When the limit
// passes first (or the waiting task is cancelled) stop is requested, the answer is `too_late`,
// and whatever fn still returns is dropped, so a result that comes too late never takes effect.
// fn must copy what it needs: it may outlive the caller.
template <class R>
Task<std::expected<R, std::string>> run_blocking_within(std::function<R(std::stop_token)> fn, Duration limit,
                                                        std::string too_late) {
    auto run = std::make_shared<detail::BlockingRun<R>>();
    struct StopOnExit {
        std::stop_source stop;
        ~StopOnExit() { stop.request_stop(); }
    } stop_on_exit{run->stop};
    const Executor ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, detail::finish_blocking<R>(run, std::move(fn)), boost::asio::detached);
    const bool finished = co_await run_with_timeout(run->done.wait(), limit);
    if (!finished) co_return std::unexpected(std::move(too_late));
    if (!run->result) co_return std::unexpected(run->failure);
    co_return std::move(*run->result);
}

}  // namespace wb::desktop::commands
