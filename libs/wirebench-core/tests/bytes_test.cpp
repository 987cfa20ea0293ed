/*
 * Checks the byte reader and writer and the base64 functions, mostly with tables of input and
 * expected result. The strict decoder must report where a text goes wrong, while the lenient one
 * skips blanks and padding and only says whether it could decode.
 */
#include "wirebench/core/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace wb {
namespace {

TEST(ByteReaderTest, ReadsBothByteOrdersAndFailsStickily) {
    std::vector<std::uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    ByteReader r(data);
    EXPECT_EQ(r.u16be(), 0x0102);
    EXPECT_EQ(r.u16le(), 0x0403);
    EXPECT_EQ(r.remaining(), 3u);
    // Three bytes are left and four are needed, so the read gives 0 and marks the reader failed.
    // The unread bytes are then out of reach: u8() gives 0 as well, not 0x05.
    EXPECT_EQ(r.u32be(), 0u);  // past the end
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(), 0);  // stays failed
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteWriterTest, WritesAndPatches) {
    ByteWriter w;
    w.u8(0xAA).u16be(0).u32le(0x11223344).text("hi");
    // Offset 1 is the zero u16be placeholder written after the first byte; the patch overwrites it
    // and leaves the length alone.
    w.patch_u16be(1, 0x0102);
    EXPECT_EQ(w.data(), (std::vector<std::uint8_t>{0xAA, 0x01, 0x02, 0x44, 0x33, 0x22, 0x11, 'h', 'i'}));
    EXPECT_EQ(hex_bytes(w.data()), "aa 01 02 44 33 22 11 68 69");
}

}  // namespace
}  // namespace wb

namespace {

// The defaults describe a success, so a row that decodes gives only its text and bytes.
struct Base64Case {
    std::string_view text;
    std::string_view bytes;  // when it decodes
    bool bad_length = false;
    std::size_t offset = 0;  // of the failure
    bool ok = true;
};

}  // namespace

TEST(Base64Test, DecodesStrictTextAndNamesTheFirstFault) {
    // For a bad length the offset is the length of the text: 3 for "TWF", 5 for "TWFu" with a
    // newline. Otherwise it is the index of the first wrong character, so "TQ=A" fails at 2, the
    // "=" that has a letter after it.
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
        // Must stop the test on a mismatch, as the lines below use the value or the error
        // according to c.ok.
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(std::string(got->begin(), got->end()), c.bytes) << c.text;
        } else {
            EXPECT_EQ(got.error().bad_length, c.bad_length) << c.text;
            EXPECT_EQ(got.error().offset, c.offset) << c.text;
        }
    }
}

namespace wb {
namespace {

// The span borrows the text, which has to outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64Test, EncodesTheRfcVectorsInBothAlphabets) {
    struct Case {
        std::string_view bytes, standard, url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/", "-_-_"},  // the two characters where the alphabets differ
        {"\xFB\xFF", "+/8=", "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(as_bytes(c.bytes)), c.standard) << c.standard;
        EXPECT_EQ(base64url_encode(as_bytes(c.bytes)), c.url) << c.standard;
    }
    // Every byte value at every place of a group survives the round trip.
    std::vector<std::uint8_t> all;
    // Multiplying by the odd 7 runs through all 256 values before repeating. As 256 leaves 1 when
    // divided by 3, each repeat falls on the next place of a group: byte 0 is at 0, 256 and 512,
    // which are places 0, 1 and 2.
    for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<std::uint8_t>(i * 7));
    // 768, 767 and 766 bytes end in a full group, two bytes and one byte, so the text ends with
    // no, one and two "=".
    for (std::size_t n : {all.size(), all.size() - 1, all.size() - 2}) {
        const std::span<const std::uint8_t> part(all.data(), n);
        auto back = base64_decode(base64_encode(part));
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(std::ranges::equal(*back, part)) << n;
    }
}

TEST(Base64Test, LenientDecodingDropsBlanksAndPaddingAnywhere) {
    struct Case {
        std::string_view text;
        // Empty bytes and nullopt differ: "Z" decodes to nothing, while "Zm9*" is refused.
        std::optional<std::string_view> bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"Zm9vYmFy", "foobar"},
        {"Zm9v YmFy", "foobar"},
        {"Zm9v\r\nYg==\n", "foob"},
        {"Zm9vYg", "foob"},    // padding may be left out
        {"Z=m=9=v", "foo"},    // and "=" stands anywhere
        {"\tZm8=\f", "fo"},
        {"Zm9vY", "foo"},      // a lone last character holds no whole byte
        {"Z", ""},
        {"Zm9*", std::nullopt},
        {"Zm9v-_", std::nullopt},  // the URL-safe characters are not base64 here
        {"Zm\v9v", std::nullopt},  // vertical tab is not among the blanks dropped
    };
    for (const auto& c : cases) {
        auto got = base64_decode_lenient(c.text);
        ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
        if (c.bytes) EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes) << c.text;
    }
}

}  // namespace
}  // namespace wb
