/*
 * Splits PEM text into labelled sections and decodes their base64 contents. The parser goes line
 * by line and is either outside a section, looking for a BEGIN line, or inside one, collecting
 * characters until the END line with the same label. The first error discards the sections found
 * so far.
 */
#include "pem.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>

namespace wb::tls::detail {

namespace {

constexpr std::size_t kMaxSectionChars = 10 * 1024 * 1024;

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_der(std::string_view text) {
    auto der = wb::base64_decode(text);
    if (der) return std::move(*der);
    if (der.error().bad_length) return std::unexpected(fmt::format("base64 decode error: invalid length {}", text.size()));
    // The offset counts within the joined body, from which line breaks and blanks are already
    // gone, so it is not a position in the file.
    return std::unexpected(fmt::format("base64 decode error: invalid symbol at offset {}", der.error().offset));
}

}  // namespace

std::expected<std::vector<PemSection>, std::string> parse_pem(std::string_view text) {
    static constexpr std::string_view kBegin = "-----BEGIN ";
    static constexpr std::string_view kEnd = "-----END ";
    static constexpr std::string_view kDashes = "-----";

    std::vector<PemSection> out;
    bool in_section = false;
    std::string label;
    std::string body;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = trim_ascii(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

        if (!in_section) {
            if (!line.starts_with(kBegin)) continue;
            if (!line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size())
                return std::unexpected(fmt::format("illegal section start: \"{}\"", line));
            // The length test above keeps this subtraction from wrapping. "-----BEGIN PRIVATE
            // KEY-----" has 27 characters; less 11 and 5, that leaves the 11 of "PRIVATE KEY".
            label = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
            body.clear();
            in_section = true;
            continue;
        }
        if (line.starts_with(kEnd)) {
            // An END line with another label does not close the section. It falls through into the
            // body, where its dashes later fail the base64 decoding, unless the missing END is
            // reported first.
            if (line == fmt::format("{}{}{}", kEnd, label, kDashes)) {
                auto der = base64_der(body);
                if (!der) return std::unexpected(der.error());
                out.push_back(PemSection{label, std::move(*der)});
                in_section = false;
                continue;
            }
        }
        for (char c : line) {
            if (c != ' ' && c != '\t') body += c;
        }
        if (body.size() > kMaxSectionChars) return std::unexpected(std::string("section is larger than 10 MB"));
    }
    if (in_section) return std::unexpected(fmt::format("section end \"-----END {}-----\" missing", label));
    return out;
}

}  // namespace wb::tls::detail
