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
