#include "file_io.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/files.hpp"
#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wb::desktop {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string too_large(std::uint64_t max_bytes) { return fmt::format("file is larger than {} bytes", max_bytes); }

std::expected<std::string, std::string> read_blocking(const fs::path& path, ReadLimits limits) {
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    // O_NONBLOCK: opening a FIFO nobody writes to must not hang the worker.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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
    AtomicWriteOptions options;
    options.stop = std::move(stop);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // A rename would replace a folder's name or a file the user may not write; refuse them
        // as writing the file in place would.
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
        if (::access(target.c_str(), W_OK) != 0) return std::unexpected(os_error(errno));
        // A replaced file keeps exactly its old mode.
        options.mode = st.st_mode & 07777;
    }
    auto written = write_file_atomically(target, text, options);
    if (!written) {
        const int err = written.error().err;
        return std::unexpected(err == ECANCELED ? std::string("stopped") : os_error(err));
    }
    return {};
}

Task<std::expected<void, std::string>> replace_file(fs::path path, std::string text) {
    co_return co_await run_blocking([&path, &text] { return replace_file_now(path, text, std::stop_token()); });
}

}  // namespace wb::desktop
