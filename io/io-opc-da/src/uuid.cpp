#include "wirebench/io/opc_da/uuid.hpp"

#include <fmt/format.h>

namespace wb::io::opc_da {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

OpcDaResult<Guid> parse_guid(std::string_view text) {
    auto fail = [&] { return std::unexpected(OpcDaError::decode(fmt::format("invalid GUID: {}", text))); };
    std::string_view s = text;
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    while (!s.empty() && s.front() == '{') s.remove_prefix(1);
    while (!s.empty() && s.back() == '}') s.remove_suffix(1);
    std::string digits;
    for (char c : s) {
        if (c == '-') continue;
        if (hex_value(c) < 0 || digits.size() == 32) return fail();
        digits += c;
    }
    if (digits.size() != 32) return fail();
    auto field = [&](std::size_t from, std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = from; i < from + n; ++i) v = (v << 4) | static_cast<std::uint64_t>(hex_value(digits[i]));
        return v;
    };
    Guid g;
    g.data1 = static_cast<std::uint32_t>(field(0, 8));
    g.data2 = static_cast<std::uint16_t>(field(8, 4));
    g.data3 = static_cast<std::uint16_t>(field(12, 4));
    for (std::size_t k = 0; k < 8; ++k) g.data4[k] = static_cast<std::uint8_t>(field(16 + 2 * k, 2));
    return g;
}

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
    return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1, g.data2,
                       g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                       g.data4[7]);
}

}  // namespace wb::io::opc_da
