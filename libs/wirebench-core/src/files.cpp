/*
 * Replaces a file so that readers see the old content or the new, never a part of it. The bytes go
 * to a temporary file, which is flushed, closed and then renamed over the target; a failure before
 * the rename removes it again. UniqueFd owns the descriptors, so early returns close them.
 */
#include "wirebench/core/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wb {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Without the self-move test, the descriptor would be closed and then kept as if it were open.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::close() {
    // The member is cleared before the call, so the destructor does not close the same number
    // again, even when close reports an error.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc;
}

namespace {

constexpr mode_t kOrdinaryMode = 0666;

// Writes all of bytes, looking between chunks whether the caller gave up; false with errno set
// (ECANCELED when stopped).
bool write_all(int fd, std::string_view bytes, const std::stop_token& stop) {
    constexpr std::size_t kChunk = 1 << 20;
    while (!bytes.empty()) {
        if (stop.stop_requested()) {
            errno = ECANCELED;
            return false;
        }
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kChunk));
        if (n < 0) {
            // An interrupted write wrote nothing, so the same bytes are tried again after another
            // look at the stop token.
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Opened {
    fs::path path;
    UniqueFd fd;
};

std::expected<Opened, FileWriteError> open_temp(const fs::path& target, const AtomicWriteOptions& options) {
    const mode_t create_mode = options.mode ? static_cast<mode_t>(*options.mode) : kOrdinaryMode;
    if (!options.temp.empty()) {
        // A caller-named temporary file may already exist and is emptied, but a symbolic link in
        // its place is refused.
        UniqueFd fd(::open(options.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, create_mode));
        if (!fd.valid()) return std::unexpected(FileWriteError{errno, options.temp});
        return Opened{options.temp, std::move(fd)};
    }
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path tmp = target;
        // Process id and shared counter keep parallel writers apart, as in "a.txt.812.0.tmp". The
        // name stays beside the target because rename cannot cross file systems.
        tmp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
        UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode));
        if (fd.valid()) return Opened{std::move(tmp), std::move(fd)};
        // A taken name moves on to the next counter value; other errors would only repeat, so they
        // end the search.
        if (errno != EEXIST) return std::unexpected(FileWriteError{errno, std::move(tmp)});
    }
    return std::unexpected(FileWriteError{EEXIST, target});
}

}  // namespace

std::expected<void, FileWriteError> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                          const AtomicWriteOptions& options) {
    auto opened = open_temp(target, options);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const fs::path& tmp = opened->path;
    // errno is passed in as an argument, so it is read before unlink can change it.
    auto fail = [&tmp](int err, const fs::path& about) {
        ::unlink(tmp.c_str());
        return std::unexpected(FileWriteError{err, about});
    };
    // The create mode went through the umask, and a reused temporary file keeps its old mode.
    if (options.mode && ::fchmod(opened->fd.get(), static_cast<mode_t>(*options.mode)) != 0) return fail(errno, tmp);
    if (!write_all(opened->fd.get(), bytes, options.stop)) return fail(errno, tmp);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(opened->fd.get()) != 0) return fail(errno, tmp);
    if (opened->fd.close() != 0) return fail(errno, tmp);
    // This is the last chance to cancel; after the rename the old content is gone.
    if (options.stop.stop_requested()) return fail(ECANCELED, tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno, target);
    // A failure here loses nothing that the rename did not already make visible.
    sync_dir(target.has_parent_path() ? target.parent_path() : fs::path("."));
    return {};
}

void sync_dir(const fs::path& dir) {
    // Flushing the directory makes the rename itself durable. It is best effort, so errors are
    // dropped.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

std::expected<void, FileWriteError> make_private_dirs(const fs::path& dir) {
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        // Creates the path from the top down: "a/b" makes "a", then "a/b". Directories that exist
        // keep their mode. EEXIST also comes back for an ordinary file, which is why the end
        // result is checked with stat below.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(FileWriteError{errno, current});
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(FileWriteError{errno, dir});
    if (!S_ISDIR(st.st_mode)) return std::unexpected(FileWriteError{ENOTDIR, dir});
    return {};
}

}  // namespace wb
