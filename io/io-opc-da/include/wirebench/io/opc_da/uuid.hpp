#pragma once
// Class and interface identifiers: the 128-bit GUID with its text and wire forms.

#include "wirebench/io/opc_da/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wb::io::opc_da {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    friend bool operator==(const Guid&, const Guid&) = default;
};

// Accepts what users type: blanks around, any number of braces around, dashes anywhere, digits
// of either case; the 32 digits must remain. Fails with Decode "invalid GUID: {input}".
OpcDaResult<Guid> parse_guid(std::string_view text);

// The 16-byte NDR/DCOM form: data1..data3 little-endian, then data4 in order.
std::array<std::uint8_t, 16> guid_to_bytes(const Guid& g);
// Reads the first 16 bytes; fewer fail with Decode "short GUID".
OpcDaResult<Guid> guid_from_bytes(std::span<const std::uint8_t> bytes);

// "{000001A0-0000-0000-C000-000000000046}"
std::string to_string(const Guid& g);

}  // namespace wb::io::opc_da
