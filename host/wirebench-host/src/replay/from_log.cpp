// Turning value-log entries into recorded items.

#include "wirebench/core/settings.hpp"
#include "wirebench/host/replay/replay.hpp"

#include <charconv>
#include <cmath>

namespace wb::host {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole text must be consumed: "12.5" stops at the dot and gives none. A value beyond 64 bits,
// such as 9223372036854775808, also gives none here and is then picked up as a double.
std::optional<std::int64_t> whole_integer(std::string_view text) {
    // A leading "+" is allowed, but only in front of a digit ("+-5" is no number).
    if (text.size() > 1 && text[0] == '+' && is_digit(text[1])) text.remove_prefix(1);
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return out;
}

std::optional<double> finite_number(std::string_view text) {
    // std::from_chars rejects a leading plus, so it is stripped first; "+.5" becomes 0.5.
    if (text.size() > 1 && text[0] == '+' && (is_digit(text[1]) || text[1] == '.')) text.remove_prefix(1);
    double out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    // from_chars accepts "nan" and "inf", but JSON has no such numbers, so they stay text.
    if (!std::isfinite(out)) return std::nullopt;
    return out;
}

}  // namespace

nlohmann::json replay_value_from_log_text(std::string_view text) {
    const std::string trimmed = trim_unicode_space(text);
    if (trimmed == "true" || trimmed == "True" || trimmed == "TRUE") return true;
    if (trimmed == "false" || trimmed == "False" || trimmed == "FALSE") return false;
    // Integers are tried before doubles so that "5" stays an integer, while "5.0" and "1e3" become
    // doubles.
    if (auto n = whole_integer(trimmed)) return *n;
    if (auto x = finite_number(trimmed)) return *x;
    return trimmed;
}

// Keeps the input order without sorting, so the caller must pass the oldest entry first.
std::vector<ReplayItem> replay_items_from_log(const std::vector<log::LogEntry>& oldest_first) {
    std::vector<ReplayItem> items;
    for (const auto& e : oldest_first) {
        if (e.entry_type != log::LogEntryType::IoRead && e.entry_type != log::LogEntryType::IoWrite) continue;
        if (!e.variable || !e.after_value || e.after_value->empty()) continue;
        ReplayItem item;
        item.t_ms = e.timestamp_ms;
        item.key = *e.variable;
        item.value = replay_value_from_log_text(*e.after_value);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace wb::host
