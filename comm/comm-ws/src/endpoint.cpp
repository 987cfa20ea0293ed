/*
 * Splits an endpoint URI into what the client connects to and what it puts into the opening
 * request. Percent escapes stay encoded, and user-info and fragment are left out. The scheme is
 * not judged and no default port is filled in; the connect paths do both.
 */
#include "endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace wb::ws_detail {

namespace urls = boost::urls;

namespace {

constexpr std::string_view kNoHost = "URL error: No host name in the URL";

}  // namespace

std::expected<WsTarget, std::string> parse_endpoint(std::string_view endpoint) {
    auto parsed = urls::parse_uri(endpoint);
    if (!parsed) {
        // A relative reference such as "/mqtt" is a URI without a host; anything else is no URI.
        if (urls::parse_relative_ref(endpoint)) return std::unexpected(std::string(kNoHost));
        return std::unexpected("HTTP format error: invalid URI: " + parsed.error().message());
    }
    const urls::url_view& u = *parsed;
    if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(std::string(kNoHost));

    WsTarget out;
    out.scheme = std::string(u.scheme());
    std::string_view host = u.encoded_host();
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    out.host = std::string(host);
    if (u.has_port() && !u.port().empty()) {
        unsigned long value = 0;
        for (char c : u.port()) {
            value = value * 10 + static_cast<unsigned long>(c - '0');
            // Checked after each digit, so a long port cannot overflow: "70000" fails at its last
            // digit, 65535 passes.
            if (value > 65535) return std::unexpected(std::string("URL error: invalid port number"));
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    out.authority = std::string(u.encoded_host());
    if (out.port) out.authority += ":" + std::string(u.port());
    std::string_view path = u.encoded_path();
    out.target = path.empty() ? "/" : std::string(path);
    if (u.has_query()) {
        out.target += '?';
        out.target += std::string_view(u.encoded_query());
    }
    return out;
}

}  // namespace wb::ws_detail
