// replay_record_start, replay_record_stop, replay_from_log and replay_import_json_file: the ways
// a recording is made. Each body decodes its arguments and awaits one replay operation of the
// host; the recording in progress lives in the host, finished ones in the runtime store.

#include "bounded.hpp"
#include "groups.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/desktop/file_dialog.hpp"
#include "wirebench/host/ops/replay.hpp"
#include "wirebench/host/ops/stores.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace wb::desktop::commands {

namespace {

// A recording file is read whole; the recorder itself stops at a million items, which stay far
// below this as JSON.
constexpr std::uint64_t kMaxRecordingFileBytes = 512ull << 20;
// Reading the chosen file may wait on a slow or stalled file system; the page gets an answer.
constexpr Duration kImportReadLimit = std::chrono::seconds(60);

CommandResult header_or_null(std::expected<std::optional<host::ReplayHeader>, std::string> stored) {
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return json_null();
    return to_json_text(**stored);
}

std::string os_error(const std::filesystem::path& path, int err) {
    return fmt::format("{}: {} (os error {})", path_text(path), std::strerror(err), err);
}

// The file's bytes; a FIFO or device is refused rather than read, so it cannot hang the read.
std::expected<std::string, std::string> read_recording_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(path), ec.message()));
    if (!std::filesystem::is_regular_file(status)) return std::unexpected(fmt::format("{}: not a regular file", path_text(path)));
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path_text(path), ec.message()));
    if (size > kMaxRecordingFileBytes) {
        return std::unexpected(fmt::format("{}: the file is larger than {} MiB", path_text(path), kMaxRecordingFileBytes >> 20));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(os_error(path, errno));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file may have shrunk since its size was taken; keep what was there.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::unexpected(os_error(path, errno));
    return bytes;
}

// The chosen file as UTF-8 text, read off the runtime's threads.
Task<CommandResult> read_recording_text(std::filesystem::path path) {
    auto read = [&]() -> CommandResult {
        auto bytes = read_recording_file(path);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (!is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        return std::move(*bytes);
    };
    co_return co_await run_blocking(read);
}

}  // namespace

Task<CommandResult> replay_record_start(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::RecordStartParams>());
    WB_CO_ARG(host, args.host("state"));
    auto started = co_await host::ops::replay_record_start(*host, std::move(p));
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return json_null();
}

Task<CommandResult> replay_record_stop(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::RecordStopParams>());
    WB_CO_ARG(host, args.host("state"));
    // The host stores through its own handle on this same store.
    WB_CO_ARG(store, args.runtime("store"));
    (void)store;
    auto stored = co_await host::ops::replay_record_stop(*host, std::move(p));
    co_return header_or_null(std::move(stored));
}

Task<CommandResult> replay_from_log(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ReplayFromLogParams>());
    WB_CO_ARG(host, args.host("state"));
    // The host stores through its own handle on this same store.
    WB_CO_ARG(store, args.runtime("store"));
    (void)store;
    auto stored = co_await host::ops::replay_from_log(*host, std::move(p));
    co_return header_or_null(std::move(stored));
}

Task<CommandResult> replay_import_json_file(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ConnScopeParams>());
    WB_CO_ARG(store, args.runtime("store"));
    std::vector<std::string> extensions{"json"};
    auto chosen = co_await open_file_dialog("Import recordings", "JSON", std::move(extensions));
    if (!chosen) co_return json_null();
    StepLimits limits;
    limits.limit = kImportReadLimit;
    limits.timeout_text = fmt::format("{}: the file could not be read within {} s", path_text(*chosen),
                                      std::chrono::duration_cast<std::chrono::seconds>(kImportReadLimit).count());
    std::function<Task<CommandResult>()> step = [path = *chosen] { return read_recording_text(path); };
    const Executor ex = co_await boost::asio::this_coro::executor;
    // Only the read is limited: once the text is here the import runs to its end, so an answer
    // never says "failed" about recordings that were stored after all.
    CommandResult text = co_await run_bounded_step(ex, std::move(step), std::move(limits));
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto import = [&] { return host::import_replay_json(*store, p.conn_id, *text); };
    auto added = co_await run_blocking(import);
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return std::to_string(*added);
}

}  // namespace wb::desktop::commands
