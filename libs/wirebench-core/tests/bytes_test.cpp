#include "wirebench/core/bytes.hpp"

#include <gtest/gtest.h>

namespace wb {
namespace {

TEST(ByteReaderTest, ReadsBothByteOrdersAndFailsStickily) {
    std::vector<std::uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    ByteReader r(data);
    EXPECT_EQ(r.u16be(), 0x0102);
    EXPECT_EQ(r.u16le(), 0x0403);
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_EQ(r.u32be(), 0u);  // past the end
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(), 0);  // stays failed
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteWriterTest, WritesAndPatches) {
    ByteWriter w;
    w.u8(0xAA).u16be(0).u32le(0x11223344).text("hi");
    w.patch_u16be(1, 0x0102);
    EXPECT_EQ(w.data(), (std::vector<std::uint8_t>{0xAA, 0x01, 0x02, 0x44, 0x33, 0x22, 0x11, 'h', 'i'}));
    EXPECT_EQ(hex_bytes(w.data()), "aa 01 02 44 33 22 11 68 69");
}

}  // namespace
}  // namespace wb

namespace {

struct Base64Case {
    std::string_view text;
    std::string_view bytes;  // when it decodes
    bool bad_length = false;
    std::size_t offset = 0;  // of the failure
    bool ok = true;
};

}  // namespace

TEST(Base64Test, DecodesStrictTextAndNamesTheFirstFault) {
    const Base64Case cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"TWF", "", true, 3, false},
        {"A*AA", "", false, 1, false},
        {"TQ=A", "", false, 2, false},    // padding only at the very end
        {"TQ==TWFu", "", false, 2, false},
        {"=AAA", "", false, 0, false},
        {"TWFu\n", "", true, 5, false},
    };
    for (const auto& c : cases) {
        auto got = wb::base64_decode(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(got->begin(), got->end()), c.bytes) << c.text;
        } else {
            EXPECT_EQ(got.error().bad_length, c.bad_length) << c.text;
            EXPECT_EQ(got.error().offset, c.offset) << c.text;
        }
    }
}
