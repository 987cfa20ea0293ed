#pragma once
// Reading JSON text: a pull reader with exact messages and positions, and the parser that turns
// text into a free JSON value.
//
// The reader consumes the text in one pass. Record readers (record.hpp) pull keys and values
// from it directly, so a key given twice is seen by the record that owns it, and a failure is
// reported where the reading stopped. Messages from text end with " at line L column C": the
// line counts from 1, the column is the number of bytes read on that line.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace wb::json {

// A failed read. Readers of JSON text give it a position; readers of parsed values do not
// (line 0).
struct ReadError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // The message, followed by " at line L column C" when it has a position.
    std::string text() const;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

// Nested arrays and objects a text may hold; one more level fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

// The failure that readers throw while reading; the kit's entry points turn it into a ReadError.
// `at` is the byte offset whose position the message names, or kNoPosition until some reader
// places it.
class Failure : public std::exception {
public:
    static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

    explicit Failure(std::string message, std::size_t at = kNoPosition)
        : message(std::move(message)), at(at) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
    std::size_t at;
};

// Throws an unplaced failure; the record, list or map being read places it where it stops.
[[noreturn]] void fail(std::string message);

// A JSON number as the text wrote it: an integer without fraction and exponent that fits 64 bits
// stays an integer (U64 when not negative, I64 when negative); everything else is a double
// (also "-0" and integers beyond 64 bits).
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// The pull reader over one JSON text (UTF-8 bytes). Every method that fails throws Failure.
// Custom codecs use it like the built-in ones:
//
//   if (r.peek() != '{') r.invalid_type("struct Thing");
//   r.read_object([&] {
//       bool first = true;
//       std::string_view key;
//       while (r.next_key(first, key)) { ...; r.colon(); <read the value>; }
//   });
class TextReader {
public:
    explicit TextReader(std::string_view text) : text_(text) {}

    // The next byte after white space, without consuming it; -1 at the end of the text.
    int peek();
    // Consumes the byte that peek() returned.
    void eat() { ++pos_; }
    std::size_t offset() const { return pos_; }
    std::string_view text() const { return text_; }

    // Syntax failures at the last byte read, and at the next byte.
    [[noreturn]] void fail_here(std::string_view message) const;
    [[noreturn]] void fail_next(std::string_view message) const;
    // "invalid type: <found>, expected <expectation>" for the value that starts here; a string,
    // number or literal is consumed first, so the message names the byte after it.
    [[noreturn]] void invalid_type(std::string_view expectation);
    // Gives an unplaced failure the current position.
    void place(Failure& f) const {
        if (f.at == Failure::kNoPosition) f.at = pos_;
    }

    // One level of nesting more (before consuming '[' or '{'), and one less after it.
    void enter();
    void leave() { ++remaining_depth_; }

    // Object members: false at '}' (not consumed); otherwise the key (valid until the next
    // string is read). `first` starts true for each object.
    bool next_key(bool& first, std::string_view& key);
    void colon();
    // Array elements: false at ']' (not consumed).
    bool next_element(bool& first);
    // The end of a container whose members were all read: consumes '}' or ']', or fails
    // ("trailing characters", "trailing comma", ...).
    void end_object();
    void end_array();
    // The end of a container whose reading failed: consumes only what the reader would have
    // looked at, so that the failure's position matches.
    void abandon_object();
    void abandon_array();
    // The object or array that starts here ('{' or '[' not yet consumed): `inside` reads its
    // members, then the end is checked. A failure inside is placed and the container abandoned
    // as above, so that every codec reports the same positions.
    template <class Inside>
    void read_object(Inside&& inside) {
        read_container(inside, &TextReader::abandon_object, &TextReader::end_object);
    }
    template <class Inside>
    void read_array(Inside&& inside) {
        read_container(inside, &TextReader::abandon_array, &TextReader::end_array);
    }

    // Values. Each expects its own kind and otherwise fails with invalid_type(expectation).
    std::string_view string(std::string_view expectation);
    bool boolean();
    Number number(std::string_view expectation);
    // Consumes a null and answers true; answers false (consuming nothing) for any other value.
    bool take_null();
    // Any value, as a free JSON value (objects keep the last of repeated keys).
    nlohmann::json any();
    // A JSON object as a free JSON value; anything else fails with "expected a map".
    nlohmann::json any_object();
    // Skips one value of any kind (an unknown key's value); refuses what json::parse refuses.
    void skip();
    // After the top-level value: only white space may follow ("trailing characters").
    void finish();

    // The 1-based line and byte column of an offset of the text.
    std::pair<std::size_t, std::size_t> position_of(std::size_t offset) const;

private:
    std::string_view parse_string();  // after the opening quote
    void parse_escape();
    void parse_unicode_escape();
    std::uint16_t hex4();
    Number parse_number(bool positive);  // after the sign
    void ident(std::string_view rest);
    void unit(std::string_view expectation);
    template <class Inside>
    void read_container(Inside& inside, void (TextReader::*abandon)(), void (TextReader::*end)());

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = kMaxDepth + 1;
    std::string scratch_;
};

template <class Inside>
void TextReader::read_container(Inside& inside, void (TextReader::*abandon)(), void (TextReader::*end)()) {
    enter();
    eat();
    try {
        inside();
    } catch (Failure& f) {
        (this->*abandon)();
        leave();
        place(f);
        throw;
    }
    leave();
    (this->*end)();
}

// Parses one JSON text into a free JSON value: integers stay integers, objects hold their
// members ordered by key (the last of repeated keys wins).
std::expected<nlohmann::json, ReadError> parse(std::string_view text);
std::expected<nlohmann::json, ReadError> parse(std::span<const std::uint8_t> bytes);

}  // namespace wb::json
