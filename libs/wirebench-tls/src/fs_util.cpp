/*
 * Wraps POSIX file calls and the core file helpers so that failures come back as std::error_code
 * values. Besides reading and atomically replacing whole files, it offers two kinds of lock:
 * DirLock, a flock that also works across processes, and a registry of mutexes keyed by path for
 * threads of this process. Only the registry is shared state, and it has its own mutex.
 */
#include "fs_util.hpp"

#include "wirebench/core/files.hpp"

#include <cerrno>
#include <map>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wb::tls::detail {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must run before any other call that could change it, close included.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code make_private_dirs(const fs::path& dir) {
    if (auto made = wb::make_private_dirs(dir); !made) return {made.error().err, std::system_category()};
    return {};
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const fs::path& path, std::size_t cap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto ec = last_error();
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        // Checked before appending, so a file of exactly cap bytes passes and out never grows
        // beyond cap.
        if (out.size() + static_cast<std::size_t>(n) > cap) {
            ::close(fd);
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

std::error_code write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes, mode_t mode) {
    auto written = write_file_atomically(target, bytes, AtomicWriteOptions{.mode = mode, .temp = {}, .stop = {}});
    if (!written) return {written.error().err, std::system_category()};
    return {};
}

std::expected<DirLock, std::error_code> DirLock::lock(const fs::path& dir, bool exclusive) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    // Blocks until the lock is granted; a signal that interrupts the wait only restarts it.
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno == EINTR) continue;
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    return DirLock(fd);
}

DirLock::~DirLock() {
    // A moved-from lock holds -1 and closes nothing.
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

std::shared_ptr<std::mutex> process_file_mutex(const fs::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> registry;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
    // If the path cannot be resolved, the key falls back to its purely lexical form.
    if (key.empty()) key = path.lexically_normal();
    std::lock_guard lock(registry_mutex);
    // The registry keeps its own reference, so a mutex outlives its callers and later lookups of
    // the same key get the same one. The registry lock covers only this lookup; the caller locks
    // the returned mutex itself.
    auto& slot = registry[key.string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}


std::string system_text(const std::error_code& ec) { return ec.message(); }

}  // namespace wb::tls::detail
