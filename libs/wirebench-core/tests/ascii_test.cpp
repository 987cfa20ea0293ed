/*
 * Checks the unsigned decimal parser against a table of texts, each with the largest value allowed
 * and the expected result, where nullopt means refused.
 */
#include "wirebench/core/ascii.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace wb {
namespace {

TEST(AsciiTest, UnsignedDecimalWithinItsMaximum) {
    constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    // Rows sit on both sides of a limit: 255 passes with maximum 255 and 256 does not. One leading
    // plus is accepted, but a minus is refused even before zero, as are blanks and other
    // notations.
    const Case cases[] = {
        {"0", 255, 0},
        {"+7", 255, 7},
        {"255", 255, 255},
        {"0000000000000000000000000255", 255, 255},  // leading zeros are no overflow
        {"256", 255, std::nullopt},
        {"65535", 0xFFFF, 0xFFFF},
        {"4294967296", 0xFFFFFFFF, std::nullopt},
        {"18446744073709551615", kU64Max, kU64Max},
        {"18446744073709551616", kU64Max, std::nullopt},  // would wrap to 0
        {"99999999999999999999", kU64Max, std::nullopt},  // would wrap to a small number
        {"0", 0, 0},
        {"5", 0, std::nullopt},
        {"", 255, std::nullopt},
        {"+", 255, std::nullopt},
        {"-0", 255, std::nullopt},
        {"-1", 255, std::nullopt},
        {"++1", 255, std::nullopt},
        {" 1", 255, std::nullopt},
        {"1 ", 255, std::nullopt},
        {"0x10", 255, std::nullopt},
        {"1e2", 255, std::nullopt},
    };
    for (const auto& c : cases) {
        // The message names the failing row, as all rows share this line.
        EXPECT_EQ(parse_unsigned_decimal(c.text, c.max), c.value) << c.text << " max " << c.max;
    }
    // Also proves that the parser works at compile time and that its maximum may be left out.
    static_assert(parse_unsigned_decimal("42") == 42u);
}

}  // namespace
}  // namespace wb
