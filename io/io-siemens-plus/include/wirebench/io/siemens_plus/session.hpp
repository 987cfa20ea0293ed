#pragma once
// The S7 Plus session: set-up over an open link, batched reads and writes, and the pure request
// builders and reply readers they use (shared with the tests' fake PLC and the benchmark).

#include "wirebench/core/io.hpp"
#include "wirebench/io/siemens_plus/s7p.hpp"
#include "wirebench/io/siemens_plus/transport.hpp"

#include <expected>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace wb::io::siemens_plus {

inline constexpr std::uint16_t kFunctionCreateObject = 0x04CA;
inline constexpr std::uint16_t kFunctionSetMultiVariables = 0x0542;
inline constexpr std::uint16_t kFunctionGetMultiVariables = 0x054C;
inline constexpr std::uint32_t kServerSessionVersion = 306;

// The state of one PLC session, fixed once set-up ends except for the counters and maps.
struct PlusConnection {
    PlusTransportPtr link;
    std::unordered_map<ItemAddress, std::string, ItemAddressHash> undecodable;
    std::uint32_t read_limit = 20;
    std::uint32_t write_limit = 20;
    std::uint32_t read_integrity = 0;
    std::uint32_t write_integrity = 0;
    std::uint32_t session_id = 0;
    std::uint16_t sequence = 2;

    // Advances the sequence number (0 is never sent) and returns it.
    std::uint16_t next_sequence();
};

// A value, or the text that stands for it.
using ReadResult = std::variant<PValue, std::string>;

// Access string "8A0E0001.A": hex area, then hex LIDs. The unaddressable text on failure.
std::expected<ItemAddress, std::string> plus_parse_access_string(const std::string& text);

// Request bodies.
Bytes s7plus_read_request(std::uint16_t sequence, std::uint32_t session_id, std::uint32_t integrity,
                          const std::vector<const ItemAddress*>& items);
struct PlusWriteItem {
    ItemAddress address;
    PValue value;
    std::string name;
};
Bytes s7plus_write_request(std::uint16_t sequence, std::uint32_t session_id, std::uint32_t integrity,
                           std::span<const PlusWriteItem> items);

// Reads one read reply into `results` at `positions` (the batch, in order). An undecodable value
// stops the reply and is entered in `undecodable` under its address; any other failure is
// returned.
PlusResult<void> s7plus_apply_read_reply(std::span<const std::uint8_t> reply, std::span<const std::size_t> positions,
                                         const std::vector<ItemAddress>& addresses, std::vector<ReadResult>& results,
                                         std::unordered_map<ItemAddress, std::string, ItemAddressHash>& undecodable);

// The value a JSON value asks to write to a variable of `type`; a refusal is Protocol.
PlusResult<ScalarValue> s7plus_write_scalar(const nlohmann::json& value, std::uint8_t type);

// Set-up after the link: CreateObject, the session-version write, the limits read.
Task<PlusResult<PlusConnection>> s7plus_setup(PlusTransportPtr link);

// One result per address, in order, or a failure of the whole read.
Task<PlusResult<std::vector<ReadResult>>> s7plus_read(PlusConnection& conn, const std::vector<ItemAddress>& addresses);

// Link, set-up and variable tables; a failure is SessionError::Message with the PlusError text.
Task<SessionResult<IoSessionPtr>> s7plus_connect(CommPtr comm, IoConfig config);
// The same over a link that is already open (tests, benchmark).
Task<SessionResult<IoSessionPtr>> s7plus_connect_over(PlusTransportPtr link, const IoConfig& config);

}  // namespace wb::io::siemens_plus
