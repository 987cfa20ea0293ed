/*
 * Pins down the text line protocol from bytes to typed values and back, mostly with tables of
 * input and expected result. Bytes go into a LineBuffer, come out as cleaned lines, are parsed
 * into a kind, type, direction, name and value, and the value text is then converted by type. The
 * opposite path turns a JSON value into text, checks that name and text can travel on one line,
 * and builds that line. The tests share no state, so each can run alone and in any order.
 */
#include "line_protocol.hpp"
#include "sim/ioserial_server.hpp"

#include "wirebench/core/json/read.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace wb::io::ioserial {
namespace {

using Kind = IoSerialLineKind;
using Dir = IoSerialDirection;
using T = IoSerialType;

IoSerialLine declare(T type, bool out, std::string name, std::string value) {
    return {Kind::Declare, type, out ? Dir::Out : Dir::In, std::move(name), std::move(value)};
}
// The type is fixed at String because a value line names no type; the variable's real type has to
// come from its earlier declaration.
IoSerialLine set(Dir dir, std::string name, std::string value) {
    return {Kind::Set, T::String, dir, std::move(name), std::move(value)};
}
// The remaining fields keep their defaults, so a LIST, end or unreadable line is expected to carry
// no leftover name or value.
IoSerialLine only(Kind k) {
    IoSerialLine l;
    l.kind = k;
    return l;
}

// The table fixes how tolerant each part is. Direction and type ignore case, but only the type is
// trimmed: " OUT" with a blank is not OUT and falls back to In. An unfamiliar type such as WORD
// becomes String. The first '=' splits name from value, so "a=b=c" gives name "a" and value "b=c".
// Names are trimmed and must not end up empty, while blanks in the value are kept and just the
// line ending is removed.
TEST(IoSerialLineTest, ParsesEveryKindOfLine) {
    const std::vector<std::pair<std::string, IoSerialLine>> cases = {
        {"LIST", only(Kind::List)},
        {"IO::END", only(Kind::End)},
        {"IO::END\r", only(Kind::End)},
        {"IO::END ", only(Kind::Unknown)},
        {"list", only(Kind::Unknown)},
        {"IO::OUT:INT:speed=42", declare(T::Int, true, "speed", "42")},
        // The prefix is case-sensitive: this is no declaration, only a value line of an odd name.
        {"io::out:int:speed=42", set(Dir::Unknown, "io::out:int:speed", "42")},
        {"IO::out:int:speed=42", declare(T::Int, true, "speed", "42")},
        {"IO:: OUT:INT:speed=42", declare(T::Int, false, "speed", "42")},
        {"IO::IN:real:t=1.5", declare(T::Float, false, "t", "1.5")},
        {"IO::IN:FLOAT:t=1.5", declare(T::Float, false, "t", "1.5")},
        {"IO::IN: bool :b=1", declare(T::Bool, false, "b", "1")},
        {"IO::IN:WORD:w=3", declare(T::String, false, "w", "3")},
        {"IO::IN:STRING:s= a b ", declare(T::String, false, "s", " a b ")},
        {"IO:::INT:x=1", declare(T::Int, false, "x", "1")},
        {"IO::OUT::speed=43", set(Dir::Out, "speed", "43")},
        {"IO::in::speed=43", set(Dir::In, "speed", "43")},
        {"speed=43", set(Dir::Unknown, "speed", "43")},
        {"  speed  = 43 ", set(Dir::Unknown, "speed", " 43 ")},
        {"speed", only(Kind::Unknown)},
        {"=5", only(Kind::Unknown)},
        {"", only(Kind::Unknown)},
        {"IO::OUT:INT: =1", only(Kind::Unknown)},
        {"IO::OUT:INT:a=b=c", declare(T::Int, true, "a", "b=c")},
        {"IO::OUT:INT:a:b=1", declare(T::Int, true, "a:b", "1")},
        {"IO::OUT:INT:x", only(Kind::Unknown)},
        {"IO::OUT", only(Kind::Unknown)},
        {"IO::OUT:INT", only(Kind::Unknown)},
        {"a=1\r\n", set(Dir::Unknown, "a", "1")},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ioserial_parse_line(text), want) << text;
}

// Drains the complete lines and leaves an unfinished tail in the buffer. An empty line is still a
// present optional, so it does not end the loop.
std::vector<std::string> take_all(LineBuffer& b) {
    std::vector<std::string> out;
    while (auto l = ioserial_take_line(b)) out.push_back(*l);
    return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A CR ends its line at once, without waiting to see whether LF follows. With "\r" and "\n" in
// separate reads the late LF therefore yields an extra empty line, while a CR LF inside one read
// counts as one terminator. Bytes that are not valid UTF-8 come out as U+FFFD (EF BF BD); the
// cut-off sequence E2 82 becomes a single one.
TEST(IoSerialLineTest, FramingCutsAtCrLfOrEitherAlone) {
    struct Case {
        std::vector<std::string> reads;  // one append each, lines taken after every read
        std::vector<std::string> lines;
        std::size_t left;
    };
    const std::vector<Case> cases = {
        {{"a=1\r", "\nb=2\n"}, {"a=1", "", "b=2"}, 0},
        {{"a=1\r\nb=2\rc=3\nd"}, {"a=1", "b=2", "c=3"}, 1},
        {{"a=", "1", "\r\n"}, {"a=1"}, 0},
        {{"\r\n\n"}, {"", ""}, 0},
        {{"x=\xC3\xA9\xFF!\n"}, {"x=\xC3\xA9\xEF\xBF\xBD!"}, 0},
        {{"x=\xE2\x82\n"}, {"x=\xEF\xBF\xBD"}, 0},
    };
    for (const auto& c : cases) {
        LineBuffer b;
        std::vector<std::string> got;
        for (const auto& r : c.reads) {
            auto in = bytes(r);
            b.append(in);
            // Lines must be taken between the reads: appending both halves of a split CR LF first
            // would hide the case the first row is about.
            for (auto& l : take_all(b)) got.push_back(std::move(l));
        }
        EXPECT_EQ(got, c.lines) << c.reads.front();
        // What remains is the unterminated tail, such as the one byte "d" after the last LF in the
        // second row.
        EXPECT_EQ(b.size(), c.left) << c.reads.front();
    }
}

// With a limit of 8 the 6 bytes "abcdef" may wait for their terminator, but 6 more make 12 and the
// partial line is thrown away. From then on bytes are discarded without being stored, so the size
// stays 0 until a terminator arrives.
TEST(IoSerialLineTest, AnEndlessLineIsDroppedUpToItsTerminator) {
    LineBuffer b(8);
    auto first = bytes("ok=1\nabcdef");
    b.append(first);
    EXPECT_EQ(take_all(b), std::vector<std::string>{"ok=1"});
    auto more = bytes("ghijkl");  // the partial line is now 12 bytes
    b.append(more);
    EXPECT_TRUE(b.dropping());
    EXPECT_EQ(b.size(), 0u);
    auto still = bytes("mnopqrstuvwxyz");
    b.append(still);
    EXPECT_EQ(b.size(), 0u);
    auto end = bytes("xyz\r\nv=2\n");
    b.append(end);
    EXPECT_FALSE(b.dropping());
    // The dropped line still shows up as one empty line, and the line behind it is read normally.
    EXPECT_EQ(take_all(b), (std::vector<std::string>{"", "v=2"}));
}

// Integers go through a decimal reading: "7.9" is cut toward zero to 7, and out-of-range text is
// clamped to the 64-bit limits. Infinity clamps for Int but gives null for Float, which also
// refuses "1e400". For Bool just "false" in any case, "0" and blank text are false here, so "off"
// and "no" are true.
TEST(IoSerialLineTest, TextToValueByType) {
    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::vector<std::tuple<T, std::string, nlohmann::json>> cases = {
        {T::Int, " 7 ", 7},
        {T::Int, "+7", 7},
        {T::Int, "-12", -12},
        {T::Int, "7.9", 7},
        {T::Int, "-7.9", -7},
        {T::Int, "1e3", 1000},
        {T::Int, "x", nullptr},
        {T::Int, "-", nullptr},
        {T::Int, "+-7", nullptr},
        {T::Int, "", nullptr},
        {T::Int, "99999999999999999999", kMax},
        {T::Int, "-99999999999999999999", kMin},
        {T::Int, "-9223372036854775808", kMin},
        {T::Int, "nan", 0},
        {T::Int, "inf", kMax},
        {T::Bool, "FALSE", false},
        {T::Bool, "False ", false},
        {T::Bool, "0", false},
        {T::Bool, "", false},
        {T::Bool, "  ", false},
        {T::Bool, "2", true},
        {T::Bool, "off", true},
        {T::Bool, "no", true},
        {T::Bool, "true", true},
        {T::Float, " 2.50 ", 2.5},
        {T::Float, "-1e3", -1000.0},
        {T::Float, "+.5", 0.5},
        {T::Float, "abc", nullptr},
        {T::Float, "inf", nullptr},
        {T::Float, "NaN", nullptr},
        {T::Float, "1e400", nullptr},
        {T::String, " a b ", " a b "},
        {T::String, "", ""},
    };
    for (const auto& [type, text, want] : cases) {
        const auto got = ioserial_text_to_value(type, text);
        EXPECT_EQ(got, want) << wire_name(type) << " '" << text << "'";
        // The JSON library treats 7 and 7.0 as equal, so the stored type needs its own check.
        EXPECT_EQ(got.type(), want.type()) << wire_name(type) << " '" << text << "'";
    }
}

// An expected text that starts with '!' stands for a refusal with that message. Floats are written
// without an exponent, and negative zero loses its sign. Bool strings are read more strictly than
// device text: "yes" and "maybe" become 0. Null is refused except for String, where it becomes
// empty text.
TEST(IoSerialLineTest, ValueToTextByType) {
    const std::vector<std::tuple<T, std::string, std::string>> cases = {
        // type, JSON value, text or error
        {T::Float, "2.0", "2"},
        {T::Float, "0.1", "0.1"},
        {T::Float, "2.5", "2.5"},
        {T::Float, "-0.0", "0"},
        {T::Float, "1e-7", "0.0000001"},
        {T::Float, "1e20", "100000000000000000000"},
        {T::Float, "7", "7"},
        {T::Float, "true", "1"},
        {T::Float, "\" 3.25 \"", "3.25"},
        {T::Float, "\"abc\"", "!cannot write \"abc\" as a number"},
        {T::Float, "null", "!cannot write null as a number"},
        {T::Int, "7.0", "7"},
        {T::Int, "-7.9", "-7"},
        {T::Int, "false", "0"},
        {T::Int, "\"42\"", "42"},
        {T::Int, "1e30", "9223372036854775807"},
        {T::Int, "18446744073709551615", "9223372036854775807"},
        {T::Int, "\"abc\"", "!cannot write \"abc\" as an integer"},
        {T::Int, "[1]", "!cannot write [1] as an integer"},
        {T::Bool, "true", "1"},
        {T::Bool, "false", "0"},
        {T::Bool, "2", "1"},
        {T::Bool, "0", "0"},
        {T::Bool, "\"maybe\"", "0"},
        {T::Bool, "\"yes\"", "0"},
        {T::Bool, "\"TRUE\"", "1"},
        {T::Bool, "null", "!cannot write null as a bool"},
        {T::Bool, "{}", "!cannot write {} as a bool"},
        {T::String, "\"hi there\"", "hi there"},
        {T::String, "null", ""},
        {T::String, "12", "12"},
        {T::String, "true", "true"},
        {T::String, "[1,\"a\"]", "[1,\"a\"]"},
    };
    for (const auto& [type, json, want] : cases) {
        const auto value = wb::json::parse(json).value();
        const auto got = ioserial_value_to_text(type, value);
        if (want.starts_with("!")) {
            // A fatal assertion is needed, since error() below may be read only when there is no
            // value.
            ASSERT_FALSE(got.has_value()) << json;
            EXPECT_EQ(to_string(got.error()), want.substr(1)) << json;
        } else {
            // The streamed error() is evaluated only if the assertion fails, so a good result is
            // never asked for its error.
            ASSERT_TRUE(got.has_value()) << json << ": " << to_string(got.error());
            EXPECT_EQ(*got, want) << wire_name(type) << " " << json;
        }
    }
}

TEST(IoSerialLineTest, DiscoveredTypesAndWireNames) {
    const std::vector<std::tuple<T, std::string_view, std::uint32_t, std::string_view>> cases = {
        {T::Bool, "Bool", 1, "BOOL"},
        {T::Int, "Int32 LittleEndian", 32, "INT"},
        {T::Float, "Double LittleEndian", 64, "FLOAT"},
        {T::String, "UTF-8", 0, "STRING"},
    };
    for (const auto& [type, name, bits, wire] : cases) {
        EXPECT_EQ(type_name_for(type).type_name, name);
        EXPECT_EQ(type_name_for(type).size_in_bits, bits);
        EXPECT_EQ(wire_name(type), wire);
    }
}

// Width and byte order are lost on the way: integer types share Int, and Half, Single, Double and
// fixed-point Q types share Float. Timestamps and raw bytes travel as text.
TEST(IoSerialLineTest, SimulatorTypesFromDataTypeNames) {
    const std::vector<std::pair<std::string, T>> cases = {
        {"Bool", T::Bool},
        {"UInt16 BigEndian", T::Int},
        {"Int32 LittleEndian", T::Int},
        {"Single LittleEndian", T::Float},
        {"Double BigEndian", T::Float},
        {"Q15.16 LittleEndian", T::Float},
        {"Half LittleEndian", T::Float},
        {"UNIX Timestamp LittleEndian", T::String},
        {"Bytes", T::String},
        {"UTF-8", T::String},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(sim_type_of(name), want) << name;
}

// An empty optional means the pair may be sent. A ':' in the name and '=' in the value are
// allowed, because the receiver splits at the first '='; an '=' in the name would move that split
// and address another variable.
TEST(IoSerialLineTest, NothingThatWouldCutOrRedirectALineIsSent) {
    EXPECT_EQ(ioserial_unsendable("speed", "42"), std::nullopt);
    EXPECT_EQ(ioserial_unsendable("a:b", "x=y"), std::nullopt);
    EXPECT_EQ(ioserial_unsendable("s", "a\r\nb=1"), "cannot write \"a\\r\\nb=1\" to 's': a value must not contain CR or LF");
    EXPECT_EQ(ioserial_unsendable("s", "a\nb"), "cannot write \"a\\nb\" to 's': a value must not contain CR or LF");
    EXPECT_EQ(ioserial_unsendable("a\nb", "1"), "cannot write to \"a\\nb\": a variable name must not contain CR, LF or '='");
    // A device may declare such a name, but "IO::x=1" would reach it as a device line.
    EXPECT_EQ(ioserial_unsendable("IO::x", "1"), "cannot write to \"IO::x\": a variable name must not begin with \"IO::\"");
    EXPECT_EQ(ioserial_parse_line("IO::x=1").kind, IoSerialLineKind::Unknown);
    EXPECT_EQ(ioserial_unsendable("a=b", "1"), "cannot write to \"a=b\": a variable name must not contain CR, LF or '='");
    EXPECT_EQ(ioserial_write_line("speed", "7"), "speed=7\r\n");
}

}  // namespace
}  // namespace wb::io::ioserial
