#pragma once
// File work shared by the trust store and the identities: private directories, atomic
// replacement, and locks that serialise writers within the process and across processes.

#include "wirebench/core/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace wb::tls::detail {

// Creates every missing component of dir with mode 0700 (existing ones are left as they are).
std::error_code make_private_dirs(const std::filesystem::path& dir);

// The whole file; fails with file_too_large above `cap` bytes.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path,
                                                                    std::size_t cap);

// wb::write_file_atomically with `mode`, the error as a system error code.
std::error_code write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                  mode_t mode);

// An advisory lock on a directory (flock), shared or exclusive, held until destruction. Separate
// locks conflict also between threads of one process.
class DirLock {
public:
    static std::expected<DirLock, std::error_code> lock(const std::filesystem::path& dir, bool exclusive);
    DirLock(DirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    DirLock& operator=(DirLock&&) = delete;
    ~DirLock();

private:
    explicit DirLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// One mutex per file path for the whole process.
std::shared_ptr<std::mutex> process_file_mutex(const std::filesystem::path& path);

using wb::is_valid_utf8;

std::string system_text(const std::error_code& ec);

}  // namespace wb::tls::detail
