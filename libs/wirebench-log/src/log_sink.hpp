#pragma once
// The two places the live log's lines go: a buffered log file, or a byte-limited ring in memory.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <string>
#include <string_view>

namespace wb::log {

class LogFileSink {
public:
    static constexpr std::size_t kBufferBytes = 8192;
    static constexpr std::uint64_t kFlushEveryBytes = 65536;

    // Creates a new "wirebench-<pid>-<n>.log" in dir (exclusive create, no symbolic links, mode
    // 0600; a taken name moves on to the next n), writes the "# WireBench log" line and flushes
    // it. Null when no file could be made or the first flush failed.
    static std::unique_ptr<LogFileSink> create(const std::filesystem::path& dir);

    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;
    ~LogFileSink();

    // Appends line + "\n" through the buffer; a failed write counts nothing. Flushes once 64 KiB
    // have gathered since the last flush.
    void write_line(std::string_view line);
    // Writes the buffer out (errors ignored) and restarts the unflushed count.
    void flush();
    // Flushes and takes the file as it stands now: a descriptor of its own and the length, so
    // the bytes can be read after the store's lock is released (read_snapshot).
    struct Snapshot;
    Snapshot snapshot();

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t bytes_written() const { return bytes_written_; }

private:
    LogFileSink(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    bool write(std::string_view data);
    bool flush_buffer();

    int fd_ = -1;
    std::filesystem::path path_;
    std::array<char, kBufferBytes> buffer_{};
    std::size_t used_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t bytes_since_flush_ = 0;
};

// A copy of the live log file's descriptor and the length it had when taken. Owns the
// descriptor; -1 when none could be made.
struct LogFileSink::Snapshot {
    Snapshot() = default;
    Snapshot(int fd, std::uint64_t size) : fd(fd), size(size) {}
    Snapshot(Snapshot&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
    Snapshot& operator=(Snapshot&&) = delete;
    ~Snapshot();
    int fd = -1;
    std::uint64_t size = 0;
};

// The snapshot's bytes (up to its length; a failing read keeps what came before it), read in
// chunks; none when stop was requested part-way.
std::optional<std::string> read_snapshot(const LogFileSink::Snapshot& snap, std::stop_token stop);

class MemoryRing {
public:
    static constexpr std::uint64_t kCapacityBytes = 262144;

    // Keeps the line; drops the oldest while over capacity, but never the newest line.
    void push(std::string_view line);
    std::string dump() const;  // each line followed by "\n"
    std::uint64_t bytes() const { return bytes_; }
    std::size_t line_count() const { return lines_.size(); }

private:
    std::deque<std::string> lines_;
    std::uint64_t bytes_ = 0;  // sum of (line length + 1)
};

// The folder of the live log file: $XDG_RUNTIME_DIR when set to a directory, else the
// temporary directory.
std::filesystem::path default_log_dir();

}  // namespace wb::log
