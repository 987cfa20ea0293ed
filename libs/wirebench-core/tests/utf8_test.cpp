/*
 * Runs a table of byte sequences through the UTF-8 validity check and the lossy repair, and tests
 * the encoder for single code points. Valid text must pass through the repair unchanged, and
 * repaired text must itself be valid.
 */
#include "wirebench/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Utf8Case {
    // Also becomes part of the generated test's name, so it must be unique and use only letters,
    // digits and underscores.
    std::string_view name;
    std::string_view bytes;
    bool valid;
    std::string_view repaired;  // what the lossy reader makes of the bytes
};

// EF BF BD is the replacement character U+FFFD. In a surrogate, ED cannot be followed by A0, so no
// valid start exists and the three bytes are replaced one by one. Literals are split before
// letters such as b, which a hex escape would otherwise swallow as another digit.
const Utf8Case kCases[] = {
    {"empty", "", true, ""},
    {"ascii", "a\tb", true, "a\tb"},
    {"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"lone_continuation", "a\x80" "b", false, "a\xEF\xBF\xBD" "b"},
    {"overlong_two_bytes", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong_three_bytes", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"above_10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    // A cut sequence is one replacement for its whole valid start, then the text goes on.
    {"cut_four_bytes", "\xF0\x9F\x98" "x", false, "\xEF\xBF\xBDx"},
    {"cut_at_end", "ok\xE2\x82", false, "ok\xEF\xBF\xBD"},
    {"invalid_lead", "\xFF" "a", false, "\xEF\xBF\xBD" "a"},
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidityAndRepairAgree) {
    const auto& c = GetParam();
    EXPECT_EQ(wb::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(wb::to_valid_utf8(c.bytes), c.repaired);
    EXPECT_TRUE(wb::is_valid_utf8(wb::to_valid_utf8(c.bytes)));
}

INSTANTIATE_TEST_SUITE_P(Texts, Utf8Test, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Append, EncodesEachLength) {
    std::string out;
    // One code point for each encoded length, from one byte to four.
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) wb::append_utf8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
