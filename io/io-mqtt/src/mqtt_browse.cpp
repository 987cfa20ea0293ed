/*
 * Turns a received MQTT topic and payload into values for the bound variables, and a written value
 * back into payload bytes. A publish passes through the topic index, which yields the positions of
 * the matching bindings, and is then decoded once per binding by format, path and type name; a
 * write needs only the format and the type name. Paths and the topic scan share one notation: the
 * scan escapes keys into JSON Pointers exactly as the path lookup unescapes them, so a pointer
 * found by a scan works as a binding path. The index is filled in its constructor and its methods
 * only read it; the one buffer kept between calls is per thread.
 */
#include "wirebench/io/mqtt/mqtt_browse.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/decoder.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/typed_value.hpp"
#include "wirebench/core/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace wb::io::mqtt {

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower_ascii(c);
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The first level of a filter: the text before the first "/", or all of it.
std::string_view first_level(std::string_view filter) { return filter.substr(0, filter.find('/')); }

// Decimal float with an optional sign, fraction and exponent, or the words for infinity and
// not-a-number; the whole text must be used.
std::optional<double> parse_float(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // The sign is taken off by hand because from_chars refuses a leading "+". It does accept "-",
    // so a second sign must be refused here, or "--5" would pass as 5.
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // from_chars leaves v untouched when the number is out of range, so the result is chosen here:
    // "1e999" becomes infinity and "1e-999" becomes 0.
    if (ec == std::errc::result_out_of_range) {
        // An exponent beyond the double range: the value's own infinity or zero.
        const bool tiny = s.find_first_of("eE") != std::string_view::npos &&
                          s.substr(s.find_first_of("eE") + 1).starts_with('-');
        v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

// An optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Checked before the conversion so that "3.7" or "12abc" fails here and the caller can go on
    // to try a float or keep the text.
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t mag = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (negative) {
        // The negative range reaches one further than the positive one: "-9223372036854775808" has
        // a magnitude of max + 1 and is accepted, while the same digits without the sign are
        // refused below.
        if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
        // Negated as unsigned, because negating the smallest 64-bit value as signed would
        // overflow; the cast then gives the right negative number.
        return static_cast<std::int64_t>(0 - mag);
    }
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

// JSON has no form for infinity or not-a-number, so such a reading becomes null.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

std::string lossy_trimmed(std::span<const std::uint8_t> payload) {
    return trim_unicode_space(to_valid_utf8(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
}

// RFC 6901 array index: decimal, no sign, no leading zeros.
std::optional<std::size_t> array_index(std::string_view token) {
    // "0" is an index but "01" is not. The digit check below also refuses "-", and an index too
    // large for size_t fails in from_chars, so each of these ends as "not found".
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return v;
}

// Decodes in a single left-to-right pass, which keeps an escaped tilde from being read twice:
// "~01" gives "~1", not "/". A "~" followed by anything else stays as it is.
std::string unescape_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
            out += '/';
            ++i;
        } else if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '0') {
            out += '~';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

// The reverse of unescape_token: the key "a/b" becomes "a~1b", so its slash is not taken for a
// level separator.
std::string escape_token(std::string_view token) {
    std::string out;
    out.reserve(token.size());
    for (char c : token) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// The value a JSON Pointer names, or nullptr.
const nlohmann::json* resolve_pointer(const nlohmann::json& doc, std::string_view pointer) {
    // Walks down one token at a time without copying. The returned pointer aims into doc, so it is
    // valid only while doc lives and is unchanged. An empty pointer names the whole document.
    const nlohmann::json* at = &doc;
    if (pointer.empty()) return at;
    std::size_t pos = 1;  // after the leading "/"
    while (true) {
        const std::size_t slash = pointer.find('/', pos);
        const std::string token = unescape_token(pointer.substr(pos, slash == std::string_view::npos ? pointer.npos : slash - pos));
        // The container decides how a token is read: "0" is a key in an object and a position in
        // an array. A scalar with tokens still left has nothing below it, so the lookup fails.
        if (at->is_object()) {
            auto it = at->find(token);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            auto idx = array_index(token);
            if (!idx || *idx >= at->size()) return nullptr;
            at = &(*at)[*idx];
        } else {
            return nullptr;
        }
        if (slash == std::string_view::npos) return at;
        pos = slash + 1;
    }
}

// Turns the dotted notation into a pointer: "items.0.name" becomes "/items/0/name". Slashes and
// tildes in a part are escaped, so "a/b.c" becomes "/a~1b/c". A key that itself contains a dot can
// be reached only with the slash notation.
std::string dotted_to_pointer(std::string_view path) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t dot = path.find('.', pos);
        out += '/';
        out += escape_token(path.substr(pos, dot == std::string_view::npos ? path.npos : dot - pos));
        if (dot == std::string_view::npos) return out;
        pos = dot + 1;
    }
}

// A leading "/" selects the pointer notation, which also guarantees resolve_pointer the slash it
// skips; any other path is taken as dotted. A path that leads nowhere gives null.
nlohmann::json value_at_path(const nlohmann::json& doc, std::string_view path) {
    if (path.empty()) return doc;
    const nlohmann::json* found =
        path.starts_with('/') ? resolve_pointer(doc, path) : resolve_pointer(doc, dotted_to_pointer(path));
    return found ? *found : nlohmann::json(nullptr);
}

// The JSON reading of a payload decoded under the Json format, when the payload is JSON.
nlohmann::json json_payload_value(const std::expected<nlohmann::json, json::ReadError>& doc,
                                  std::span<const std::uint8_t> payload, std::string_view path,
                                  std::string_view type_name) {
    // A payload that is not JSON, such as a bare ON, is still read as text under the type name,
    // but only without a path, since a path has nothing to walk in it. When the payload is JSON
    // the type name is not applied: 1 stays the number 1 even for a bool variable.
    if (!doc) return path.empty() ? text_to_value(lossy_trimmed(payload), type_name) : nlohmann::json(nullptr);
    return value_at_path(*doc, path);
}

// The type name picks the decoder. An unknown type, or a decoded value without a JSON form, gives
// null.
nlohmann::json binary_value(std::span<const std::uint8_t> payload, std::string_view type_name) {
    const Decoder* d = find_decoder_default(type_name);
    if (!d) return nullptr;
    auto v = typed_value_to_json(d->decode(payload));
    return v ? std::move(*v) : nlohmann::json(nullptr);
}

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

bool topic_matches(std::string_view filter, std::string_view topic) {
    // Without wildcards a filter matches exactly its own text.
    if (filter.find_first_of("+#") == std::string_view::npos) return filter == topic;
    // Topics that start with "$" are hidden from a wildcard in the first level: "#" does not match
    // "$SYS/uptime", but "$SYS/#" does.
    if (topic.starts_with('$')) {
        const auto first = first_level(filter);
        if (first == "+" || first == "#") return false;
    }
    std::size_t fpos = 0;
    std::size_t tpos = 0;
    bool topic_left = true;
    while (true) {
        const std::size_t fslash = filter.find('/', fpos);
        const std::string_view flevel = filter.substr(fpos, fslash == std::string_view::npos ? filter.npos : fslash - fpos);
        // Tested before the check for a used-up topic, because "#" also covers the parent level:
        // "a/#" matches "a" as well as "a/b/c".
        if (flevel == "#") return true;
        if (!topic_left) return false;
        const std::size_t tslash = topic.find('/', tpos);
        const std::string_view tlevel = topic.substr(tpos, tslash == std::string_view::npos ? topic.npos : tslash - tpos);
        if (flevel != "+" && flevel != tlevel) return false;
        topic_left = tslash != std::string_view::npos;
        // After the last topic level tslash is npos and this wraps to 0. That position is never
        // read, since topic_left is then false and the next round returns before using it.
        tpos = tslash + 1;
        // The filter is used up, so it matches only if the topic ended on the same level: "a/+"
        // matches "a/b" but not "a/b/c".
        if (fslash == std::string_view::npos) return !topic_left;
        fpos = fslash + 1;
    }
}

// A wildcard must fill its whole level, and "#" must also be the last one: "a/+/b" and "a/#" pass,
// "a+/b", "a#" and "a/#/b" do not. Empty levels, as in "a//b", are allowed.
bool is_valid_topic_filter(std::string_view filter) {
    if (filter.empty()) return false;
    std::size_t pos = 0;
    while (true) {
        const std::size_t slash = filter.find('/', pos);
        const bool last = slash == std::string_view::npos;
        const std::string_view level = filter.substr(pos, last ? filter.npos : slash - pos);
        if (contains(level, "#") && (level != "#" || !last)) return false;
        if (contains(level, "+") && level != "+") return false;
        if (last) return true;
        pos = slash + 1;
    }
}

// The type name is searched for parts of words, ignoring ASCII case, and the order of the tests
// matters: bool first, then the text types, then floats. The text is expected to be trimmed
// already, since a space at either end makes the number parsers fail.
nlohmann::json text_to_value(std::string_view text, std::string_view type_name) {
    const std::string t = lower_ascii(type_name);
    if (contains(t, "bool")) {
        const std::string word = lower_ascii(text);
        // These words are settled here; other text is left to text_truthy.
        if (word == "on" || word == "yes") return true;
        if (word == "off" || word == "no") return false;
        return text_truthy(text);
    }
    if (contains(t, "string") || contains(t, "utf") || contains(t, "hex") || contains(t, "text")) return std::string(text);
    // Float types skip the integer attempt so that "12" becomes 12.0 rather than the integer 12.
    if (contains(t, "single") || contains(t, "double") || contains(t, "float") || contains(t, "half")) {
        if (auto f = parse_float(text)) return finite_or_null(*f);
    }
    // Reached for every other type name, and for float types whose text is no float. "42" gives an
    // integer, "3.7" gives 3.7 even under an integer type, and an integer beyond 64 bits falls
    // through to a float.
    if (auto i = parse_i64(text)) return *i;
    if (auto f = parse_float(text)) return finite_or_null(*f);
    return std::string(text);
}

nlohmann::json decode_payload(PayloadFormat format, std::span<const std::uint8_t> payload, std::string_view path,
                              std::string_view type_name) {
    switch (format) {
        case PayloadFormat::Json: return json_payload_value(json::parse(payload), payload, path, type_name);
        // Text and Binary payloads have no inner structure, so the path is ignored for both.
        case PayloadFormat::Text: return text_to_value(lossy_trimmed(payload), type_name);
        case PayloadFormat::Binary: return binary_value(payload, type_name);
    }
    return nullptr;
}

std::optional<std::vector<std::uint8_t>> encode_payload(PayloadFormat format, const nlohmann::json& value,
                                                        std::string_view type_name) {
    nlohmann::json v = value;
    // For the two textual formats a bool variable is written as true or false, whatever form the
    // value came in; a value with no truth reading is refused. Binary leaves the conversion to the
    // type's decoder.
    if (format != PayloadFormat::Binary && contains(lower_ascii(type_name), "bool")) {
        auto truth = value_truthy(value);
        if (!truth) return std::nullopt;
        v = *truth;
    }
    if (format == PayloadFormat::Json) return text_bytes(json::dump(v));
    if (format == PayloadFormat::Text) {
        // Null becomes a payload of zero bytes, which is a success and differs from nullopt. Under
        // Json the same value is written as the word null.
        if (v.is_null()) return std::vector<std::uint8_t>{};
        // Written without quotes, unlike the Json format, where a string keeps its quotes and
        // escapes.
        if (v.is_string()) return text_bytes(v.get_ref<const std::string&>());
        return text_bytes(json::dump(v));
    }
    // Binary: the value fitted to what a decoder writes.
    if (v.is_null() || v.is_object()) return std::nullopt;
    auto typed = value_to_typed(v);
    if (!typed) return std::nullopt;
    // Unsigned values are handed on as reals, so encode is never given the UInt kind from here.
    if (typed->kind() == ValueKind::UInt) typed = TypedValue::real(static_cast<double>(typed->as_uint()));
    const Decoder* d = find_decoder_default(type_name);
    if (!d) return std::nullopt;
    auto bytes = d->encode(*typed);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Sorts each binding into one of the two lists by its position in bindings_. Going upwards keeps
// both lists ascending, which the merge in matching relies on. Bindings with an empty topic stay
// in bindings_, so positions remain valid, but are in neither list. Variables that share a topic
// share one entry.
TopicIndex::TopicIndex(std::vector<TopicBinding> bindings) : bindings_(std::move(bindings)) {
    for (std::size_t i = 0; i < bindings_.size(); ++i) {
        const std::string& t = bindings_[i].topic;
        if (t.empty()) continue;
        if (t.find_first_of("+#") == std::string::npos) {
            exact_[t].push_back(i);
        } else {
            wildcard_.push_back(i);
        }
    }
}

void TopicIndex::matching(std::string_view topic, std::vector<std::size_t>& out) const {
    // The caller's list is replaced, not extended, so it can be reused from call to call.
    out.clear();
    auto it = exact_.find(topic);
    if (wildcard_.empty()) {
        if (it != exact_.end()) out = it->second;
        return;
    }
    // Merge the exact hits with the matching wildcard filters, both ascending.
    static const std::vector<std::size_t> kNone;
    const std::vector<std::size_t>& exact = it == exact_.end() ? kNone : it->second;
    std::size_t e = 0;
    // With exact hits 0 and 3 and matching wildcards 1 and 5, the output is 0, 1, 3, 5. No
    // position can appear twice, because a binding is in only one of the lists.
    for (std::size_t w : wildcard_) {
        if (!topic_matches(bindings_[w].topic, topic)) continue;
        while (e < exact.size() && exact[e] < w) out.push_back(exact[e++]);
        out.push_back(w);
    }
    while (e < exact.size()) out.push_back(exact[e++]);
}

void values_for_publish(const TopicIndex& index, PayloadFormat format, std::string_view topic,
                        std::span<const std::uint8_t> payload, std::vector<std::pair<std::string, nlohmann::json>>& out) {
    // Kept per thread so that its memory is reused from message to message; matching clears it
    // first.
    thread_local std::vector<std::size_t> hits;
    index.matching(topic, hits);
    // Leaves before the parse, so a message no variable asks for costs only the topic lookup.
    if (hits.empty()) return;
    const auto& bindings = index.bindings();
    if (format != PayloadFormat::Json) {
        for (std::size_t i : hits) {
            out.emplace_back(bindings[i].name, decode_payload(format, payload, bindings[i].path, bindings[i].type_name));
        }
        return;
    }
    // A failed parse is kept rather than returned on: each binding then decides by its own path
    // between the text reading and null.
    const auto doc = json::parse(payload);
    for (std::size_t i : hits) {
        out.emplace_back(bindings[i].name, json_payload_value(doc, payload, bindings[i].path, bindings[i].type_name));
    }
}

// The narrowest fitting type wins: "1" is an int, not a bool, "3000000000" is a long, and an
// integer beyond 64 bits is a double. "yes" is a string here, although text_to_value reads it as
// true under a bool type. Infinity and not-a-number also stay strings.
std::string guess_type_name(std::string_view text) {
    const std::string word = lower_ascii(text);
    if (word == "true" || word == "false" || word == "on" || word == "off") return "bool";
    if (auto i = parse_i64(text)) {
        return *i >= std::numeric_limits<std::int32_t>::min() && *i <= std::numeric_limits<std::int32_t>::max() ? "int"
                                                                                                                  : "long";
    }
    if (auto f = parse_float(text); f && std::isfinite(*f)) return "double";
    return "string";
}

std::string json_type_name(const nlohmann::json& value) {
    if (value.is_boolean()) return "bool";
    // Must come before the signed test, which is true for unsigned numbers too. Read as signed,
    // 18446744073709551615 would turn into -1 and be taken for an int.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ? "int"
                                                                                                                  : "long";
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        return i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max() ? "int"
                                                                                                               : "long";
    }
    if (value.is_number_float()) return "double";
    // Null is reported as a string, and so are arrays and objects.
    return "string";
}

std::uint32_t type_bit_width(std::string_view type_name) {
    if (type_name == "bool") return 1;
    if (type_name == "int") return 32;
    if (type_name == "long" || type_name == "double") return 64;
    return 0;
}

std::string value_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json::dump(value);
}

// Calls itself for each child, extending the pointer: {"a":{"b":1},"c":[2]} with an empty path
// gives "/a/b" with 1 and "/c/0" with 2. An empty container above the depth limit adds nothing.
void flatten_json_leaves(const nlohmann::json& value, const std::string& path, std::uint32_t depth,
                         std::vector<std::pair<std::string, nlohmann::json>>& out) {
    constexpr std::size_t kMaxLeaves = 200;
    constexpr std::uint32_t kMaxDepth = 8;
    // The limit counts what is already in out, so entries from an earlier call with the same list
    // use it up too.
    if (out.size() >= kMaxLeaves) return;
    if (depth < kMaxDepth && value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) flatten_json_leaves(value[i], path + "/" + std::to_string(i), depth + 1, out);
        return;
    }
    if (depth < kMaxDepth && value.is_object()) {
        for (const auto& [k, v] : value.items()) flatten_json_leaves(v, path + "/" + escape_token(k), depth + 1, out);
        return;
    }
    // Reached by scalars, and by a container at the depth limit, which is kept whole as one leaf.
    out.emplace_back(path, value);
}

std::string payload_preview(std::string_view text) {
    // Works on code points so that a cut never splits a character, and reads no further than the
    // 41st: whether there is one decides between all forty and thirty-nine with "…".
    constexpr std::size_t kShown = 40;
    std::string out;
    std::size_t chars = 0;
    std::size_t before_last = 0;  // the length of the first 39 characters
    std::size_t i = 0;
    while (i < text.size()) {
        // Only a 41st character leads here. The 40th is cut off again to make room for the
        // ellipsis, so a text of exactly 40 characters is shown in full.
        if (chars == kShown) {
            out.resize(before_last);
            out += "\xE2\x80\xA6";
            return out;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
        std::size_t n = utf8_sequence_length(p, text.size() - i);
        // A byte that starts no valid sequence counts as one character, which also keeps the loop
        // moving forward.
        if (n == 0) n = 1;
        const unsigned char c0 = p[0];
        // The control characters U+0080 to U+009F take two bytes in UTF-8, C2 followed by 80 to
        // 9F, so the single-byte test would miss them.
        const bool c1_control = n == 2 && c0 == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F;
        // Taken before the 40th character is appended, so it marks the end of the 39th.
        if (chars == kShown - 1) before_last = out.size();
        if ((n == 1 && (c0 < 0x20 || c0 == 0x7F)) || c1_control) {
            out += ' ';
        } else {
            out.append(text.substr(i, n));
        }
        ++chars;
        i += n;
    }
    return out;
}

std::optional<std::string> trimmed_text(std::string_view text) {
    std::string t = trim_unicode_space(text);
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace wb::io::mqtt
