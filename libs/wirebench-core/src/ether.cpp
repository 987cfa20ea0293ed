/*
 * Converts MAC addresses between text and six bytes, and builds length-framed Ethernet frames from
 * them. Parsing splits the text first and checks the piece count before it converts a piece, so a
 * wrong count is reported ahead of a bad digit.
 */
#include "wirebench/core/ether.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb {

namespace {

// One piece of a MAC text: an optional "+", then hex digits whose value is at most 255.
std::optional<std::uint8_t> parse_mac_byte(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
        unsigned d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        value = value * 16 + d;
        // Checking after every digit keeps value small however long the piece is: "00ff" passes as
        // 255, while "100" stops at 256.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace

CommResult<MacAddress> parse_mac(std::string_view text) {
    std::string norm(text);
    // One separator is left to split on, so dashes, colons or a mix are accepted; error texts show
    // the colon form.
    std::replace(norm.begin(), norm.end(), '-', ':');
    std::vector<std::string_view> pieces;
    std::string_view rest = norm;
    for (;;) {
        auto pos = rest.find(':');
        // Empty pieces are kept and count: "1::2" gives three, and an empty one among six fails in
        // parse_mac_byte.
        pieces.push_back(rest.substr(0, pos));
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + 1);
    }
    if (pieces.size() != 6) return fail(CommError::invalid_setting(fmt::format("invalid MAC address: '{}'", norm)));
    MacAddress mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        auto b = parse_mac_byte(pieces[i]);
        if (!b) return fail(CommError::invalid_setting(fmt::format("invalid MAC byte '{}' in '{}'", pieces[i], norm)));
        mac[i] = *b;
    }
    return mac;
}

std::string format_mac(const MacAddress& m) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

std::vector<std::uint8_t> ether_frame(const MacAddress& dst, const MacAddress& src,
                                      std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(14 + payload.size());
    frame.insert(frame.end(), dst.begin(), dst.end());
    frame.insert(frame.end(), src.begin(), src.end());
    // The two bytes after the addresses hold the payload length, high byte first: 300 bytes give
    // 0x01 0x2C.
    auto len = static_cast<std::uint16_t>(payload.size());
    frame.push_back(static_cast<std::uint8_t>(len >> 8));
    frame.push_back(static_cast<std::uint8_t>(len));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

}  // namespace wb
