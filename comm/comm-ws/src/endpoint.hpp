#pragma once
// The parts of a WebSocket endpoint URI that the client needs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wb::ws_detail {

struct WsTarget {
    std::string scheme;                // as written
    std::string host;                  // an IPv6 literal without its brackets
    std::optional<std::uint16_t> port; // none when the URI gives none
    std::string authority;             // the Host header: host and port as written, no user-info
    std::string target;                // path and query, at least "/"
};

// Fails with the description of what is wrong: text that is no URI, or a URI without a host.
std::expected<WsTarget, std::string> parse_endpoint(std::string_view endpoint);

}  // namespace wb::ws_detail
