/*
 * Stores log lines in a file behind a fixed buffer, or in a memory ring that gives up its oldest
 * lines. Lines for the file gather in the buffer and reach the descriptor when space runs out,
 * when enough bytes have built up, on a flush or on destruction. A snapshot flushes first, then
 * carries its own descriptor and a length, so reading it back needs nothing from the sink. Neither
 * class locks, so calls on one object must be serialised by the caller.
 */
#include "log_sink.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>


namespace wb::log {

namespace {

// Numbers the log files of this process; the first is 0.
std::atomic<std::uint64_t> g_next_file_number{0};

// How many taken names are skipped before giving up on a file.
constexpr int kMaxNameAttempts = 1000;

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data: if 3000 of 8192 bytes go out, the next round
        // sends the remaining 5192.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::filesystem::path default_log_dir() {
    std::error_code ec;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        // With an error code passed in, a path that can't be examined counts as no directory
        // instead of throwing.
        if (std::filesystem::is_directory(runtime, ec)) return runtime;
    }
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return "/tmp";
    return tmp;
}

std::unique_ptr<LogFileSink> LogFileSink::create(const std::filesystem::path& dir) {
    const auto pid = static_cast<long long>(::getpid());
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        // Each attempt uses up a number, even a failed one. Relaxed order is enough because only
        // uniqueness matters.
        const std::uint64_t n = g_next_file_number.fetch_add(1, std::memory_order_relaxed);
        std::filesystem::path path = dir / fmt::format("wirebench-{}-{}.log", pid, n);
        // Exclusive create: an existing file, or a link planted under the name, is never opened,
        // truncated or followed.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return nullptr;
        }
        std::unique_ptr<LogFileSink> sink(new LogFileSink(fd, std::move(path)));
        sink->write_line("# WireBench log");
        if (!sink->flush_buffer()) return nullptr;  // the file stays on disk; the ring takes over
        // flush_buffer leaves this count alone, so the header line is taken out of it here.
        sink->bytes_since_flush_ = 0;
        return sink;
    }
    return nullptr;
}

LogFileSink::~LogFileSink() {
    flush_buffer();
    ::close(fd_);
}

bool LogFileSink::flush_buffer() {
    if (used_ == 0) return true;
    const bool ok = write_all(fd_, buffer_.data(), used_);
    used_ = 0;  // what failed to go out is dropped rather than retried without end
    return ok;
}

bool LogFileSink::write(std::string_view data) {
    // With 8000 bytes used, 192 are free, so a 300-byte piece first empties the buffer.
    if (data.size() > buffer_.size() - used_ && !flush_buffer()) return false;
    // The buffer is empty by now, so writing a large piece directly keeps the order.
    if (data.size() >= buffer_.size()) return write_all(fd_, data.data(), data.size());
    std::memcpy(buffer_.data() + used_, data.data(), data.size());
    used_ += data.size();
    return true;
}

void LogFileSink::write_line(std::string_view line) {
    if (!write(line)) return;
    write("\n");
    bytes_written_ += line.size() + 1;
    bytes_since_flush_ += line.size() + 1;
    if (bytes_since_flush_ >= kFlushEveryBytes) flush();
}

void LogFileSink::flush() {
    flush_buffer();
    bytes_since_flush_ = 0;
}

LogFileSink::Snapshot::~Snapshot() {
    if (fd >= 0) ::close(fd);
}

LogFileSink::Snapshot LogFileSink::snapshot() {
    // Must come before fstat, or the length would miss lines still in the buffer.
    flush();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return {};
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return {};
    return Snapshot(copy, static_cast<std::uint64_t>(st.st_size));
}

std::optional<std::string> read_snapshot(const LogFileSink::Snapshot& snap, std::stop_token stop) {
    // Chunks keep a stop request answered quickly even for a log of hundreds of megabytes.
    constexpr std::size_t kChunk = 1 << 20;
    std::string text;
    if (snap.fd < 0) return text;
    text.resize(static_cast<std::size_t>(snap.size));
    std::size_t got = 0;
    while (got < text.size()) {
        if (stop.stop_requested()) return std::nullopt;
        const std::size_t want = std::min(kChunk, text.size() - got);
        // The duplicated descriptor shares its file offset with the sink. pread leaves that offset
        // alone, where a plain read would move the place of the sink's next write.
        const ssize_t n = ::pread(snap.fd, text.data() + got, want, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

void MemoryRing::push(std::string_view line) {
    lines_.emplace_back(line);
    bytes_ += line.size() + 1;
    while (bytes_ > kCapacityBytes && lines_.size() > 1) {
        // The size must be subtracted before the pop destroys the line.
        bytes_ -= lines_.front().size() + 1;
        lines_.pop_front();
    }
}

std::string MemoryRing::dump() const {
    std::string out;
    out.reserve(bytes_);
    for (const auto& line : lines_) {
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

}  // namespace wb::log
