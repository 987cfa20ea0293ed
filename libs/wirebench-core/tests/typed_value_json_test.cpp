/*
 * Checks the path of a value between raw bytes, typed values and JSON. Typed values turn into JSON
 * for output, JSON turns back strictly for writing, and lenient readers draw a truth value or
 * number from loosely typed input. The bit and field tests cover the layer below, which cuts a
 * field out of a byte range before decoding and puts an encoded one back. Bits are numbered from
 * the lowest bit of the first byte upwards, across byte borders.
 */
#include "typed_value_cases.hpp"
#include "wirebench/core/bits.hpp"

#include <limits>

namespace wb {
namespace {

using namespace testcases;
using nlohmann::json;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(TypedValueJsonTest, TypedValueToJson) {
    struct Case {
        TypedValue in;
        std::optional<json> want;
    };
    // Infinity and NaN become JSON null, since JSON has no number for them. A failed value gives
    // nullopt instead, so the caller can tell "no value" from null.
    const Case cases[] = {
        {B(true), json(true)},
        {I(-5), json(-5)},
        {I(7), json(7)},
        {U(kU64Max), json(kU64Max)},
        {F(1.5), json(1.5)},
        {F(std::numeric_limits<double>::infinity()), json(nullptr)},
        {F(-std::numeric_limits<double>::infinity()), json(nullptr)},
        {F(std::numeric_limits<double>::quiet_NaN()), json(nullptr)},
        {T("ab"), json("ab")},
        {Y("01 02 FF"), json::array({1, 2, 255})},
        {Y(""), json::array()},
        {Failed(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = typed_value_to_json(c.in);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
        if (got) {
            // The dumped text tells 1 from 1.0, which json equality does not.
            EXPECT_EQ(got->dump(), c.want->dump()) << c.in;
        }
    }
    // Signedness as nlohmann sees it: a decoded UInt64 above the signed range stays unsigned.
    EXPECT_TRUE(typed_value_to_json(U(kU64Max))->is_number_unsigned());
    EXPECT_EQ(typed_value_to_json(U(kU64Max))->get<std::uint64_t>(), kU64Max);
    EXPECT_FALSE(typed_value_to_json(I(-5))->is_number_unsigned());
    EXPECT_TRUE(typed_value_to_json(F(2.0))->is_number_float());
}

// The value is 2^64 - 2. A detour through double would round it to 2^64 and a signed integer
// cannot hold it, so the round trip passes only if it stays unsigned all the way.
TEST(TypedValueJsonTest, UInt64AboveTheSignedRangeStaysExactThroughJson) {
    const Decoder& d = decoder("UInt64 BigEndian");
    auto value = d.decode(hex("FF FF FF FF FF FF FF FE"));
    auto j = typed_value_to_json(value);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->dump(), "18446744073709551614");
    auto back = value_to_typed(*j);
    ASSERT_TRUE(back);
    EXPECT_EQ(hex_of(*d.encode(*back)), "FF FF FF FF FF FF FF FE");
}

TEST(TypedValueJsonTest, ValueToTyped) {
    struct Case {
        json in;
        TypedValue want;
        std::string error;
    };
    // An unsigned number that fits the signed range becomes a signed integer, as 42 does, and only
    // larger ones stay unsigned. An array is read as bytes, and 1.0 is refused as an element
    // although it is integral. An empty error text marks a row that must succeed; in the other
    // rows the wanted value is just a filler.
    const Case cases[] = {
        {json(true), B(true), ""},
        {json(-3), I(-3), ""},
        {json(std::uint64_t{42}), I(42), ""},
        {json(kU64Max), U(kU64Max), ""},
        {json(1.0), F(1.0), ""},
        {json("x"), T("x"), ""},
        {json::array({1, 2, 255}), Y("01 02 FF"), ""},
        {json::array(), Y(""), ""},
        {json::array({1, 256}), Failed(), "a byte array must contain only integers 0..=255"},
        {json::array({1, -1}), Failed(), "a byte array must contain only integers 0..=255"},
        {json::array({1.5}), Failed(), "a byte array must contain only integers 0..=255"},
        {json::array({1.0}), Failed(), "a byte array must contain only integers 0..=255"},
        {json::array({"1"}), Failed(), "a byte array must contain only integers 0..=255"},
        {json(nullptr), Failed(), "cannot write value null"},
        {json{{"b", 1}, {"a", "x"}}, Failed(), "cannot write value {\"a\":\"x\",\"b\":1}"},
    };
    for (const auto& c : cases) {
        auto got = value_to_typed(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.in.dump() << ": " << got.error();
            EXPECT_TRUE(same(*got, c.want)) << c.in.dump() << ": " << *got;
        } else {
            ASSERT_FALSE(got) << c.in.dump();
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(TypedValueJsonTest, LenientReaders) {
    struct Case {
        json in;
        std::optional<bool> truthy;
        std::optional<std::int64_t> i64;
        std::optional<double> f64;
    };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Converting to an integer cuts towards zero, so -2.7 gives -2, and floats out of range stop
    // at the limits, whereas the largest unsigned value keeps its bits and reads as -1. Texts are
    // trimmed and may carry 0x or 0b. A text that is no number is false as a truth value but has
    // no numeric one, and null, arrays and objects have neither.
    const Case cases[] = {
        {json(true), true, 1, 1.0},
        {json(false), false, 0, 0.0},
        {json(0.0), false, 0, 0.0},
        {json(-2.7), true, -2, -2.7},
        {json(1e300), true, kMax, 1e300},
        {json(-1e300), true, kMin, -1e300},
        {json(kU64Max), true, -1, 18446744073709551615.0},
        {json(-7), true, -7, -7.0},
        {json("0x10"), true, 16, 16.0},
        {json(""), false, std::nullopt, std::nullopt},
        {json(" 0x7F "), true, 127, 127.0},
        {json("1e3"), true, 1000, 1000.0},
        {json("12abc"), false, std::nullopt, std::nullopt},
        {json(" -42 "), true, -42, -42.0},
        {json("0b101"), true, 5, 5.0},
        {json("nan"), false, 0, std::numeric_limits<double>::quiet_NaN()},
        {json("yes"), false, std::nullopt, std::nullopt},
        {json(nullptr), std::nullopt, std::nullopt, std::nullopt},
        {json::array(), std::nullopt, std::nullopt, std::nullopt},
        {json::object(), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_truthy(c.in), c.truthy) << c.in.dump();
        EXPECT_EQ(value_as_i64(c.in), c.i64) << c.in.dump();
        auto f = value_as_f64(c.in);
        ASSERT_EQ(f.has_value(), c.f64.has_value()) << c.in.dump();
        if (f) {
            // Wrapped as typed values so that the NaN row matches; plain equality would fail for
            // it.
            EXPECT_TRUE(same(F(*f), F(*c.f64))) << c.in.dump() << ": " << *f;
        }
    }
}

TEST(BitsTest, ExtractAndInsert) {
    // B4 01 reads as 0x1B4 with the first byte lowest, and 0x1B4 >> 2 = 0x6D fits into 7 bits.
    EXPECT_EQ(hex_of(extract_bits_vec(hex("B4 01"), 2, 7)), "6D");
    EXPECT_EQ(hex_of(extract_bits_vec(hex("B4 01"), 0, 12)), "B4 01");
    EXPECT_EQ(hex_of(extract_bits_vec(hex("FF"), 4, 8)), "0F");  // beyond the source reads zero
    EXPECT_EQ(hex_of(extract_bits_vec(hex("B4"), 0, 0)), "");

    auto two = hex("00 00");
    // 5 << 6 = 0x140, so the top bit crosses into the second byte: 40 01. With the single byte
    // below, that bit has no place and is dropped.
    insert_bits(two, 6, 3, hex("05"));
    EXPECT_EQ(hex_of(two), "40 01");
    auto one = hex("00");
    insert_bits(one, 6, 3, hex("05"));
    EXPECT_EQ(hex_of(one), "40");
    auto keep = hex("FF FF");
    // Bits 4 to 11 are cleared: the high half of the first byte and the low half of the second.
    insert_bits(keep, 4, 8, hex(""));  // no source: zeros, the other bits untouched
    EXPECT_EQ(hex_of(keep), "0F F0");
}

TEST(FieldTest, DecodeField) {
    struct Case {
        const char* type;
        const char* range;
        std::uint64_t offset;
        std::uint32_t bit, size;
        std::optional<TypedValue> want;
    };
    // In the first row 0xA53F >> 4 leaves the 12 bits 0xA53 = 2643. Bytes missing for the type are
    // filled with zeros at the end, so 12 34 as a big-endian Int32 is 0x12340000 = 305397760. A
    // bit number above 7 moves on by whole bytes: offset 1, bit 12 is byte 2, bit 4. A field that
    // does not lie fully in the range gives nullopt, while a size of 0 still decodes, to 0 or an
    // empty text.
    const Case cases[] = {
        {"UInt16 LittleEndian", "3F A5 7C", 0, 4, 12, I(2643)},
        {"UInt8", "F7", 0, 0, 4, I(7)},
        {"Int32 BigEndian", "12 34", 0, 0, 16, I(305397760)},
        {"Int16 LittleEndian", "", 0, 0, 0, I(0)},
        {"UTF-8", "", 0, 0, 0, T("")},
        {"UTF-8", "41 42 43", 1, 0, 16, T("BC")},
        {"Int16 LittleEndian", "00 34 12 00", 1, 0, 16, I(0x1234)},
        {"Int16 LittleEndian", "00 34 12", 2, 0, 16, std::nullopt},
        {"UInt8", "00 00 F0 0F", 1, 12, 8, I(0xFF)},
        {"UInt8", "00 F0", 1, 12, 8, std::nullopt},
        {"Bool", "04", 0, 2, 1, B(true)},
        {"UInt128 LittleEndian", "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF", 0, 4, 128,
         T("340282366920938463463374607431768211455")},
        {"Bytes", "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12", 0, 0, 144,
         Y("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12")},
        {"Int8", "01", 5, 0, 8, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decode_field(decoder(c.type), hex(c.range), c.offset, c.bit, c.size);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.type << " [" << c.range << "] @" << c.offset;
        if (got) {
            EXPECT_TRUE(same(*got, *c.want)) << c.type << ": " << *got;
        }
    }
}

TEST(FieldTest, PlaceField) {
    struct Case {
        const char* buffer;
        std::uint64_t offset;
        std::uint32_t bit, size;
        const char* encoded;
        const char* want;
    };
    // Short encodings act differently by alignment: a field of whole bytes keeps the bytes it got
    // no data for, while a field starting inside a byte fills the missing bits with 0. In the
    // fifth row 0xA53 << 4 = 0xA530 joins the kept low bits 0xF, giving 3F A5, the bytes from
    // which the decoding test reads 2643.
    const Case cases[] = {
        {"FF FF FF", 1, 0, 16, "12 34", "FF 12 34"},
        {"FF FF FF", 1, 0, 16, "12", "FF 12 FF"},            // shorter encoding: the rest stays
        {"FF FF FF", 0, 0, 8, "12 34 56", "12 FF FF"},       // longer encoding: cut to the field
        {"FF FF", 1, 0, 16, "12 34", "FF 12"},               // beyond the buffer: skipped
        {"0F 00", 0, 4, 12, "53 0A", "3F A5"},               // low four bits keep their content
        {"FF FF", 0, 4, 12, "01", "1F 00"},                  // missing source bits become 0
        {"00 00", 0, 3, 1, "01", "08 00"},
    };
    for (const auto& c : cases) {
        auto buf = hex(c.buffer);
        place_field(buf, c.offset, c.bit, c.size, hex(c.encoded));
        EXPECT_EQ(hex_of(buf), c.want) << c.buffer << " <- " << c.encoded << " @" << c.offset << "." << c.bit;
    }
}

}  // namespace
}  // namespace wb

namespace wb {
namespace {

// Pins down which decimal texts count as numbers. A digit is needed on at least one side of the
// point and after an exponent sign, and the whole text must be used up.
TEST(TypedValueJsonTest, DecimalFloatSyntax) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        std::optional<double> want;
    };
    // Exponents beyond the range of a double are not errors: 1e400 becomes infinity and 1e-400
    // becomes 0. Hexadecimal floats and digit separators are refused.
    const Case cases[] = {
        {"1.", 1.0},     {".5", 0.5},      {"+.5e1", 5.0},    {"-2.5E-3", -0.0025}, {"1e400", kInf},
        {"-1e400", -kInf}, {"1e-400", 0.0}, {"-INFINITY", -kInf}, {"+inf", kInf},   {"0001.50", 1.5},
        {"1e", std::nullopt}, {"e5", std::nullopt}, {".", std::nullopt}, {"1_0", std::nullopt},
        {"1.5x", std::nullopt}, {"- 1", std::nullopt}, {"nan(1)", std::nullopt}, {"infinit", std::nullopt},
        {"0x1p3", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = value_as_f64(nlohmann::json(c.text));
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            // Plain equality is enough, as no row expects NaN.
            EXPECT_EQ(*got, *c.want) << c.text;
        }
    }
}

}  // namespace
}  // namespace wb
