#pragma once
// Whole-file reads and replacing writes of the commands that move files the user chose.
//
// Both run on the worker pool, so the runtime stays free while a slow disk or a network share
// answers. A read has a size cap and a time limit, checked between chunks, so a huge or endless
// file (a device node, a growing log) ends with a text instead of filling memory or hanging the
// command. Error texts are the operating system's own message, or the fixed texts below.

#include "wirebench/core/task.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace wb::desktop {

// Files the commands import are at most this large; larger ones fail with "file is larger than {}
// bytes" before anything is read into memory.
inline constexpr std::uint64_t kMaxImportFileBytes = 64ull * 1024 * 1024;
// A read still running after this long fails with "reading the file took longer than {} s".
inline constexpr std::chrono::seconds kFileReadLimit{30};

struct ReadLimits {
    std::uint64_t max_bytes = kMaxImportFileBytes;
    std::chrono::steady_clock::duration time_limit = kFileReadLimit;
};

// The whole file as bytes (in a string).
Task<std::expected<std::string, std::string>> read_whole_file(std::filesystem::path path, ReadLimits limits = {});

// The byte offset of the first sequence that is not UTF-8, none when the text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Writes `text` to a new file beside `path`, syncs it and renames it over `path`, so the old
// content stays whole until the new one is complete: a failed or stopped write leaves the old file
// as it was and removes its own temporary file. Through a link the file it names is replaced. A
// file the user may not write, or a folder, is refused as a plain write would be. A new file gets
// the ordinary mode (0666 less the umask); a replaced one keeps its mode. Errors are the system's
// text, or "stopped" when stop was requested before the rename. Blocks: call it on the pool.
std::expected<void, std::string> replace_file_now(const std::filesystem::path& path, std::string_view text,
                                                  std::stop_token stop = {});

// replace_file_now on the worker pool.
Task<std::expected<void, std::string>> replace_file(std::filesystem::path path, std::string text);

}  // namespace wb::desktop
