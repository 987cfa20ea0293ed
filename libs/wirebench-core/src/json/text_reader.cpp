/*
 * Parses JSON text by recursive descent over one in-memory buffer, either into nlohmann::json
 * values or piece by piece for callers that know the shape they expect. Control rests on a single
 * cursor, pos_: peek() skips whitespace and shows the next byte, and the other methods choose a
 * branch from it and consume. Containers are walked in a fixed order: enter, eat the bracket, loop
 * on next_key or next_element, leave, then end_object or end_array. Errors travel as thrown
 * Failure objects carrying a byte offset, and the parse functions at the end turn them into a
 * ReadError.
 */
#include "wirebench/core/json/read.hpp"

#include "json/internal.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/core/json/messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace wb::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end the quick scan of a string: the quote, the escape and control characters.
constexpr bool ends_scan(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Returns -1 for a byte that is not a hex digit, so callers must test the sign before using the
// result.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Integers keep their signed or unsigned type in the JSON value; only F64 leaves the switch and is
// stored as a double.
nlohmann::json number_value(const Number& n) {
    switch (n.kind) {
    case Number::Kind::U64: return nlohmann::json(n.u);
    case Number::Kind::I64: return nlohmann::json(n.i);
    case Number::Kind::F64: break;
    }
    return nlohmann::json(n.f);
}

// The decimal magnitude of a number's text (the power of ten of its first non-zero digit),
// enough to tell a result too large for a double from one too small.
long long decimal_magnitude(std::string_view num) {
    std::size_t i = 0;
    if (i < num.size() && num[i] == '-') ++i;
    long long int_digits = 0, leading_fraction_zeros = 0;
    bool seen_nonzero = false;
    while (i < num.size() && is_digit(num[i])) {
        if (num[i] != '0') seen_nonzero = true;
        if (seen_nonzero) ++int_digits;
        ++i;
    }
    if (i < num.size() && num[i] == '.') {
        ++i;
        while (i < num.size() && is_digit(num[i])) {
            if (!seen_nonzero) {
                if (num[i] != '0') seen_nonzero = true;
                else ++leading_fraction_zeros;
            }
            ++i;
        }
    }
    long long exp = 0;
    if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
        while (i < num.size() && is_digit(num[i])) {
            // Growth stops once the exponent reaches a billion, so a very long run of exponent
            // digits cannot overflow; the remaining digits are still stepped over.
            if (exp < 1'000'000'000) exp = exp * 10 + (num[i] - '0');
            ++i;
        }
        if (neg) exp = -exp;
    }
    // A number whose digits are all zero has no magnitude. The lowest value makes it count as
    // small whatever its exponent says.
    if (!seen_nonzero) return std::numeric_limits<long long>::min();
    long long base = int_digits > 0 ? int_digits - 1 : -(leading_fraction_zeros + 1);
    return base + exp;
}

}  // namespace

std::string ReadError::text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Throws without an offset, unlike the reader's own failures, which pass one.
void fail(std::string message) { throw Failure(std::move(message)); }

// Moves pos_ past whitespace but leaves the returned byte unread. The cast to unsigned char keeps
// bytes from 0x80 up positive, so -1 can only mean the end of the text.
int TextReader::peek() {
    const std::size_t n = text_.size();
    while (pos_ < n) {
        char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

// For errors where the offending byte is already consumed: the offset counts the bytes read so
// far, including that one.
void TextReader::fail_here(std::string_view message) const { throw Failure(std::string(message), pos_); }

void TextReader::fail_next(std::string_view message) const {
    throw Failure(std::string(message), std::min(text_.size(), pos_ + 1));
}

std::pair<std::size_t, std::size_t> TextReader::position_of(std::size_t offset) const {
    std::size_t line = 1, column = 0;
    offset = std::min(offset, text_.size());
    for (std::size_t i = 0; i < offset; ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// Every path throws, which is why callers need no return after it. Scalars are read in full first,
// so a malformed one is reported as a syntax error rather than a type mismatch, and the offset
// lies after the scalar. Arrays and objects are not entered, so their offset lies before the
// bracket.
void TextReader::invalid_type(std::string_view expectation) {
    int c = peek();
    if (c < 0) fail_next(kEofValue);
    std::string what;
    switch (c) {
    case 'n': eat(); ident("ull"); what = "null"; break;
    case 't': eat(); ident("rue"); what = "boolean `true`"; break;
    case 'f': eat(); ident("alse"); what = "boolean `false`"; break;
    case '-': eat(); what = found(parse_number(false)); break;
    case '"': eat(); what = found_string(parse_string()); break;
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default:
        if (!is_digit(c)) fail_next(kExpectedValue);
        what = found(parse_number(true));
    }
    throw Failure(json::invalid_type(what, expectation), pos_);
}

// Must run before the opening bracket is eaten, because fail_next counts that bracket as the next
// byte. The decrement comes first, so with 1 remaining the next container is refused.
void TextReader::enter() {
    if (--remaining_depth_ == 0) fail_next(kRecursionLimit);
}

// Returns false with the closing brace still unread, for end_object to take. The caller starts
// with first set to true and must read the colon and the value between calls. The key may point
// into scratch_, so it has to be copied before another string is parsed.
bool TextReader::next_key(bool& first, std::string_view& key) {
    int c = peek();
    if (c == '}') return false;
    // A comma before the first member does not enter this branch; it falls through to the checks
    // below and is refused as a key that is not a string.
    if (c == ',' && !first) {
        eat();
        c = peek();
    } else if (c >= 0) {
        if (!first) fail_next(kExpectedObjectCommaOrEnd);
        first = false;
    } else {
        fail_next(kEofObject);
    }
    if (c == '"') {
        eat();
        key = parse_string();
        return true;
    }
    if (c == '}') fail_next(kTrailingComma);
    if (c < 0) fail_next(kEofValue);
    fail_next(kKeyMustBeString);
}

void TextReader::colon() {
    int c = peek();
    if (c == ':') {
        eat();
        return;
    }
    fail_next(c < 0 ? kEofObject : kExpectedColon);
}

// Only moves to the start of an element; the caller must consume it before calling again. For
// "[1,2]" it stops at 1, then eats the comma and stops at 2, then returns false with the closing
// bracket unread for end_array.
bool TextReader::next_element(bool& first) {
    int c = peek();
    if (c == ']') return false;
    if (c == ',' && !first) {
        eat();
        c = peek();
    } else if (c >= 0) {
        if (!first) fail_next(kExpectedListCommaOrEnd);
        first = false;
    } else {
        fail_next(kEofList);
    }
    if (c == ']') fail_next(kTrailingComma);
    if (c < 0) fail_next(kEofValue);
    return true;
}

// After next_key has returned false the brace is certain to be there. The error branches matter to
// a caller that stops reading members earlier.
void TextReader::end_object() {
    int c = peek();
    if (c == '}') {
        eat();
        return;
    }
    if (c == ',') fail_next(kTrailingComma);
    fail_next(c < 0 ? kEofObject : kTrailingCharacters);
}

void TextReader::end_array() {
    int c = peek();
    if (c == ']') {
        eat();
        return;
    }
    if (c == ',') {
        // The comma is eaten first so that the error is chosen by, and placed at, the byte that
        // follows it.
        eat();
        fail_next(peek() == ']' ? kTrailingComma : kTrailingCharacters);
    }
    fail_next(c < 0 ? kEofList : kTrailingCharacters);
}

// Moves the cursor just as end_object would, but raises no error when something other than the
// brace comes next.
void TextReader::abandon_object() {
    if (peek() == '}') eat();
}

// Counterpart of end_array without its errors: it takes the bracket, or a comma and the whitespace
// after it, and otherwise skips only whitespace.
void TextReader::abandon_array() {
    int c = peek();
    if (c == ']') {
        eat();
    } else if (c == ',') {
        eat();
        peek();
    }
}

// The view points into the input or into scratch_, so it must be used or copied before the next
// string is parsed.
std::string_view TextReader::string(std::string_view expectation) {
    int c = peek();
    if (c == '"') {
        eat();
        return parse_string();
    }
    invalid_type(expectation);
}

bool TextReader::boolean() {
    int c = peek();
    if (c == 't') {
        eat();
        ident("rue");
        return true;
    }
    if (c == 'f') {
        eat();
        ident("alse");
        return false;
    }
    invalid_type("a boolean");
}

Number TextReader::number(std::string_view expectation) {
    int c = peek();
    if (c == '-') {
        // The sign is consumed here, and parse_number(false) steps back one byte to include it in
        // the token.
        eat();
        return parse_number(false);
    }
    if (is_digit(c)) return parse_number(true);
    invalid_type(expectation);
}

// A leading 'n' commits to null: "nope" throws instead of returning false. False means that
// nothing but whitespace was consumed.
bool TextReader::take_null() {
    if (peek() != 'n') return false;
    eat();
    ident("ull");
    return true;
}

// Recurses once per nested array or object, with enter() bounding the depth. The end-of-text case
// needs no break because fail_next throws.
nlohmann::json TextReader::any() {
    int c = peek();
    switch (c) {
    case -1: fail_next(kEofValue);
    case 'n': eat(); ident("ull"); return nullptr;
    case 't': eat(); ident("rue"); return true;
    case 'f': eat(); ident("alse"); return false;
    case '-': eat(); return number_value(parse_number(false));
    // Copied at once, because the parsed view may lie in scratch_, which the next string clears.
    case '"': eat(); return nlohmann::json(std::string(parse_string()));
    case '[': {
        enter();
        eat();
        nlohmann::json out = nlohmann::json::array();
        auto& items = out.get_ref<nlohmann::json::array_t&>();
        bool first = true;
        while (next_element(first)) items.push_back(any());
        leave();
        end_array();
        return out;
    }
    case '{': return any_object();
    default:
        if (!is_digit(c)) fail_next(kExpectedValue);
        return number_value(parse_number(true));
    }
}

nlohmann::json TextReader::any_object() {
    int c = peek();
    // any() arrives here only on an opening brace; the check serves direct calls on other values.
    if (c != '{') invalid_type("a map");
    enter();
    eat();
    nlohmann::json out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    bool first = true;
    std::string_view key;
    while (next_key(first, key)) {
        // The key needs its own copy before any() runs, since a string inside the value would
        // reuse scratch_.
        std::string name(key);
        colon();
        nlohmann::json value = any();
        // On a duplicate key the last value wins: {"a":1,"a":2} yields 2.
        members.insert_or_assign(std::move(name), std::move(value));
    }
    leave();
    end_object();
    return out;
}

// Skipping keeps its own stack of open containers instead of recursing; the nesting limit holds
// for skipped values as for every other. Strings and numbers go through the parser's own readers,
// so a skipped value is refused exactly where and with the message that json::parse refuses it
// (invalid UTF-8, a lone surrogate escape, a number out of range).
void TextReader::skip() {
    // enclosing holds the bracket of the innermost open container and open those of the containers
    // around it. In "[[1],2]", reading 1 happens with one '[' in each.
    std::string open;
    char enclosing = 0;
    for (;;) {
        int c = peek();
        char frame = 0;
        switch (c) {
        case -1: fail_next(kEofValue);
        case 'n': eat(); ident("ull"); break;
        case 't': eat(); ident("rue"); break;
        case 'f': eat(); ident("alse"); break;
        case '-': eat(); parse_number(false); break;
        case '"': eat(); parse_string(); break;
        case '[':
        case '{':
            if (enclosing) open.push_back(enclosing);
            enclosing = 0;
            enter();
            eat();
            frame = static_cast<char>(c);
            break;
        default:
            if (!is_digit(c)) fail_next(kExpectedValue);
            parse_number(true);
        }

        // Stays false right after an opening bracket, where a closing bracket or a first item may
        // follow but no comma; it becomes true once a value is complete.
        bool accept_comma = false;
        if (frame) {
            accept_comma = false;
        } else if (enclosing) {
            frame = enclosing;
            enclosing = 0;
            accept_comma = true;
        } else if (!open.empty()) {
            frame = open.back();
            open.pop_back();
            accept_comma = true;
        } else {
            return;
        }

        for (;;) {
            int d = peek();
            if (d == ',' && accept_comma) {
                eat();
                break;
            }
            bool closes = (d == ']' && frame == '[') || (d == '}' && frame == '{');
            if (!closes) {
                if (d < 0) fail_next(frame == '[' ? kEofList : kEofObject);
                if (accept_comma) fail_next(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
                break;
            }
            // Closing a container completes a value in its parent, so the loop goes on with the
            // parent's bracket and again allows a comma. A run such as "]]" is handled here
            // without returning to the outer loop.
            eat();
            leave();
            if (open.empty()) return;
            frame = open.back();
            open.pop_back();
            accept_comma = true;
        }

        // Key and colon are consumed here, so the top of the outer loop finds a value next in
        // objects and arrays alike.
        if (frame == '{') {
            int k = peek();
            if (k != '"') fail_next(k < 0 ? kEofValue : kKeyMustBeString);
            eat();
            parse_string();
            int col = peek();
            if (col != ':') fail_next(col < 0 ? kEofObject : kExpectedColon);
            eat();
        }
        enclosing = frame;
    }
}

void TextReader::finish() {
    if (peek() >= 0) fail_next(kTrailingCharacters);
}

// The caller has already eaten the first letter. A wrong byte is consumed before the check fails,
// so "nulx" reports offset 4, while "nul" reports the end of the text at 3.
void TextReader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) fail_here(kEofValue);
        if (text_[pos_++] != expected) fail_here(kExpectedIdent);
    }
}

// Expects the opening quote to be consumed already. Without escapes the result is a view straight
// into the input; with one, the text is assembled in scratch_. The next call clears scratch_ and
// so invalidates the earlier result.
std::string_view TextReader::parse_string() {
    const std::size_t n = text_.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t start = pos_;
    bool copied = false;
    // Collects the bits of all unescaped bytes, so that pure ASCII strings can skip the UTF-8
    // check.
    unsigned char high = 0;
    scratch_.clear();
    for (;;) {
        while (pos_ < n && !ends_scan(p[pos_])) high |= p[pos_++];
        if (pos_ >= n) fail_here(kEofString);
        unsigned char c = p[pos_];
        if (c == '"') {
            std::string_view out;
            if (copied) {
                scratch_.append(text_.data() + start, pos_ - start);
                out = scratch_;
            } else {
                out = text_.substr(start, pos_ - start);
            }
            ++pos_;
            // The check covers the whole assembled string and runs after the closing quote is
            // consumed, so the error is placed there and not at the bad byte.
            if ((high & 0x80) && !is_valid_utf8(out)) fail_here(kInvalidUnicode);
            return out;
        }
        if (c == '\\') {
            // Saves the plain run before the escape. For ab\ncd, scratch_ receives "ab", then the
            // newline from parse_escape, and "cd" only when the closing quote is reached.
            scratch_.append(text_.data() + start, pos_ - start);
            copied = true;
            ++pos_;
            parse_escape();
            start = pos_;
            continue;
        }
        ++pos_;
        fail_here(kControlCharacter);
    }
}

void TextReader::parse_escape() {
    if (pos_ >= text_.size()) fail_here(kEofString);
    char c = text_[pos_++];
    switch (c) {
    case '"': scratch_.push_back('"'); break;
    case '\\': scratch_.push_back('\\'); break;
    case '/': scratch_.push_back('/'); break;
    case 'b': scratch_.push_back('\b'); break;
    case 'f': scratch_.push_back('\f'); break;
    case 'n': scratch_.push_back('\n'); break;
    case 'r': scratch_.push_back('\r'); break;
    case 't': scratch_.push_back('\t'); break;
    case 'u': parse_unicode_escape(); break;
    default: fail_here(kInvalidEscape);
    }
}

// All four bytes are consumed before a bad digit is reported, so the error lies after the fourth.
// If fewer than four remain, the cursor jumps to the end and the string counts as unfinished. For
// 00e9 the value runs 0, 0, 14, 233.
std::uint16_t TextReader::hex4() {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        fail_here(kEofString);
    }
    unsigned value = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(static_cast<unsigned char>(text_[pos_ + i]));
        if (h < 0) ok = false;
        value = value * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) fail_here(kInvalidEscape);
    return static_cast<std::uint16_t>(value);
}

void TextReader::parse_unicode_escape() {
    std::uint16_t n1 = hex4();
    // A trailing surrogate cannot come first, and units outside the surrogate range are complete
    // code points that need no second escape.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail_here(kLoneLeadingSurrogate);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(scratch_, n1);
        return;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
        if (pos_ >= text_.size()) fail_here(kEofString);
        if (text_[pos_++] != expected) fail_here(kUnexpectedEndOfHex);
    }
    std::uint16_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here(kLoneLeadingSurrogate);
    // Each half contributes 10 bits. For D83D and DE00 these are 0x3D and 0x200, which join to
    // 0xF600, and adding 0x10000 gives U+1F600.
    char32_t cp = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    append_utf8(scratch_, cp);
}

// With positive false, the minus sign must be the byte just before pos_. Integers are accumulated
// directly; fractions, exponents and integers beyond 64 bits are only scanned here and then
// converted from their text.
Number TextReader::parse_number(bool positive) {
    const std::size_t n = text_.size();
    const std::size_t start = positive ? pos_ : pos_ - 1;
    auto digit_at = [&](std::size_t i) { return i < n && is_digit(static_cast<unsigned char>(text_[i])); };

    if (pos_ >= n) fail_here(kEofValue);
    char c = text_[pos_++];
    std::uint64_t significand = 0;
    bool beyond_64_bits = false;
    if (c == '0') {
        // A zero may not be followed by another digit, so "01" is refused at the 1.
        if (digit_at(pos_)) fail_next(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        while (digit_at(pos_)) {
            auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests before multiplying, so the accumulation cannot wrap. At 1844674407370955161 a
            // next digit 5 still fits, giving the unsigned maximum, while 6 sets the flag. Later
            // digits are still consumed, because the token needs them.
            if (!beyond_64_bits && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                beyond_64_bits = true;
            if (!beyond_64_bits) significand = significand * 10 + d;
            ++pos_;
        }
    } else {
        fail_here(kInvalidNumber);
    }

    bool is_float = beyond_64_bits;
    if (pos_ < n && text_[pos_] == '.') {
        ++pos_;
        // At least one digit must follow the point: "1." at the end of the text is reported as
        // unfinished, "1.x" as an invalid number.
        if (!digit_at(pos_)) fail_next(pos_ < n ? kInvalidNumber : kEofValue);
        while (digit_at(pos_)) ++pos_;
        is_float = true;
    }
    if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= n) fail_here(kEofValue);
        if (!is_digit(static_cast<unsigned char>(text_[pos_++]))) fail_here(kInvalidNumber);
        while (digit_at(pos_)) ++pos_;
        is_float = true;
    }

    Number out;
    if (!is_float) {
        if (positive) {
            out.kind = Number::Kind::U64;
            out.u = significand;
        } else if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::I64;
            // Negates in unsigned arithmetic because a magnitude of 2^63 has no positive signed
            // counterpart; the conversion then yields the lowest 64-bit integer.
            out.i = static_cast<std::int64_t>(std::uint64_t{0} - significand);
        } else {
            // "-0" and negative integers below the signed range are doubles.
            out.kind = Number::Kind::F64;
            out.f = -static_cast<double>(significand);
        }
        return out;
    }

    std::string_view token = text_.substr(start, pos_ - start);
    double value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // from_chars gives the same error for overflow and underflow and leaves value unset, so the
    // magnitude decides: "1e400" gives 400 and is refused, "-1e-400" gives -400 and becomes
    // negative zero.
    if (ec == std::errc::result_out_of_range) {
        if (decimal_magnitude(token) > 0) fail_here(kNumberOutOfRange);
        value = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || end != token.data() + token.size()) {
        fail_here(kInvalidNumber);
    }
    out.kind = Number::Kind::F64;
    out.f = value;
    return out;
}

// Reads one value and then insists through finish() that only whitespace remains. Only Failure
// becomes an error result; other exceptions, such as a failed allocation, pass through to the
// caller.
std::expected<nlohmann::json, ReadError> parse(std::string_view text) {
    TextReader r(text);
    try {
        nlohmann::json value = r.any();
        r.finish();
        return value;
    } catch (const Failure& f) {
        return std::unexpected(detail::to_read_error(r, f));
    }
}

// Views the bytes as characters without copying them and applies the same rules as the text
// overload.
std::expected<nlohmann::json, ReadError> parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace wb::json
