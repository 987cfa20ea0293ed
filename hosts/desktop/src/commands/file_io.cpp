#include "file_io.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wb::desktop {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::string too_large(std::uint64_t max_bytes) { return fmt::format("file is larger than {} bytes", max_bytes); }

std::expected<std::string, std::string> read_blocking(const fs::path& path, ReadLimits limits) {
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    // O_NONBLOCK: opening a FIFO nobody writes to must not hang the worker.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limits.max_bytes) {
        return std::unexpected(too_large(limits.max_bytes));
    }
    std::string content;
    if (S_ISREG(st.st_mode)) content.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count();
            return std::unexpected(fmt::format("reading the file took longer than {} s", seconds));
        }
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        // The file may grow while it is read; the cap holds for what is actually read.
        if (content.size() + static_cast<std::size_t>(n) > limits.max_bytes) {
            return std::unexpected(too_large(limits.max_bytes));
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

// Writes all of bytes, checking between chunks whether the caller gave up; false with errno set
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
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A name beside the target that no other writer picks: the target's name, the process id and a
// counter, created exclusively.
std::expected<std::pair<fs::path, int>, std::string> create_temp_beside(const fs::path& target, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path tmp = target;
        tmp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return std::pair{tmp, fd};
        if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
    return std::unexpected(os_error(EEXIST));
}

}  // namespace

Task<std::expected<std::string, std::string>> read_whole_file(fs::path path, ReadLimits limits) {
    co_return co_await run_blocking([&path, &limits] { return read_blocking(path, limits); });
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = utf8_sequence_length(bytes + i, text.size() - i);
        if (n == 0) return i;
        i += n;
    }
    return std::nullopt;
}

std::expected<void, std::string> replace_file_now(const fs::path& path, std::string_view text, std::stop_token stop) {
    // Through a link the file it names is replaced, not the link.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        auto resolved = fs::canonical(path, ec);
        if (!ec) target = std::move(resolved);
    }
    mode_t mode = 0666;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // A rename would replace a folder's name or a file the user may not write; refuse them
        // as writing the file in place would.
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
        if (::access(target.c_str(), W_OK) != 0) return std::unexpected(os_error(errno));
        mode = st.st_mode & 07777;
    }
    auto made = create_temp_beside(target, mode);
    if (!made) return std::unexpected(std::move(made.error()));
    const fs::path tmp = made->first;
    Fd fd(made->second);
    auto fail = [&tmp](int err) {
        ::unlink(tmp.c_str());
        return std::unexpected(err == ECANCELED ? std::string("stopped") : os_error(err));
    };
    // The create mode went through the umask; a replaced file keeps exactly its old mode.
    if (mode != 0666 && ::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (!write_all(fd.get(), text, stop)) return fail(errno);
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    if (stop.stop_requested()) return fail(ECANCELED);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    return {};
}

Task<std::expected<void, std::string>> replace_file(fs::path path, std::string text) {
    co_return co_await run_blocking([&path, &text] { return replace_file_now(path, text, std::stop_token()); });
}

}  // namespace wb::desktop
