// Round trips of the lossless types: bytes → value → the same bytes, and value → bytes → the
// same value, over boundaries and seeded random samples.

#include "decoders/text_scan.hpp"
#include "typed_value_cases.hpp"

#include <random>

namespace wb {
namespace {

using namespace testcases;

// Takes one draw per byte and keeps its low eight bits. With the fixed seeds used by the callers,
// a failing sample turns up again on the next run.
std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// A NaN whose quiet bit is clear comes back quiet; every other pattern must come back unchanged.
bool signalling_nan(const std::vector<std::uint8_t>& le_bytes, unsigned exp_bits, unsigned mant_bits) {
    std::uint64_t v = 0;
    // Builds the integer from the last byte down, so the input must be least significant byte
    // first: 01 7C becomes 0x7C01.
    for (std::size_t i = le_bytes.size(); i-- > 0;) v = (v << 8) | le_bytes[i];
    std::uint64_t exp = (v >> mant_bits) & ((1u << exp_bits) - 1);
    std::uint64_t mant = v & ((std::uint64_t{1} << mant_bits) - 1);
    // An exponent of all ones with a non-zero mantissa is a NaN, and the top mantissa bit is the
    // quiet bit. For a half, 0x7C01 gives exp 31 and mant 1, and 1 >> 9 is 0, so it is signalling.
    // 0x7E00 has mant 0x200 and is quiet; 0x7C00 has mant 0 and is infinity.
    return exp == (1u << exp_bits) - 1 && mant != 0 && (mant >> (mant_bits - 1)) == 0;
}

// The ASSERT macros return from this helper only, so a caller's loop goes on with its next sample
// after a failure.
void expect_bytes_round_trip(const Decoder& d, const std::vector<std::uint8_t>& bytes) {
    auto value = d.decode(bytes);
    ASSERT_FALSE(value.is_failed()) << d.name() << " " << hex_of(bytes);
    auto back = d.encode(value);
    ASSERT_TRUE(back.has_value()) << d.name() << " " << hex_of(bytes) << " -> " << value << ": "
                                  << back.error().reason;
    EXPECT_EQ(hex_of(*back), hex_of(bytes)) << d.name() << " via " << value;
}

TEST(DecoderRoundTripTest, FixedWidthBytesComeBackUnchanged) {
    std::mt19937_64 rng(20240229);
    const char* lossless[] = {
        "Int8", "UInt8", "Int16 LittleEndian", "Int16 BigEndian", "UInt16 LittleEndian", "UInt16 BigEndian",
        "Int32 LittleEndian", "Int32 BigEndian", "UInt32 LittleEndian", "UInt32 BigEndian",
        "Q15.16 LittleEndian", "Q15.16 BigEndian", "UNIX Timestamp LittleEndian", "UNIX Timestamp BigEndian",
        "IP4", "Double LittleEndian", "Double BigEndian", "Int64 LittleEndian", "Int64 BigEndian",
        "UInt64 LittleEndian", "UInt64 BigEndian", "MAC", "Int128 LittleEndian", "Int128 BigEndian",
        "UInt128 LittleEndian", "UInt128 BigEndian", "GUID", "Single LittleEndian", "Single BigEndian",
    };
    for (const char* name : lossless) {
        const Decoder& d = decoder(name);
        std::size_t n = d.byte_width();
        bool big = std::string_view(name).ends_with("BigEndian");
        // All zeros and all ones come first; for the signed integers these are 0 and -1.
        std::vector<std::vector<std::uint8_t>> samples = {std::vector<std::uint8_t>(n, 0),
                                                          std::vector<std::uint8_t>(n, 0xFF)};
        for (std::uint8_t top : {0x7F, 0x80}) {
            std::vector<std::uint8_t> edge(n, top == 0x7F ? 0xFF : 0x00);
            // The top byte sits first in big-endian and last in little-endian data. For Int32
            // LittleEndian this builds FF FF FF 7F, the maximum, and 00 00 00 80, the minimum.
            edge[big ? 0 : n - 1] = top;
            samples.push_back(edge);
        }
        for (int i = 0; i < 3000; ++i) samples.push_back(random_bytes(rng, n));
        for (const auto& s : samples) {
            // Only Single is filtered here, so a signalling pattern drawn for Double has to come
            // back bit for bit.
            if (std::string_view(name).starts_with("Single")) {
                std::vector<std::uint8_t> le = s;
                if (big) std::reverse(le.begin(), le.end());
                if (signalling_nan(le, 8, 23)) continue;
            }
            expect_bytes_round_trip(d, s);
        }
    }
}

TEST(DecoderRoundTripTest, EveryHalfAndSixteenBitPattern) {
    for (const char* name : {"Half LittleEndian", "Half BigEndian", "Int16 BigEndian", "UInt16 LittleEndian"}) {
        const Decoder& d = decoder(name);
        bool half = std::string_view(name).starts_with("Half");
        bool big = std::string_view(name).ends_with("BigEndian");
        for (unsigned v = 0; v < 0x10000; ++v) {
            std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
            // Must run before the swap, since signalling_nan reads little-endian bytes.
            if (half && signalling_nan(b, 5, 10)) continue;
            if (big) std::swap(b[0], b[1]);
            expect_bytes_round_trip(d, b);
        }
    }
}

TEST(DecoderRoundTripTest, BcdDigitsComeBackUnchanged) {
    std::mt19937_64 rng(7);
    for (unsigned n : {1u, 2u, 4u, 8u, 16u}) {
        const Decoder& d = decoder("BCD " + std::to_string(n * 8));
        for (int i = 0; i < 500; ++i) {
            std::vector<std::uint8_t> b(n);
            // Each half of the byte is a decimal digit from 0 to 9, so digits 4 and 2 give 0x42.
            // Plain random bytes would also contain A to F.
            for (auto& x : b) x = static_cast<std::uint8_t>((rng() % 10) << 4 | (rng() % 10));
            expect_bytes_round_trip(d, b);
        }
    }
}

TEST(DecoderRoundTripTest, ValuesComeBackUnchanged) {
    std::mt19937_64 rng(99);
    // Starts from a value instead of bytes, so it also shows that decode returns the form that
    // encode was given.
    auto check = [](const char* name, const TypedValue& v) {
        const Decoder& d = decoder(name);
        auto bytes = d.encode(v);
        ASSERT_TRUE(bytes.has_value()) << name << " <- " << v << ": " << bytes.error().reason;
        auto back = d.decode(*bytes);
        EXPECT_TRUE(same(back, v)) << name << ": " << v << " -> " << hex_of(*bytes) << " -> " << back;
    };
    check("Bool", B(true));
    check("Bool", B(false));
    for (int i = 0; i < 2000; ++i) {
        std::uint64_t r = rng();
        check("Int8", I(static_cast<std::int8_t>(r)));
        check("UInt8", I(static_cast<std::uint8_t>(r)));
        check("Int32 BigEndian", I(static_cast<std::int32_t>(r)));
        check("UInt32 LittleEndian", I(static_cast<std::uint32_t>(r)));
        check("Int64 LittleEndian", I(static_cast<std::int64_t>(r)));
        check("UInt64 BigEndian", U(r));
        // Reinterprets the bits rather than converting the number, so extreme exponents turn up
        // too. NaN is left out here; the byte test above covers its patterns.
        double f = std::bit_cast<double>(r);
        if (!std::isnan(f)) check("Double BigEndian", F(f));
        // The division is done in float and then widened, so the value fits a Single exactly and
        // encoding has nothing to round.
        check("Single LittleEndian", F(static_cast<double>(static_cast<float>(static_cast<std::int32_t>(r)) / 7.0f)));
        // Dividing a 32-bit integer by 65536 is exact in a double and stays within the format's
        // range, from -32768 to just under 32768.
        check("Q15.16 BigEndian", F(static_cast<std::int32_t>(r) / 65536.0));
        // The decoder itself supplies the value, so the test does not depend on how a timestamp is
        // represented.
        check("UNIX Timestamp BigEndian", decoder("UNIX Timestamp BigEndian").decode(random_bytes(rng, 4)));
        text::u128 wide = (text::u128{r} << 64) | rng();
        check("Int128 LittleEndian", T(text::format_i128(static_cast<text::i128>(wide))));
        check("UInt128 BigEndian", T(text::format_u128(wide)));
        // The shift leaves at most 126 bits.
        check("VLQ", T(text::format_u128(wide >> 2)));
        // Shifting by 0 to 63 spreads the samples over short and long encodings; a shift of 63
        // leaves 0 or 1.
        check("VLQ Siemens UInt64", T(std::to_string(r >> (r % 64))));
        // The modulus is 10^16, because eight BCD bytes hold sixteen digits. The text has no
        // leading zeros, so decode must not add them for shorter numbers.
        check("BCD 64", T(std::to_string(r % 10'000'000'000'000'000ULL)));
        // Lengths run from 0 to 39, so empty input is among the samples.
        auto bytes = random_bytes(rng, r % 40);
        check("Bytes", TypedValue::bytes(bytes));
        check("HEX", T(hex_of(bytes)));
        check("DEC", decoder("DEC").decode(bytes));
    }
    // Covers empty text, one- to four-byte UTF-8 sequences and a control character. U+1F600 needs
    // a surrogate pair in UTF-16.
    for (const char* text : {"", "AB", "\u00E9t\u00E9 \u20AC \U0001F600", "tab\there"}) {
        check("UTF-8", T(text));
        check("UTF-16 LittleEndian (Win)", T(text));
        check("Logix STRING", T(text));
    }
    check("Logix STRING", T(std::string(82, 'x')));
    check("IP4", T("10.0.255.1"));
    check("MAC", T("00-1A-2B-3C-4D-5E"));
    check("GUID", T("00112233-4455-6677-8899-aabbccddeeff"));
    check("Half LittleEndian", F(-0.0));
    // 65504 is the largest finite half, 0x7BFF.
    check("Half BigEndian", F(65504));
}

}  // namespace
}  // namespace wb
