/*
 * Checks two GUID parsers against one fixed set of sixteen bytes: the strict one by its accepted
 * forms and exact error texts, the loose one only by whether it accepts. Both tests walk a table
 * of texts, and an accepted text must give the same bytes however it is spelled.
 */
#include "wirebench/core/guid.hpp"

#include <gtest/gtest.h>

namespace wb {
namespace {

// Bytes stand in the order the text prints them, so the group 00112233 gives 0x00, 0x11, 0x22,
// 0x33. No two are equal, so a layout that swaps bytes inside a group fails the comparison.
constexpr GuidBytes kExpected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(GuidTest, StrictFormsAndWhatIsWrongWithTheRest) {
    struct Case {
        std::string_view text;
        std::string_view error;  // empty: parses to kExpected
    };
    // Positions in the messages count from 1: in "001122334-455-..." the digit 4 sits at index 8,
    // where a hyphen belongs, hence position 9. Length is judged first, which is why a leading
    // blank is reported as 37 characters.
    const Case cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", ""},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", ""},
        {"00112233445566778899aAbBcCdDeEfF", ""},
        {"{00112233-4455-6677-8899-aabbccddeeff}", ""},
        {"urn:uuid:00112233-4455-6677-8899-aabbccddeeff", ""},
        {"", "expected 32 or 36 characters, got 0"},
        {" 00112233-4455-6677-8899-aabbccddeeff", "expected 32 or 36 characters, got 37"},
        {"urn:uuid:00112233445566778899aabbccddeeff", "expected 36 characters after urn:uuid:"},
        {"{00112233445566778899aabbccddeeff}", "a braced GUID needs 36 characters between { and }"},
        {"{00112233-4455-6677-8899-aabbccddeeff", "a braced GUID needs 36 characters between { and }"},
        {"00112233-4455-6677-8899_aabbccddeeff", "expected '-' at position 24"},
        {"001122334-455-6677-8899-aabbccddeeff", "expected '-' at position 9"},
        {"00112233-4455-6677-8899-aabbccddeefg", "invalid character at position 36"},
        {"-0112233445566778899aabbccddeeff", "invalid character at position 1"},
    };
    for (const auto& c : cases) {
        auto got = parse_guid_strict(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
            EXPECT_EQ(*got, kExpected) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
}

TEST(GuidTest, LooseFormsTakeWhatUsersType) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // Blanks and braces around the text, even doubled braces, are dropped and hyphens are ignored;
    // 32 hex digits must remain. The urn:uuid: prefix, which the strict parser takes, fails here.
    const Case cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true},
        {" \t{00112233-4455-6677-8899-AABBCCDDEEFF}\r\n", true},
        {"{{00112233445566778899aabbccddeeff}}", true},
        {"0-0-112233445566778899aabbccddeeff-", true},  // hyphens anywhere
        {"urn:uuid:00112233-4455-6677-8899-aabbccddeeff", false},
        {"0112233-4455-6677-8899-aabbccddeeff", false},    // 31 digits
        {"000112233-4455-6677-8899-aabbccddeeff", false},  // 33 digits
        {"00112233-4455-6677-8899-aabbccddeefg", false},
        {"00112233 4455-6677-8899-aabbccddeeff", false},   // a blank inside
        {"{}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto got = parse_guid_loose(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(*got, kExpected) << c.text;
    }
}

}  // namespace
}  // namespace wb
