/*
 * Reads typed values out of loosely typed settings, held either as a JSON object or as a flat text
 * map, and searches caller-supplied lists of I/O systems and comm factories. The JSON getters
 * share one lookup and report a missing key and a value of the wrong type alike as nullopt, which
 * the fallback variants replace with a default. The text-map getters build on each other: plain
 * lookup, then trimmed, then required with an error text. No state is kept between calls.
 */
#include "wirebench/core/settings.hpp"

#include "wirebench/core/comm.hpp"
#include "wirebench/core/io.hpp"

#include <fmt/format.h>

#include <limits>

namespace wb {

std::string_view field_kind_name(const FieldType& t) {
    // The variant index picks the name, so the order here must match the order of alternatives in
    // FieldType.
    static constexpr std::string_view kNames[] = {"string", "integer", "dropdown", "bool"};
    return kNames[t.index()];
}

FieldDescriptor timeout_field() {
    return FieldDescriptor("timeoutMs", "Reply timeout (ms, 0 = off)", FieldInteger{0, 600000});
}

namespace {

// The result points into obj, so it is good only while obj lives and is not changed. Null, arrays
// and other non-objects simply have no members, which spares the getters a check of their own.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> setting_str(const nlohmann::json& obj, std::string_view key) {
    auto* v = member(obj, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

CommResult<std::string> setting_required_str(const nlohmann::json& obj, std::string_view key) {
    if (auto s = setting_str(obj, key)) return std::move(*s);
    return fail(CommError::invalid_setting(fmt::format("'{}' is required", key)));
}

std::optional<std::int64_t> setting_int(const nlohmann::json& obj, std::string_view key) {
    auto* v = member(obj, key);
    if (!v) return std::nullopt;
    // is_number_integer is also true for unsigned numbers, so this test has to come first. Without
    // the limit, 9223372036854775808 would turn negative in the cast; it gives nullopt instead.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::int64_t setting_int_or(const nlohmann::json& obj, std::string_view key, std::int64_t fallback) {
    return setting_int(obj, key).value_or(fallback);
}

std::string setting_str_or(const nlohmann::json& obj, std::string_view key, std::string_view fallback) {
    if (auto s = setting_str(obj, key)) return std::move(*s);
    return std::string(fallback);
}

std::optional<bool> setting_bool(const nlohmann::json& obj, std::string_view key) {
    auto* v = member(obj, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

bool setting_bool_or(const nlohmann::json& obj, std::string_view key, bool fallback) {
    return setting_bool(obj, key).value_or(fallback);
}

std::optional<std::string> json_get_str(const TextMap& map, std::string_view key) {
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

namespace {

// Length of the Unicode White_Space character at the start of s, 0 if there is none.
std::size_t space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085 and U+00A0, the two-byte spaces. The size test must stay ahead of b(1), which reads
    // without a bounds check.
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;  // U+2000..200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the White_Space character that ends s, 0 if there is none.
std::size_t space_suffix(std::string_view s) {
    // The whole tail has to be one space character. For text ending in E3 80 80, the tails 80 and
    // 80 80 do not match, and the three-byte tail does.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        auto tail = s.substr(s.size() - n);
        if (space_prefix(tail) == n) return n;
    }
    return 0;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    while (auto n = space_prefix(text)) text.remove_prefix(n);
    while (auto n = space_suffix(text)) text.remove_suffix(n);
    return std::string(text);
}

// A value made only of white space counts as missing, so json_require_str rejects it too.
std::optional<std::string> json_get_trimmed(const TextMap& map, std::string_view key) {
    auto s = json_get_str(map, key);
    if (!s) return std::nullopt;
    auto t = trim_unicode_space(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

std::expected<std::string, std::string> json_require_str(const TextMap& map, std::string_view key) {
    if (auto t = json_get_trimmed(map, key)) return std::move(*t);
    return std::unexpected(fmt::format("missing {}", key));
}

// The default applies when timeoutMs is absent or not an integer. A stored 0 or negative number is
// kept and means no timeout, whatever the default is.
std::optional<Duration> reply_timeout_setting(const nlohmann::json& settings, std::int64_t default_ms) {
    std::int64_t v = setting_int_or(settings, "timeoutMs", default_ms);
    if (v <= 0) return std::nullopt;
    // Split into whole seconds and a rest: 1500 gives 1 s plus 500'000'000 ns.
    return std::chrono::seconds(v / 1000) + std::chrono::nanoseconds((v % 1000) * 1'000'000);
}

// Takes the count as nanoseconds and rounds down: 1'999'999 ns gives 1. Zero and negative
// durations give 0.
std::uint64_t duration_ms(Duration d) {
    auto ns = d.count();
    if (ns <= 0) return 0;
    auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
    auto rest = static_cast<std::uint64_t>(ns % 1'000'000'000);
    return secs * 1000 + rest / 1'000'000;
}

bool is_server_mode(CommType comm_type, const nlohmann::json& connection) {
    switch (comm_type) {
    case CommType::TcpServer:
    case CommType::WsServer: return true;
    case CommType::Serial:
    // Serial types are servers only when the settings hold a JSON true; the string "true" or the
    // number 1 reads as false.
    case CommType::WebSerial: return setting_bool(connection, "serverMode").value_or(false);
    default: return false;
    }
}

const IoSystem* find_io_system(std::span<const IoSystem* const> systems, std::string_view name) {
    for (auto* s : systems)
        if (s->io_type() == name) return s;
    return nullptr;
}

// The first match wins. Entries are dereferenced unchecked, so the list must not contain null
// pointers.
const CommFactory* find_comm_factory(std::span<const CommFactory* const> factories, CommType type) {
    for (auto* f : factories)
        if (f->comm_type() == type) return f;
    return nullptr;
}

bool has_comm_type(std::span<const CommFactory* const> factories, CommType type) {
    return find_comm_factory(factories, type) != nullptr;
}

}  // namespace wb
