/*
 * File helpers for the stores: private directories, size-limited reads, atomic writes and warnings
 * on stderr. Failures are returned as text that starts with the path concerned, not thrown as
 * error codes.
 */
#include "stores/store_files.hpp"

#include "wirebench/core/files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wb::host::store_files {

namespace fs = std::filesystem;

namespace {

std::string failure(const fs::path& path, int err) {
    return fmt::format("{}: {}", path.string(), std::error_code(err, std::generic_category()).message());
}

}  // namespace

std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
    // The wb:: prefix is needed, because the plain name would call this function again. The
    // reported path is the one the helper failed on, which may differ from dir.
    if (auto made = wb::make_private_dirs(dir); !made) return std::unexpected(failure(made.error().path, made.error().err));
    return {};
}

std::expected<std::string, std::string> read_whole(const fs::path& path, std::uint64_t max_bytes) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would block here and never reach the
    // file type check.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(failure(path, errno));
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read below.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", path.string()));
    // Refuses a large file before reserving memory for it. A size equal to the limit is accepted:
    // with a limit of 100, 100 bytes pass and 101 fail.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return std::unexpected(fmt::format("{}: file is larger than {} bytes", path.string(), max_bytes));
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            return std::unexpected(failure(path, errno));
        }
        if (n == 0) break;
        // The file may grow while it is read; the cap holds for what is actually read.
        if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
            return std::unexpected(fmt::format("{}: file is larger than {} bytes", path.string(), max_bytes));
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

// Appends to the full name and keeps the directory: a/b.json becomes a/b.json.tmp.
fs::path temp_path_of(const fs::path& file) {
    fs::path tmp = file;
    tmp += ".tmp";
    return tmp;
}

// Mode 0600 lets only the owner read and write the file.
std::expected<void, std::string> write_atomically(const fs::path& file, const fs::path& tmp, std::string_view text) {
    auto written = write_file_atomically(file, text, AtomicWriteOptions{.mode = 0600, .temp = tmp, .stop = {}});
    if (!written) return std::unexpected(failure(written.error().path, written.error().err));
    return {};
}

void warn(std::string_view text) {
    // One write per line, so that lines of two threads never interleave.
    const std::string line = fmt::format("[wirebench] {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace wb::host::store_files
