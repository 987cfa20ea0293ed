/*
 * Pins down the decoder registry and the text helpers around it. Lookups by full name must lead to
 * the very objects the registry lists, while an alias is resolved through the caller's default
 * byte order to a full name. Further tables feed text to the integer-literal and truth-value
 * parsers, where the rejected rows fix the grammar as much as the accepted ones. The tests share
 * no state and do not depend on each other's order.
 */
#include "typed_value_cases.hpp"

#include <set>

namespace wb {
namespace {

using namespace testcases;

TEST(DecoderRegistryTest, FortySixTypesInTheirFixedOrder) {
    struct Entry {
        std::string_view name;
        std::uint32_t bits;
    };
    // Position is part of the expectation: a type inserted in the middle shifts the rows after it
    // and fails here. Width 0 is expected where the length depends on the data, as for UTF-8 or
    // VLQ.
    const Entry kOrder[] = {
        {"Bool", 1}, {"Int8", 8}, {"UInt8", 8},
        {"Half LittleEndian", 16}, {"Half BigEndian", 16},
        {"Int16 LittleEndian", 16}, {"Int16 BigEndian", 16},
        {"UInt16 LittleEndian", 16}, {"UInt16 BigEndian", 16},
        {"Single LittleEndian", 32}, {"Single BigEndian", 32},
        {"Int32 LittleEndian", 32}, {"Int32 BigEndian", 32},
        {"UInt32 LittleEndian", 32}, {"UInt32 BigEndian", 32},
        {"Q15.16 LittleEndian", 32}, {"Q15.16 BigEndian", 32},
        {"UNIX Timestamp LittleEndian", 32}, {"UNIX Timestamp BigEndian", 32},
        {"IP4", 32}, {"BCD 8", 8}, {"BCD 16", 16}, {"BCD 32", 32},
        {"Double LittleEndian", 64}, {"Double BigEndian", 64},
        {"Int64 LittleEndian", 64}, {"Int64 BigEndian", 64},
        {"UInt64 LittleEndian", 64}, {"UInt64 BigEndian", 64},
        {"MAC", 48}, {"BCD 64", 64},
        {"Int128 LittleEndian", 128}, {"Int128 BigEndian", 128},
        {"UInt128 LittleEndian", 128}, {"UInt128 BigEndian", 128},
        {"GUID", 128}, {"BCD 128", 128},
        {"UTF-8", 0}, {"UTF-16 LittleEndian (Win)", 0}, {"Bytes", 0}, {"Logix STRING", 0},
        {"VLQ", 0}, {"VLQ Siemens UInt64", 0}, {"DEC", 0}, {"HEX", 0}, {"Decimal", 128},
    };
    auto reg = decoder_registry();
    // Has to stop the test on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(reg.size(), std::size(kOrder));
    for (std::size_t i = 0; i < reg.size(); ++i) {
        EXPECT_EQ(reg[i]->name(), kOrder[i].name) << "#" << i;
        EXPECT_EQ(reg[i]->bit_width(), kOrder[i].bits) << kOrder[i].name;
        // Compares pointers, not names, so a lookup that returned an equal copy would fail.
        EXPECT_EQ(find_decoder_default(kOrder[i].name), reg[i]);
        // A full name carries its own byte order, so "Int16 LittleEndian" stays little-endian
        // although the default passed here is big-endian.
        EXPECT_EQ(find_decoder(kOrder[i].name, ByteOrder::BigEndian), reg[i]);
    }
    EXPECT_EQ(decoder_registry().data(), reg.data()) << "the registry is built once";
}

TEST(DecoderRegistryTest, AliasesFollowTheDefaultByteOrder) {
    struct Case {
        std::string_view alias, little, big;  // empty: not found
    };
    // Multi-byte aliases such as "int" follow the default order, while run-together names such as
    // "Int32BigEndian" keep their own. Matching is exact: "Int" fails on case, " int" on the
    // space, and "Int64LittleEndian" shows that not every run-together form is an alias.
    const Case cases[] = {
        {"bool", "Bool", "Bool"},
        {"byte", "UInt8", "UInt8"},
        {"sbyte", "Int8", "Int8"},
        {"decimal", "Decimal", "Decimal"},
        {"string", "UTF-8", "UTF-8"},
        {"bytes", "Bytes", "Bytes"},
        {"char", "UInt16 LittleEndian", "UInt16 BigEndian"},
        {"short", "Int16 LittleEndian", "Int16 BigEndian"},
        {"ushort", "UInt16 LittleEndian", "UInt16 BigEndian"},
        {"int", "Int32 LittleEndian", "Int32 BigEndian"},
        {"uint", "UInt32 LittleEndian", "UInt32 BigEndian"},
        {"long", "Int64 LittleEndian", "Int64 BigEndian"},
        {"ulong", "UInt64 LittleEndian", "UInt64 BigEndian"},
        {"float", "Single LittleEndian", "Single BigEndian"},
        {"double", "Double LittleEndian", "Double BigEndian"},
        {"Int16LittleEndian", "Int16 LittleEndian", "Int16 LittleEndian"},
        {"UInt16BigEndian", "UInt16 BigEndian", "UInt16 BigEndian"},
        {"Int32BigEndian", "Int32 BigEndian", "Int32 BigEndian"},
        {"UInt32LittleEndian", "UInt32 LittleEndian", "UInt32 LittleEndian"},
        {"Int64LittleEndian", "", ""},
        {"Int", "", ""},
        {" int", "", ""},
        {"Int32", "", ""},
        {"Float32", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const Decoder* le = find_decoder(c.alias, ByteOrder::LittleEndian);
        const Decoder* be = find_decoder(c.alias, ByteOrder::BigEndian);
        // A failed lookup gives null, which is mapped to "" to match the empty columns of the
        // table.
        EXPECT_EQ(le ? le->name() : "", c.little) << "'" << c.alias << "'";
        EXPECT_EQ(be ? be->name() : "", c.big) << "'" << c.alias << "'";
    }
    // Normalizing does not report unknown names; it passes them through unchanged, so the failure
    // only shows in the lookup.
    EXPECT_EQ(normalize_type_name("Whatever 7", ByteOrder::BigEndian), "Whatever 7");
    EXPECT_EQ(normalize_type_name("int", ByteOrder::BigEndian), "Int32 BigEndian");
}

TEST(DecoderRegistryTest, IntLiterals) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> want;
    };
    // A radix prefix is required, so plain "42" is rejected, and the prefix is case-sensitive.
    // Outer whitespace, including Unicode spaces, and underscores are ignored. Signs may stand
    // before and after the prefix and multiply: "-0x-5" is 5. Digits fill 64 bits and wrap to
    // signed, so sixteen F digits are -1 and negating that gives 1; a 65th bit is an overflow and
    // yields nullopt.
    const Case cases[] = {
        {"0x1F", 31},
        {"-0x10", -16},
        {"16#FF_FF", 65535},
        {"0b1010", 10},
        {"2#1010", 10},
        {"0o17", 15},
        {"8#17", 15},
        {"  0x1f\t", 31},
        {"\u00A00x1F\u3000", 31},
        {"+0x5", 5},
        {"++0x5", 5},
        {"_0_x_1_F_", 31},
        {"-_0x10", -16},
        {"0x-5", -5},
        {"-0x-5", 5},
        {"0x+5", 5},
        {"0xFFFF_FFFF_FFFF_FFFF", -1},
        {"0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
        {"-0x8000000000000000", std::numeric_limits<std::int64_t>::min()},
        {"-0xFFFFFFFFFFFFFFFF", 1},
        {"0x1_0000_0000_0000_0000", std::nullopt},
        {"0x-8000000000000001", std::nullopt},
        {"2#", std::nullopt},
        {"0x", std::nullopt},
        {"0x-", std::nullopt},
        {"0X1F", std::nullopt},
        {"42", std::nullopt},
        {"0b102", std::nullopt},
        {"0o8", std::nullopt},
        {"0xG", std::nullopt},
        {"-+0x5", std::nullopt},
        {"0x 5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int_literal(c.text), c.want) << "'" << c.text << "'";
}

TEST(DecoderRegistryTest, TextTruthy) {
    struct Case {
        std::string_view text;
        bool want;
    };
    // Text is true if it is "true" in any case, or a number other than zero, after trimming.
    // Prefixed literals count as numbers, 1e-300 must not be rounded to zero, and NaN is false
    // although it differs from zero. Words such as "yes" and "on" are not accepted.
    const Case cases[] = {
        {"true", true}, {" TrUe ", true}, {"false", false}, {"FALSE", false}, {"", false}, {"   ", false},
        {"  yes ", false}, {"2.5", true}, {"0", false}, {"-0.0", false}, {"1e-300", true}, {"NaN", false},
        {"inf", true}, {"0x01", true}, {"0x0", false}, {"0b0", false}, {"1 2", false}, {"on", false},
    };
    for (const auto& c : cases) EXPECT_EQ(text_truthy(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
}  // namespace wb
