#include "text_util.hpp"
#include "wirebench/log/lower_case.hpp"

#include <gtest/gtest.h>

namespace wb::log {
namespace {

TEST(TextUtilTest, FullUnicodeLowerCase) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"MOTOR.Speed 12", "motor.speed 12"},
        {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},      // ÄÖÜ
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                          // İ takes a combining dot
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                        // ΣΑ: not at a word's end
        {"\xCE\xA3", "\xCF\x83"},                                        // Σ alone: nothing cased before
        {"\xCE\x9F\xCE\xA3.", "\xCE\xBF\xCF\x82."},                      // ΟΣ. : the full stop is ignorable
        {"\xCE\x9F\xCE\xA3'\xCE\x91", "\xCE\xBF\xCF\x83'\xCE\xB1"},      // ΟΣ'Α: a letter follows
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                    // capital sharp s
        {"\xE2\x84\xAA", "k"},                                           // Kelvin sign
        {"A\xFF" "B", "a\xFF" "b"},                                      // invalid bytes copied
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower(c.in), c.out) << c.in;
        EXPECT_EQ(lower_case(c.in), c.out) << c.in;  // the public name of the same mapping
    }
}

TEST(TextUtilTest, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(trim_start("  a "), "a ");
    EXPECT_EQ(trim("\xFFx "), "\xFFx");
    EXPECT_EQ(trim("   "), "");
}

TEST(TextUtilTest, SplitsLines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\n"), (V{"a"}));
    EXPECT_EQ(split_lines("a\r"), (V{"a"}));
    EXPECT_EQ(split_lines(""), V{});
}

}  // namespace
}  // namespace wb::log
