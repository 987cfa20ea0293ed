#include "pem.hpp"

#include <fmt/format.h>

namespace wb::tls::detail {

namespace {

constexpr std::size_t kMaxSectionChars = 10 * 1024 * 1024;

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("base64 decode error: invalid length {}", text.size()));
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4] = {0, 0, 0, 0};
        int pad = 0;
        if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = base64_value(text[i + k]);
            if (v[k] < 0) return std::unexpected(fmt::format("base64 decode error: invalid symbol at offset {}", i + k));
        }
        std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                          (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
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
            label = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
            body.clear();
            in_section = true;
            continue;
        }
        if (line.starts_with(kEnd)) {
            if (line == fmt::format("{}{}{}", kEnd, label, kDashes)) {
                auto der = base64_decode(body);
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
