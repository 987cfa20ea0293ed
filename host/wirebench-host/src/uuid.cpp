/*
 * Makes a random version 4 UUID as 36 lowercase characters, from 16 random bytes with the version
 * and variant bits overwritten.
 */
#include "wirebench/host/uuid.hpp"

#include "wirebench/core/random.hpp"

#include <array>
#include <cstdint>

namespace wb::host {

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace wb::host
