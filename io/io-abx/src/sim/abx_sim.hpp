#pragma once
// The simulated controller's data tables and its answer to one PCCC command, shared by every
// client the simulator serves and by the host's reads and writes.

#include "wirebench/io/abx/address.hpp"
#include "wirebench/io/abx/codec.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wb::io::abx {

// The files by (file type, file number), in the PLC's byte order. A file grows (zero-filled)
// when something is written past its end and never shrinks; all files together stay within
// kMaxTotal. The caller holds `mutex` around every call.
class AbxMemory {
public:
    static constexpr std::uint64_t kMaxTotal = 16ull * 1024 * 1024;

    std::mutex mutex;

    // Up to `count` bytes from `offset`; fewer past the end, none for a missing file.
    Bytes read(AbxFileType type, std::uint16_t file, std::uint64_t offset, std::uint64_t count) const;
    // False (and nothing changed) when the tables would outgrow kMaxTotal.
    bool write(AbxFileType type, std::uint16_t file, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Makes the file at least `length` bytes long; false past kMaxTotal.
    bool ensure(AbxFileType type, std::uint16_t file, std::uint64_t length);
    // The file a level address names: the lowest file-type code among the files of that number.
    std::optional<AbxFileType> find_number(std::uint16_t file) const;
    std::optional<std::uint64_t> size(AbxFileType type, std::uint16_t file) const;
    std::uint64_t total() const { return total_; }

private:
    std::map<std::pair<std::uint8_t, std::uint16_t>, Bytes> files_;
    std::uint64_t total_ = 0;
};

// The memory the variables need: each file long enough for its variables, in whole elements.
void abx_sim_size_memory(AbxMemory& memory, const std::vector<AbxAddressEntry>& entries);

// The reply to one PCCC command (the caller holds the memory's mutex).
Bytes abx_sim_dispatch(std::span<const std::uint8_t> command, AbxMemory& memory);

// The request-log row of one served command (the request log's gate marks one not answered).
std::vector<std::string> abx_sim_log_row(std::span<const std::uint8_t> command);

}  // namespace wb::io::abx
