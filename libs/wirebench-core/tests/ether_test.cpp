/*
 * Checks MAC address parsing and formatting, and the byte layout of a frame built from two
 * addresses and a payload. Parsing is looser than formatting: it takes dashes or colons and either
 * case, whereas output has one fixed form. Errors are compared by kind and full text.
 */
#include "wirebench/core/ether.hpp"

#include <gtest/gtest.h>

namespace wb {
namespace {

TEST(MacTest, ParsesBothSeparatorsAndFormatsLowerCase) {
    MacAddress want = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(parse_mac("00-1A-2b-3C-4d-5E").value(), want);
    EXPECT_EQ(parse_mac("00:1a:2b:3c:4d:5e").value(), want);
    EXPECT_EQ(format_mac(want), "00:1a:2b:3c:4d:5e");
    // A part is read as a hex number, not as two digits: "+0" is 0 and "0ff" is 255, which still
    // fits a byte.
    EXPECT_EQ(parse_mac("+0:0ff:2:3:4:5").value(), (MacAddress{0, 0xff, 2, 3, 4, 5}));
}

TEST(MacTest, RejectsWithTheExactTexts) {
    struct Case {
        std::string input;
        std::string message;
    };
    // Messages show the text after dashes became colons. That is why "-1" is no negative byte: it
    // splits into an empty part and "1", giving seven parts and the count error. "100" is 256 and
    // too large.
    const Case cases[] = {
        {"00:1a:2b:3c:4d", "invalid MAC address: '00:1a:2b:3c:4d'"},
        {"00-1a-2b-3c-4d", "invalid MAC address: '00:1a:2b:3c:4d'"},
        {"00:1a:2b:3c:4d:5e:6f", "invalid MAC address: '00:1a:2b:3c:4d:5e:6f'"},
        {"00:1a:2b:3c:4d:5g", "invalid MAC byte '5g' in '00:1a:2b:3c:4d:5g'"},
        {"00:1a:2b:3c:4d:100", "invalid MAC byte '100' in '00:1a:2b:3c:4d:100'"},
        {"00:1a::3c:4d:5e", "invalid MAC byte '' in '00:1a::3c:4d:5e'"},
        {"00:1a:+:3c:4d:5e", "invalid MAC byte '+' in '00:1a:+:3c:4d:5e'"},
        {"00:1a:-1:3c:4d:5e", "invalid MAC address: '00:1a::1:3c:4d:5e'"},
    };
    for (const auto& c : cases) {
        auto r = parse_mac(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().kind, CommError::Kind::InvalidSetting);
        EXPECT_EQ(to_string(r.error()), "missing or invalid setting: " + c.message);
    }
}

TEST(EtherFrameTest, LengthFieldAndNoPadding) {
    MacAddress dst = {1, 2, 3, 4, 5, 6}, src = {7, 8, 9, 10, 11, 12};
    std::vector<std::uint8_t> payload = {0xaa, 0xbb, 0xcc};
    auto f = ether_frame(dst, src, payload);
    // 6 + 6 address bytes, 2 for the length and 3 of payload make 17; a short payload is not
    // filled up.
    ASSERT_EQ(f.size(), 17u);
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin(), f.begin() + 6), std::vector<std::uint8_t>(dst.begin(), dst.end()));
    EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 6, f.begin() + 12), std::vector<std::uint8_t>(src.begin(), src.end()));
    // Bytes 12 and 13 hold the payload length, high byte first: 00 03.
    EXPECT_EQ(f[12], 0x00);
    EXPECT_EQ(f[13], 0x03);
    EXPECT_EQ(f[16], 0xcc);
}

}  // namespace
}  // namespace wb
