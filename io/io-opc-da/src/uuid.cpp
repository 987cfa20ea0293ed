/*
 * Converts GUIDs between user text, the Guid struct and the 16-byte wire form. Text puts the high
 * byte of the first three fields first and the wire form puts the low byte first, while the last
 * eight bytes keep their order in both, so the two byte forms cannot stand in for each other.
 */
#include "wirebench/io/opc_da/uuid.hpp"

#include "wirebench/core/guid.hpp"

#include <fmt/format.h>

namespace wb::io::opc_da {

OpcDaResult<Guid> parse_guid(std::string_view text) {
    const auto b = parse_guid_loose(text);
    if (!b) return std::unexpected(OpcDaError::decode(fmt::format("invalid GUID: {}", text)));
    // The text writes each field most significant digit first.
    Guid g;
    // The text 000001A0 arrives as 00 00 01 A0 and becomes 0x1A0.
    g.data1 = static_cast<std::uint32_t>((*b)[0]) << 24 | static_cast<std::uint32_t>((*b)[1]) << 16 |
              static_cast<std::uint32_t>((*b)[2]) << 8 | (*b)[3];
    g.data2 = static_cast<std::uint16_t>((*b)[4] << 8 | (*b)[5]);
    g.data3 = static_cast<std::uint16_t>((*b)[6] << 8 | (*b)[7]);
    for (std::size_t k = 0; k < 8; ++k) g.data4[k] = (*b)[8 + k];
    return g;
}

// A data1 of 0x8A885D04 is written as 04 5D 88 8A.
std::array<std::uint8_t, 16> guid_to_bytes(const Guid& g) {
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(g.data1 >> (8 * i));
    out[4] = static_cast<std::uint8_t>(g.data2);
    out[5] = static_cast<std::uint8_t>(g.data2 >> 8);
    out[6] = static_cast<std::uint8_t>(g.data3);
    out[7] = static_cast<std::uint8_t>(g.data3 >> 8);
    for (int i = 0; i < 8; ++i) out[8 + i] = g.data4[i];
    return out;
}

// Reads the first 16 bytes and ignores what follows.
OpcDaResult<Guid> guid_from_bytes(std::span<const std::uint8_t> b) {
    if (b.size() < 16) return std::unexpected(OpcDaError::decode("short GUID"));
    Guid g;
    g.data1 = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
              static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    g.data2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
    g.data3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
    for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
    return g;
}

std::string to_string(const Guid& g) {
    // In a fmt string a doubled brace prints one, so the third brace opens the first placeholder.
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1, g.data2,
                       g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                       g.data4[7]);
}

}  // namespace wb::io::opc_da
