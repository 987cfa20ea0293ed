// log_export, log_dump, log_dump_to_file and log_sink_info: the value log as text, and where the
// live log goes.

#include "groups.hpp"
#include "file_io.hpp"
#include "log_support.hpp"
#include "wirebench/host/ops/log.hpp"
#include "wirebench/desktop/file_dialog.hpp"
#include "wirebench/log/date_util.hpp"

#include <fmt/format.h>

namespace wb::desktop::commands {

namespace {

// The live log's text, read on the worker pool within the time limit.
Task<std::expected<std::string, std::string>> read_live_log(std::shared_ptr<log::LogStore> store) {
    // The lambda holds its own reference to the store: after a time-out the waiter is gone while
    // the dump may still be running on the worker.
    std::function<std::optional<std::string>(std::stop_token)> read = [store](std::stop_token stop) {
        return store->dump(std::move(stop));
    };
    auto text = co_await run_blocking_within<std::optional<std::string>>(
        std::move(read), kLogFileTimeLimit,
        fmt::format("reading the live log back took longer than {} s", kLogFileTimeLimit.count()));
    // The result has two layers. The outer one fails when the limit passed or the read threw; the
    // inner optional is empty when the dump itself gave no text, and that is answered with the
    // same time-out wording.
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!*text) co_return std::unexpected(fmt::format("reading the live log back took longer than {} s",
                                                      kLogFileTimeLimit.count()));
    co_return std::move(**text);
}

}  // namespace

// Worked example: 90061000 ms is one day and 3661 s, so the date is 1970-01-02, the time 01:01:01
// and the name wirebench_19700102_010101.txt.
std::string dump_file_name(std::int64_t now_ms) {
    // In C++ the remainder of a negative number is negative, so without this clamp the time fields
    // below would carry minus signs.
    if (now_ms < 0) now_ms = 0;
    const log::CivilDate date = log::epoch_ms_to_date(now_ms);
    const std::int64_t second_of_day = (now_ms % log::kMsPerDay) / 1000;
    return fmt::format("wirebench_{:04}{:02}{:02}_{:02}{:02}{:02}.txt", date.year, date.month, date.day,
                       second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

Task<CommandResult> log_export(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogSourceParams>());
    WB_CO_ARG(host, args.host("state"));
    co_return json_string_text(host::ops::log_export(*host->app_log, p));
}

Task<CommandResult> log_dump(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    auto text = co_await read_live_log(host->app_log);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return json_string_text(*text);
}

Task<CommandResult> log_dump_to_file(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    // The text is fixed before the dialog opens: lines logged meanwhile are not in it.
    auto text = co_await read_live_log(host->app_log);
    if (!text) co_return std::unexpected(std::move(text.error()));

    // Taken after the log was read and before the dialog opens, so the suggested name doesn't
    // depend on how long the user takes to choose.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::vector<std::string> extensions{"txt"};
    auto chosen = co_await save_file_dialog("Dump log", "Text file", std::move(extensions), dump_file_name(now.count()));
    // No chosen path is an answer, not an error: nothing is written and the page receives the JSON
    // value false.
    if (!chosen) co_return std::string("false");

    // A std::function must be copyable and may be copied; sharing the string keeps each copy from
    // duplicating a large log, and keeps the text alive if the write outlasts this command.
    auto shared = std::make_shared<std::string>(std::move(*text));
    const std::filesystem::path path = *chosen;
    using Written = std::expected<void, std::string>;
    std::function<Written(std::stop_token)> write = [shared, path](std::stop_token stop) {
        return replace_file_now(path, *shared, std::move(stop));
    };
    auto written = co_await run_blocking_within<Written>(
        std::move(write), kLogFileTimeLimit,
        fmt::format("writing {} took longer than {} s", path_text(path), kLogFileTimeLimit.count()));
    if (!written) co_return std::unexpected(std::move(written.error()));
    // The outer check covers a time-out or an exception, this one a refusal by the file write
    // itself. Both must pass before true is answered.
    if (!*written) co_return std::unexpected(std::move(written->error()));
    co_return std::string("true");
}

Task<CommandResult> log_sink_info(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    co_return sink_info_text(host->app_log->sink_info());
}

}  // namespace wb::desktop::commands
