// Showing raw bytes in every data type.

#include "wirebench/host/memory_decode.hpp"

#include "wirebench/core/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace wb::host {
namespace {

using nlohmann::json;

// name -> value of the rows, and the names in row order.
struct Rows {
    std::map<std::string, std::string> values;
    std::vector<std::string> order;
};

// Checks the shape of the output as well: at() and get<std::string>() throw on a missing or
// non-string member, which GoogleTest reports as a test failure.
Rows decode(std::vector<std::uint8_t> bytes) {
    Rows rows;
    const json out = decode_memory_bytes(bytes);
    EXPECT_TRUE(out.is_array());
    for (const json& row : out) {
        EXPECT_EQ(row.size(), 2u) << row.dump();
        rows.values[row.at("name").get<std::string>()] = row.at("value").get<std::string>();
        rows.order.push_back(row.at("name").get<std::string>());
    }
    return rows;
}

// Zero is also a real width, so an unknown name is told apart only by the failure added here.
std::size_t width_of(const std::string& name) {
    for (const Decoder* d : decoder_registry()) {
        if (d->name() == name) return d->byte_width();
    }
    ADD_FAILURE() << "no decoder " << name;
    return 0;
}

TEST(MemoryDecodeTest, FloatsInPlainShortestForm) {
    struct Case {
        double value;
        std::string text;
    };
    // Negative zero and negative infinity keep their sign, NaN loses it, and neither large nor
    // small values switch to an exponent.
    const std::vector<Case> cases = {
        {1.0, "1"},
        {0.5, "0.5"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {-2.25, "-2.25"},
        {1e20, "100000000000000000000"},
        {1.5e-7, "0.00000015"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_float_text(c.value), c.text) << c.value;
    // The smallest subnormal is about 4.9e-324, and the single digit 5 is enough to read it back,
    // so the text is a long run of zeros ending in 5.
    const std::string tiny = plain_float_text(std::numeric_limits<double>::denorm_min());
    EXPECT_TRUE(tiny.starts_with("0.000")) << tiny;
    EXPECT_TRUE(tiny.ends_with("5")) << tiny;
    EXPECT_EQ(std::stod(plain_float_text(std::numeric_limits<double>::max())), std::numeric_limits<double>::max());
}

TEST(MemoryDecodeTest, EachDecoderReadsItsWidthFromTheStart) {
    // 0x12 is 18; the pair is 0x3412 = 13330 with the low byte first and 0x1234 = 4660 with the
    // high byte first. Four-byte types get no row.
    const Rows two = decode({0x12, 0x34});
    for (const auto& [name, value] : two.values) EXPECT_LE(width_of(name), 2u) << name;
    EXPECT_EQ(two.values.at("Int8"), "18");
    EXPECT_EQ(two.values.at("UInt8"), "18");
    EXPECT_EQ(two.values.at("Int16 LittleEndian"), "13330");
    EXPECT_EQ(two.values.at("Int16 BigEndian"), "4660");
    EXPECT_EQ(two.values.at("Bytes"), "12 34");
    EXPECT_EQ(two.values.at("HEX").empty(), false);
    EXPECT_FALSE(two.values.contains("Int32 LittleEndian"));
    EXPECT_FALSE(two.values.contains("Single LittleEndian"));

    // 0x3F800000 is 1.0f. Read the other way round the bytes are 0x0000803F, a subnormal near
    // 4.6e-41, which must still come out without an exponent.
    const Rows one_float = decode({0x00, 0x00, 0x80, 0x3F});
    EXPECT_EQ(one_float.values.at("Single LittleEndian"), "1");
    const std::string tiny = one_float.values.at("Single BigEndian");
    EXPECT_TRUE(tiny.starts_with("0.0000")) << tiny;
    EXPECT_EQ(tiny.find('e'), std::string::npos) << tiny;

    // One byte more than a 64-bit type needs: the integers ignore the ninth, Bytes shows it, and
    // the 16-byte GUID is left out.
    const Rows nine = decode({1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(nine.values.at("Int64 LittleEndian"), "578437695752307201");  // 0x0807060504030201
    EXPECT_EQ(nine.values.at("UInt64 BigEndian"), "72623859790382856");     // 0x0102030405060708
    EXPECT_EQ(nine.values.at("Bytes"), "01 02 03 04 05 06 07 08 09");
    EXPECT_FALSE(nine.values.contains("GUID"));

    const Rows high = decode({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(high.values.at("UInt64 LittleEndian"), "18446744073709551615");
    EXPECT_EQ(high.values.at("Int64 LittleEndian"), "-1");
    EXPECT_EQ(high.values.at("Bytes"), "FF FF FF FF FF FF FF FF");

    // With no input a row may come only from a decoder of width zero; no rows at all would pass
    // too.
    const Rows none = decode({});
    for (const auto& [name, value] : none.values) EXPECT_EQ(width_of(name), 0u) << name;
}

TEST(MemoryDecodeTest, RowsComeInRegistryOrder) {
    const Rows rows = decode(std::vector<std::uint8_t>(16, 0x31));
    // The expected list takes its names from the rows themselves, so this checks order and
    // duplicates, not which decoders answered. The count at the end keeps two empty lists from
    // passing.
    std::vector<std::string> registry_order;
    for (const Decoder* d : decoder_registry()) {
        if (rows.values.contains(std::string(d->name()))) registry_order.emplace_back(d->name());
    }
    EXPECT_EQ(rows.order, registry_order);
    EXPECT_GT(rows.order.size(), 30u);
}

}  // namespace
}  // namespace wb::host
