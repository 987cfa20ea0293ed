/*
 * Holds the text rules for header values and subprotocols, as plain functions without I/O or
 * state. The client side compares what it asked for with the answer, and the server side picks
 * what to echo.
 */
#include "inner.hpp"

namespace wb::ws_detail {

namespace {

constexpr std::string_view kSubprotocolError = "WebSocket protocol error: SubProtocol error: ";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_header_value(std::string_view text) {
    // As unsigned char, bytes from 0x80 up pass; as signed ones they would be negative and fail
    // the test against 0x20.
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

std::optional<std::string> subprotocol_failure(const std::optional<std::string>& asked,
                                               const std::optional<std::string>& answered) {
    if (asked && !answered) return std::string(kSubprotocolError) + "Server sent no subprotocol";
    // Reading *answered is valid because the line above has returned for a missing answer. The
    // comparison is exact, case included.
    if (asked && *answered != *asked) return std::string(kSubprotocolError) + "Server sent an invalid subprotocol";
    if (!asked && answered) return std::string(kSubprotocolError) + "Server sent a subprotocol but none was requested";
    return std::nullopt;
}

std::optional<std::string> echo_subprotocol(std::string_view offered) {
    for (unsigned char c : offered) {
        if (!((c >= 0x21 && c <= 0x7e) || is_blank(static_cast<char>(c)))) return std::nullopt;
    }
    // For ", chat ,v2" the first piece is empty and skipped, and the second is trimmed to "chat"
    // and returned; "v2" is not looked at.
    while (!offered.empty()) {
        auto comma = offered.find(',');
        std::string_view piece = trim_blanks(offered.substr(0, comma));
        if (!piece.empty()) return is_header_value(piece) ? std::optional<std::string>(piece) : std::nullopt;
        if (comma == std::string_view::npos) break;
        offered.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

}  // namespace wb::ws_detail
