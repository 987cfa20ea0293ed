#pragma once
// The service-host reader's list of change patterns, compiled once per process.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wb::log {

// The captures of one pattern: its named groups "item", "before" and "after", trimmed; none for
// a group the pattern lacks or that took no part in the match.
struct PatternMatch {
    std::optional<std::string> item;
    std::optional<std::string> before;
    std::optional<std::string> after;
    friend bool operator==(const PatternMatch&, const PatternMatch&) = default;
};

// The 36 patterns as written, in list order.
inline constexpr std::size_t kChangePatternCount = 36;
std::string_view change_pattern_source(std::size_t index);

// Rewrites "(?<name>" to the "(?P<name>" form that the regular-expression engine reads; other
// groups, lookbehind-like forms and escaped parentheses are left alone.
std::string rewrite_named_groups(std::string_view pattern);

// Matches pattern `index` (list position) anywhere in text, case-sensitively. None when it does
// not match or when that pattern did not compile.
std::optional<PatternMatch> match_change_pattern(std::size_t index, std::string_view text);

// Every compiled pattern in list order; the last one that matches decides. None when none matches.
std::optional<PatternMatch> match_change_patterns(std::string_view text);

}  // namespace wb::log
