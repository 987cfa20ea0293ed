// log_export, log_dump, log_dump_to_file and log_sink_info: the value log as text, and where the
// live log goes.

#include "groups.hpp"
#include "log_support.hpp"
#include "wirebench/desktop/file_dialog.hpp"
#include "wirebench/log/date_util.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wb::desktop::commands {

namespace {

std::string os_error(int e) { return std::strerror(e); }

// Closes a descriptor and removes the half-made file unless it was handed on.
struct TempFile {
    int fd = -1;
    std::filesystem::path path;
    bool kept = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!kept && !path.empty()) ::unlink(path.c_str());
    }
};

std::atomic<std::uint64_t> g_temp_number{0};

// A new file beside target, created exclusively with the usual permissions (umask applied).
std::expected<void, std::string> create_beside(const std::filesystem::path& target, TempFile& temp) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp.path = dir / fmt::format(".wirebench-dump-{}-{}.tmp", ::getpid(),
                                      g_temp_number.fetch_add(1, std::memory_order_relaxed));
        temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (temp.fd >= 0) return {};
        const int e = errno;
        temp.path.clear();
        if (e != EEXIST) return std::unexpected(os_error(e));
    }
    return std::unexpected(os_error(EEXIST));
}

bool write_all(int fd, std::string_view text, const std::stop_token& stop) {
    constexpr std::size_t kChunk = 1 << 20;
    while (!text.empty()) {
        if (stop.stop_requested()) {
            errno = ECANCELED;
            return false;
        }
        const ssize_t n = ::write(fd, text.data(), std::min(kChunk, text.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The live log's text, read on the worker pool within the time limit.
Task<std::expected<std::string, std::string>> read_live_log(std::shared_ptr<log::LogStore> store) {
    std::function<std::optional<std::string>(std::stop_token)> read = [store](std::stop_token stop) {
        return store->dump(std::move(stop));
    };
    auto text = co_await run_blocking_within<std::optional<std::string>>(
        std::move(read), kLogFileTimeLimit,
        fmt::format("reading the live log back took longer than {} s", kLogFileTimeLimit.count()));
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!*text) co_return std::unexpected(fmt::format("reading the live log back took longer than {} s",
                                                      kLogFileTimeLimit.count()));
    co_return std::move(**text);
}

}  // namespace

std::string dump_file_name(std::int64_t now_ms) {
    if (now_ms < 0) now_ms = 0;
    const log::CivilDate date = log::epoch_ms_to_date(now_ms);
    const std::int64_t second_of_day = (now_ms % log::kMsPerDay) / 1000;
    return fmt::format("wirebench_{:04}{:02}{:02}_{:02}{:02}{:02}.txt", date.year, date.month, date.day,
                       second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view text,
                                                       std::stop_token stop) {
    // Through a link the file it names is replaced, not the link.
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::canonical(path, ec);
        if (!ec) target = std::move(resolved);
    }
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists) {
        // A rename would replace a file the user may not write, or a folder's name; refuse
        // them as writing the file in place would.
        if (S_ISDIR(existing.st_mode)) return std::unexpected(os_error(EISDIR));
        if (::access(target.c_str(), W_OK) != 0) return std::unexpected(os_error(errno));
    }

    TempFile temp;
    if (auto made = create_beside(target, temp); !made) return made;
    if (exists && ::fchmod(temp.fd, existing.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
    if (!write_all(temp.fd, text, stop)) {
        const int e = errno;
        if (e == ECANCELED) return std::unexpected(std::string("stopped"));
        return std::unexpected(os_error(e));
    }
    if (::fsync(temp.fd) != 0) return std::unexpected(os_error(errno));
    const int fd = std::exchange(temp.fd, -1);
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    if (stop.stop_requested()) return std::unexpected(std::string("stopped"));
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
    temp.kept = true;
    return {};
}

Task<CommandResult> log_export(const CommandArgs& args) {
    WB_CO_ARG(source_id, args.id_number("sourceId"));
    WB_CO_ARG(host, args.host("state"));
    co_return json_string_text(host->app_log->export_text(source_id));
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

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::vector<std::string> extensions{"txt"};
    auto chosen = co_await save_file_dialog("Dump log", "Text file", std::move(extensions), dump_file_name(now.count()));
    if (!chosen) co_return std::string("false");

    auto shared = std::make_shared<std::string>(std::move(*text));
    const std::filesystem::path path = *chosen;
    using Written = std::expected<void, std::string>;
    std::function<Written(std::stop_token)> write = [shared, path](std::stop_token stop) {
        return replace_file_contents(path, *shared, std::move(stop));
    };
    auto written = co_await run_blocking_within<Written>(
        std::move(write), kLogFileTimeLimit,
        fmt::format("writing {} took longer than {} s", path_text(path), kLogFileTimeLimit.count()));
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (!*written) co_return std::unexpected(std::move(written->error()));
    co_return std::string("true");
}

Task<CommandResult> log_sink_info(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    co_return sink_info_text(host->app_log->sink_info());
}

}  // namespace wb::desktop::commands
