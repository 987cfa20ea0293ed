/*
 * Wraps RE2 so that patterns from settings compile once and report matches as byte offsets.
 * Regex::compile first passes the pattern through rewrite_named_groups, then keeps the compiled
 * object behind a shared pointer together with the index of its "value" group. find_all and
 * find_first turn the pointers RE2 returns into offsets from the start of the searched text.
 */
#include "regex.hpp"

#include "wirebench/core/ascii.hpp"

#include <re2/re2.h>

namespace wb::io::capture {

namespace {

// The byte offset of the character after the one at `at` (text is valid UTF-8).
std::size_t next_char(std::string_view text, std::size_t at) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

}  // namespace

// A single pass that copies the pattern and tracks whether it is inside a character class.
// (?<value>[(?<]+) becomes (?P<value>[(?<]+): the opener is rewritten, the same characters in the
// class are not.
std::string rewrite_named_groups(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 8);
    bool in_class = false;
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        // Escapes are taken as a pair before the class checks, so "\]" does not close a class and
        // "\[" does not open one.
        if (c == '\\') {
            out.append(p.substr(i, 2));
            i += 2;
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '[') {
            in_class = true;
            out.push_back(c);
            ++i;
            // A ']' right after the opening (or after its '^') is a literal member.
            if (i < p.size() && p[i] == '^') out.push_back(p[i++]);
            if (i < p.size() && p[i] == ']') out.push_back(p[i++]);
            continue;
        }
        if (p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
            out += "(?P<";
            i += 3;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(re2::RE2::Options::EncodingUTF8);
    const std::string rewritten = rewrite_named_groups(pattern);
    auto re = std::make_shared<const re2::RE2>(rewritten, options);
    if (!re->ok()) return std::unexpected(re->error());
    Regex out;
    // NamedCapturingGroups is ordered by name; the first group is the lowest index.
    for (const auto& [name, index] : re->NamedCapturingGroups()) {
        // Names differing only in case are separate groups, so the index decides: in
        // (?<value>a)(?<VALUE>b) the map lists VALUE with 2 first, then value with 1 replaces it.
        if (iequals_ascii(name, "value") && (out.value_group_ < 0 || index < out.value_group_)) {
            out.value_group_ = index;
        }
    }
    out.re_ = std::move(re);
    return out;
}

int Regex::group_count() const { return re_->NumberOfCapturingGroups(); }

std::vector<TextSpan> Regex::find_all(std::string_view text) const {
    // An empty view may carry no address; the offsets below need one.
    if (text.data() == nullptr) text = std::string_view("", 0);
    std::vector<TextSpan> out;
    const re2::StringPiece whole(text.data(), text.size());
    std::size_t pos = 0;
    // Unset until a match is stored, so an empty match at offset 0 is still accepted the first
    // time.
    std::optional<std::size_t> last_end;
    while (pos <= text.size()) {
        re2::StringPiece m;
        if (!re_->Match(whole, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
        const auto begin = static_cast<std::size_t>(m.data() - text.data());
        const std::size_t end = begin + m.size();
        // An empty match touching the previous one moves the search on by a whole character, since
        // repeating it at the same place would never end. On "ba", a* gives [0,0), then skips to 1
        // and gives [1,2).
        if (begin == end && last_end && begin == *last_end) {
            if (begin >= text.size()) break;
            pos = next_char(text, begin);
            continue;
        }
        out.push_back(TextSpan{begin, end});
        last_end = end;
        pos = end;
    }
    return out;
}

std::optional<std::vector<std::optional<TextSpan>>> Regex::find_first(std::string_view text) const {
    if (text.data() == nullptr) text = std::string_view("", 0);
    const int groups = re_->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups));
    const re2::StringPiece whole(text.data(), text.size());
    if (!re_->Match(whole, 0, text.size(), re2::RE2::UNANCHORED, pieces.data(), groups)) return std::nullopt;
    std::vector<std::optional<TextSpan>> out;
    out.reserve(pieces.size());
    for (const auto& piece : pieces) {
        // A null address marks a group that took no part, whereas a group that matched empty text
        // has one. (a)|(b) on "b" gives [0,1), none, [0,1).
        if (piece.data() == nullptr) {
            out.emplace_back();
            continue;
        }
        const auto begin = static_cast<std::size_t>(piece.data() - text.data());
        out.emplace_back(TextSpan{begin, begin + piece.size()});
    }
    return out;
}

}  // namespace wb::io::capture
