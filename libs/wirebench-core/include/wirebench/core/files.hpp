#pragma once
// Replacing a file whole: a reader, a crash or a failed write never meets a half-written file
// under the target's name. POSIX only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <utility>

namespace wb {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and returns close()'s own result (0, or -1 with errno): a late write error of a
    // network or full file system shows up only here.
    int close();

private:
    int fd_ = -1;
};

struct AtomicWriteOptions {
    // Permission bits the file gets whatever the umask; none: the ordinary create mode (0666 less
    // the umask). Secrets ask for 0600.
    std::optional<std::uint32_t> mode;
    // The temporary file's name when the caller's readers know it (it is truncated when present and
    // never followed through a link). Empty: a fresh name beside the target, "<target>.<pid>.<n>.tmp",
    // created exclusively, so two writers never share one.
    std::filesystem::path temp;
    // Looked at between chunks of 1 MiB and right before the rename; a stop fails with ECANCELED.
    std::stop_token stop;
};

// Why a write failed: the errno value and the path it concerns (the temporary file up to the
// rename, the target for the rename itself).
struct FileWriteError {
    int err = 0;
    std::filesystem::path path;
};

// Writes `bytes` to the temporary file in the target's directory, forces it to the disk, renames it
// over `target` and forces the directory, so the target holds its old or its new content at every
// moment, also across a crash. On failure the target is untouched and the temporary file this call
// created is removed. Blocks: async callers run it on the worker pool.
std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                          const AtomicWriteOptions& options = {});
inline std::expected<void, FileWriteError> write_file_atomically(const std::filesystem::path& target,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 const AtomicWriteOptions& options = {}) {
    return write_file_atomically(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 options);
}

// Forces a directory's entries (a rename, a new or removed file) to the disk; best effort.
void sync_dir(const std::filesystem::path& dir);

// Creates `dir` and each missing parent with mode 0700, for folders that hold secrets or a user's
// data; folders that exist keep their mode. Fails with the errno and the path of the first part
// that cannot be made, or ENOTDIR when `dir` exists and is no folder.
std::expected<void, FileWriteError> make_private_dirs(const std::filesystem::path& dir);

}  // namespace wb
