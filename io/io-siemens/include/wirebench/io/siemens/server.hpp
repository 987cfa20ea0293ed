#pragma once
// The S7 PLC simulator: one memory shared by ISO-on-TCP clients (serve), H1 peers
// (serve_datagram) and the connection's own variables (read_values, write_value).
//
// The memory is kept per (DB number, area) in 4 KiB pages created by writes, at most 64 MiB in
// all; a write that would need more is refused with return code 0x05. Timer and Counter are kept
// by 2-byte element. Every item of a multi-item Read Var gets its own data item, and Write Var
// reports each item's own result. A request whose reply would not fit in the client's negotiated
// PDU is answered with a header error (class 0x85, code 0x00).

#include "wirebench/core/io.hpp"
#include "wirebench/io/siemens/codec.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace wb::io::siemens {

class S7SimMemory {
public:
    static constexpr std::size_t kPageSize = 4096;
    static constexpr std::size_t kMaxBytes = 64u * 1024 * 1024;

    // Absent bytes read as 0; completes at once.
    std::vector<std::uint8_t> read(std::uint16_t db, std::uint8_t area, std::uint64_t offset, std::uint64_t length) const;
    // False (nothing stored) when the pages it needs would pass the cap.
    bool write(std::uint16_t db, std::uint8_t area, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // One bit; false as for write.
    bool write_bit(std::uint16_t db, std::uint8_t area, std::uint64_t bit_address, bool value);
    std::size_t pages() const;

private:
    using Page = std::vector<std::uint8_t>;
    using Key = std::pair<std::uint16_t, std::uint8_t>;
    bool reserve(const Key& key, std::uint64_t first_page, std::uint64_t last_page);
    mutable std::mutex mutex_;
    std::map<Key, std::map<std::uint64_t, Page>> areas_;
    std::size_t pages_ = 0;
};

// The reply to one request PDU, or none. `pdu_size` is the client's negotiated PDU (480 until its
// Setup Communication, which sets it).
std::optional<S7Pdu> s7_sim_respond(const S7Pdu& request, S7SimMemory& memory, CpuType cpu, std::uint16_t& pdu_size);

SessionResult<DeviceServerPtr> s7_create_server(const IoConfig& config, RequestLogPtr log);

}  // namespace wb::io::siemens
