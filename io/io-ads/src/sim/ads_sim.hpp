#pragma once
// The simulator's memory and its request handling as plain functions, shared by the serving
// task and the tests.

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/io/ads/server.hpp"
#include "wirebench/io/ads/system.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace wb::io::ads {

inline constexpr std::uint32_t kSimHandleBase = 0x80000000u;
inline constexpr std::uint32_t kSimFirstHandle = 0x1000;

// Symbol names order without regard to ASCII case: a controller finds "MAIN.Counter" under
// "main.counter", and so does a client here.
struct SymbolNameLess {
    bool operator()(std::string_view a, std::string_view b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return to_lower_ascii(x) < to_lower_ascii(y);
        });
    }
};
using SymbolHandles = std::map<std::string, std::uint32_t, SymbolNameLess>;

// What a handle request answers besides the handle when the client leaves room for it: the
// symbol's size in bytes and the controller's name of its type ("DINT", "LREAL", ...).
struct SymbolType {
    std::uint32_t size = 0;
    std::string name;
};

struct AdsSimMemory {
    std::mutex mutex;
    std::map<std::uint32_t, std::vector<std::uint8_t>> areas;
    SymbolHandles handles;  // normalised symbol name (as first written) -> handle
    std::map<std::uint32_t, SymbolType> symbol_types;  // handle -> its symbol's size and type
    std::uint32_t next_handle = kSimFirstHandle;
    std::uint64_t total = 0;  // bytes of all areas
};

// The variables placed: symbol names given handles, areas created with the largest need.
// Returns the placed variables (symbols at 0x80000000 + handle, offset 0) and the rows of those
// that could not be placed.
AdsParsedVariables ads_sim_place(AdsSimMemory& memory, const std::vector<VariableDef>& variables);

// Memory access (the caller holds the mutex). A read answers exactly `length` bytes, zeros
// where no area is; for clients (`by_handle`) 0xF005 maps to the handle's area, while the host
// addresses the placed groups directly. A write grows the area; false (nothing changed) when
// memory would pass its limit.
std::vector<std::uint8_t> ads_sim_read(const AdsSimMemory& memory, std::uint32_t group, std::uint32_t offset,
                                       std::uint32_t length, bool by_handle = true);
bool ads_sim_write(AdsSimMemory& memory, std::uint32_t group, std::uint32_t offset, std::span<const std::uint8_t> bytes,
                   bool by_handle = true);

// The controller's type name of a variable of `type_name` (ours, "Int32 LittleEndian") and
// `size_in_bits`: the elementary type when there is one, else an array of its bytes.
std::string ads_sim_type_name(std::string_view type_name, std::uint32_t size_in_bits);

// The response body to one request packet (header and data; at least 32 bytes); the caller
// holds the mutex.
std::vector<std::uint8_t> ads_sim_handle(AdsSimMemory& memory, std::span<const std::uint8_t> packet);

}  // namespace wb::io::ads
