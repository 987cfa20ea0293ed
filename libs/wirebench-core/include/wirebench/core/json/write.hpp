#pragma once
// Writing JSON text: compact or pretty (two spaces per level), records' keys in the order their
// writer gives, free JSON objects in ascending byte order of their keys.
//
// Numbers: integers in decimal; doubles in the shortest form that reads back to the same double,
// an integral one keeping ".0", plain for magnitudes from 1e-5 up to below 1e16 and otherwise with
// an exponent carrying its sign ("2e+16", "1.5e-7"); NaN and the infinities as null.
// Strings: the quotation mark, the reverse solidus, \b \f \n \r \t as two-character escapes,
// other bytes below 0x20 as \u00xx (lower-case hex); everything else as it is, in UTF-8. A byte
// that does not belong to valid UTF-8 is written as U+FFFD so the text always reads back.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wb::json {

enum class Style : std::uint8_t {
    Compact,  // no white space at all
    Pretty,   // one member or element per line, two spaces per level, ": " after keys
};

// Appends JSON text to a string. The caller pairs begin/end calls and gives every object member
// a key() before its value.
class TextWriter {
public:
    explicit TextWriter(std::string& out, Style style = Style::Compact)
        : out_(out), pretty_(style == Style::Pretty) {}

    void begin_object();
    void key(std::string_view key);
    void end_object();
    void begin_array();
    void end_array();

    void null_value();
    void bool_value(bool value);
    void u64_value(std::uint64_t value);
    void i64_value(std::int64_t value);
    void f64_value(double value);  // null when not finite
    void string_value(std::string_view value);
    // A free JSON value; objects in the order nlohmann keeps them (ascending key bytes).
    void json_value(const nlohmann::json& value);

private:
    void before_value();
    void next_member();        // the separator and indentation of an object member or array element
    void close(char bracket);  // ends the innermost container
    void newline_indent(std::size_t level);

    std::string& out_;
    bool pretty_;
    // One entry per open container: bit 0 array, bit 1 has members.
    std::vector<std::uint8_t> open_;
};

// A free JSON value as text.
std::string dump(const nlohmann::json& value, Style style = Style::Compact);

// Appends the text form of a finite double. With exponent_plus the exponent of the exponent form
// carries "+" when positive (the written form); without it the exponent is bare (the form messages
// use to name a value). Needs room for 32 bytes at out; returns the end.
char* format_double(char* out, double value, bool exponent_plus);

// Appends a JSON string literal (quotes and escapes) to out.
void append_string(std::string& out, std::string_view value);

}  // namespace wb::json
