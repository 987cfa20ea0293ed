#include "wirebench/host/uuid.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

#include <sys/random.h>

namespace wb::host {

namespace {

void fill_random(std::array<std::uint8_t, 16>& bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) return;
    // Only a kernel without getrandom gets here; random_device reads the same source.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
}

}  // namespace

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace wb::host
