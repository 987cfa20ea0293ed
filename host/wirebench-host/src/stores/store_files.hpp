#pragma once
// The file work the stores share: private directories, bounded whole-file reads, and writes that
// never leave a half-written file under a record's name.

#include "wirebench/core/files.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wb::host::store_files {

// Creates each missing directory of the path with mode 0700 (parents included); fails with
// "<path>: <system text>" when one cannot be made or the path is no directory.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

// The whole content of a regular file, refused beyond `max_bytes`. A FIFO or device named like a
// store file is refused rather than read, so that it cannot hang the opening.
std::expected<std::string, std::string> read_whole(const std::filesystem::path& path, std::uint64_t max_bytes);

// The temporary file a write of `file` goes through: its name with ".tmp" appended. Opening skips
// it, since its extension is "tmp".
std::filesystem::path temp_path_of(const std::filesystem::path& file);

// Writes `text` to `temp` (created 0600, truncated when present, never through a
// symbolic link), forces it to the disk, renames it over `file` and forces the directory, so the
// file holds either its old or its new content at every moment, also across a crash. On failure
// the old file is untouched, the temporary file is removed and the text is "<path>: <system text>".
std::expected<void, std::string> write_atomically(const std::filesystem::path& file, const std::filesystem::path& temp,
                                                  std::string_view text);

// Forces the directory's entries (a rename or an unlink) to the disk; best effort.
using wb::sync_dir;

// One warning line on standard error: "[wirebench] " and the text.
void warn(std::string_view text);

}  // namespace wb::host::store_files
