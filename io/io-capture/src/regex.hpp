#pragma once
// Regular expressions from settings: Perl-style syntax without look-around and back-references,
// matched on Unicode characters in linear time. A named group may be written (?P<name>...) or
// (?<name>...). Compiled once and shared freely (matching is const and thread-safe).

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace wb::io::capture {

// A byte range [begin, end) of the searched text.
struct TextSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

class Regex {
public:
    // The compiled pattern, or the library's reason why it is not one.
    static std::expected<Regex, std::string> compile(std::string_view pattern);

    // Every non-overlapping match, left to right. An empty match that starts where the previous
    // match ended is skipped, so each position yields at most one match.
    std::vector<TextSpan> find_all(std::string_view text) const;

    // The leftmost match: element 0 is the whole match, element i capture group i (none when the
    // group took no part). None when nothing matches.
    std::optional<std::vector<std::optional<TextSpan>>> find_first(std::string_view text) const;

    int group_count() const;
    // The first group whose name is "value" in any ASCII case, or -1.
    int value_group() const { return value_group_; }

private:
    std::shared_ptr<const re2::RE2> re_;
    int value_group_ = -1;
};

// "(?<name>" rewritten to "(?P<name>" outside escapes and character classes, which the matcher
// understands; look-behind openers "(?<=" and "(?<!" are left alone (and refused at compile).
std::string rewrite_named_groups(std::string_view pattern);

// The number of characters (UTF-8 scalar values) in a valid UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace wb::io::capture
