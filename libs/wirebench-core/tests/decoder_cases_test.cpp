// Decode and encode tables for every data type, drawn from each type's rules and their edges.

#include "typed_value_cases.hpp"

#include <limits>

namespace wb {
namespace {

using namespace testcases;

// NaN is unequal to itself under ==, so the Half BigEndian row with bytes 7E 00 can pass only
// through a comparison that matches NaN with NaN, which is why the Decode test calls same(). As an
// encode input NaN splits the types: Half LittleEndian stores it as 00 7E, Int8 and Q15.16 refuse
// it as out of range, and Bool takes it as false.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity is a legal value for the float types, so -kInf encodes to 00 FC as a Half, while a
// finite number too large for the type is refused. For Int8 infinity is simply out of range.
constexpr double kInf = std::numeric_limits<double>::infinity();
// 18446744073709551615 does not fit a signed 64-bit integer, so it has to travel as U() and not
// I(). Given to Double it rounds up to 2^64, which the encode table expects as 00 00 00 00 00 00
// F0 43.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// One row of the decode table. Fixed-width numbers ignore bytes past their width, so Int8 reads 7F
// 01 as 127 and Int32 LittleEndian reads 01 00 00 00 FF as 1.
struct DecodeCase {
    // Used both to look the decoder up and to match registry names in the coverage test, so it
    // must be spelled exactly as registered, byte order included.
    const char* type;
    // Hex pairs in memory order, lowest address first. The same 1.5 as a Half is therefore written
    // 00 3E for little endian and 3E 00 for big endian.
    const char* bytes;
    // Failed() marks input the decoder must refuse, mostly input that is too short. Short input is
    // not an error for each type, though: an empty Bool is false, an empty VLQ is "0", and a Logix
    // STRING with fewer than four length bytes is an empty text. UInt64 results up to the signed
    // maximum are expected as I(), and from 2^63 on as U().
    TypedValue want;
};

// Two rules are easy to miss here. BCD skips nibbles above 9 and drops leading zeros: 1F 23 gives
// "123", A5 gives "5", and FA, which has no digit left, gives "0". Q15.16 is a signed 32-bit
// integer divided by 65536: the little-endian bytes 00 80 FF FF are 0xFFFF8000, or -32768, which
// gives -0.5. The coverage test below needs at least one row here for each registered decoder.
const DecodeCase kDecodeCases[] = {
    {"Bool", "", B(false)},
    {"Bool", "02", B(false)},
    {"Bool", "01", B(true)},
    {"Bool", "FF 00", B(true)},
    {"Int8", "80", I(-128)},
    {"Int8", "7F 01", I(127)},
    {"Int8", "", Failed()},
    {"UInt8", "FF", I(255)},
    {"UInt8", "", Failed()},
    {"Half LittleEndian", "00 3E", F(1.5)},
    {"Half LittleEndian", "FF 7B", F(65504)},
    {"Half LittleEndian", "01 00", F(5.960464477539063e-08)},
    {"Half LittleEndian", "00 7C", F(kInf)},
    {"Half LittleEndian", "00 FC", F(-kInf)},
    {"Half LittleEndian", "00 80", F(-0.0)},
    {"Half LittleEndian", "00", Failed()},
    {"Half BigEndian", "3E 00", F(1.5)},
    {"Half BigEndian", "7E 00", F(kNaN)},
    {"Int16 LittleEndian", "FE FF", I(-2)},
    {"Int16 LittleEndian", "01", Failed()},
    {"Int16 BigEndian", "FF FE", I(-2)},
    {"UInt16 LittleEndian", "FE FF", I(65534)},
    {"UInt16 BigEndian", "12 34", I(0x1234)},
    {"Single LittleEndian", "00 00 C0 3F", F(1.5)},
    {"Single LittleEndian", "00 00 80 7F", F(kInf)},
    {"Single LittleEndian", "00 00 C0", Failed()},
    {"Single BigEndian", "3F C0 00 00", F(1.5)},
    {"Single BigEndian", "3D CC CC CD", F(static_cast<double>(0.1f))},
    {"Int32 LittleEndian", "01 00 00", Failed()},
    {"Int32 LittleEndian", "01 00 00 00 FF", I(1)},
    {"Int32 BigEndian", "FF FF FF FE", I(-2)},
    {"UInt32 LittleEndian", "FF FF FF FF", I(4294967295)},
    {"UInt32 BigEndian", "00 00 01 00", I(256)},
    {"Q15.16 LittleEndian", "00 80 FF FF", F(-0.5)},
    {"Q15.16 LittleEndian", "00 00 00 80", F(-32768.0)},
    {"Q15.16 BigEndian", "00 01 80 00", F(1.5)},
    {"Q15.16 BigEndian", "7F FF FF FF", F(2147483647 / 65536.0)},
    {"UNIX Timestamp LittleEndian", "80 51 01 00", T("1970-01-02 00:00:00")},
    {"UNIX Timestamp LittleEndian", "F0 79 E0 65", T("2024-02-29 12:34:56")},
    {"UNIX Timestamp LittleEndian", "80 51 01", Failed()},
    {"UNIX Timestamp BigEndian", "00 00 00 00", T("1970-01-01 00:00:00")},
    {"UNIX Timestamp BigEndian", "FF FF FF FF", T("2106-02-07 06:28:15")},
    {"IP4", "C0 A8 00 01", T("192.168.0.1")},
    {"IP4", "01 02 03", Failed()},
    {"BCD 8", "42", T("42")},
    {"BCD 8", "09", T("9")},
    {"BCD 8", "00", T("0")},
    {"BCD 8", "A5", T("5")},
    {"BCD 8", "FA", T("0")},
    {"BCD 16", "00 05", T("5")},
    {"BCD 16", "FF FF", T("0")},
    {"BCD 16", "1F 23", T("123")},
    {"BCD 16", "12", Failed()},
    {"BCD 32", "12 34 56 78", T("12345678")},
    {"BCD 64", "00 00 00 00 00 00 01 00", T("100")},
    {"BCD 128", "99 99 99 99 99 99 99 99 99 99 99 99 99 99 99 99", T(std::string(32, '9'))},
    {"Double LittleEndian", "00 00 00 00 00 00 F8 3F", F(1.5)},
    {"Double BigEndian", "C0 30 00 00 00 00 00 00", F(-16.0)},
    {"Double BigEndian", "C0 30 00 00 00 00 00", Failed()},
    {"Int64 LittleEndian", "FF FF FF FF FF FF FF FF", I(-1)},
    {"Int64 BigEndian", "80 00 00 00 00 00 00 00", I(std::numeric_limits<std::int64_t>::min())},
    {"UInt64 LittleEndian", "FF FF FF FF FF FF FF 7F", I(std::numeric_limits<std::int64_t>::max())},
    {"UInt64 LittleEndian", "00 00 00 00 00 00 00 80", U(std::uint64_t{1} << 63)},
    {"UInt64 BigEndian", "FF FF FF FF FF FF FF FF", U(kU64Max)},
    {"MAC", "00 1A 2B 3C 4D 5E", T("00-1A-2B-3C-4D-5E")},
    {"MAC", "00 1A 2B 3C 4D", Failed()},
    {"Int128 LittleEndian", "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF", T("-1")},
    {"Int128 BigEndian", "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
     T("-170141183460469231731687303715884105728")},
    {"UInt128 LittleEndian", "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
     T("340282366920938463463374607431768211455")},
    {"UInt128 BigEndian", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00", T("256")},
    {"UInt128 BigEndian", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", Failed()},
    {"GUID", "33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF", T("00112233-4455-6677-8899-aabbccddeeff")},
    {"Decimal", "05 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00", T("0.005")},
    {"Decimal", "64 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00", T("1.00")},
    {"Decimal", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80", T("-0")},
    {"Decimal", "01 00 00 00 00 00 00 00 00 00 00 00 FF FF 00 7F", T("1")},
    {"Decimal", "FF FF FF FF FF FF FF FF FF FF FF FF 00 00 00 00", T("79228162514264337593543950335")},
    {"Decimal", "01 00 00 00 00 00 00 00 00 00 00 00 00 00 1C 00", T("0.0000000000000000000000000001")},
    {"Decimal", "01 00 00 00 00 00 00 00 00 00 00 00 00 00 1D 00", Failed()},
    {"Decimal", "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00", Failed()},
    {"UTF-8", "41 42 00 43", T("AB")},
    {"UTF-8", "", T("")},
    {"UTF-8", "E2 82 AC", T("\u20AC")},
    {"UTF-8", "F0 9F 98 80", T("\U0001F600")},
    {"UTF-8", "41 FF 42", T("A\uFFFDB")},
    {"UTF-8", "41 E2 82", T("A\uFFFD")},
    {"UTF-8", "ED A0 80", T("\uFFFD\uFFFD\uFFFD")},
    {"UTF-8", "E2 28 A1", T("\uFFFD(\uFFFD")},
    {"UTF-16 LittleEndian (Win)", "41 00 00 00 42 00", T("A")},
    {"UTF-16 LittleEndian (Win)", "41 00 42", T("A")},
    {"UTF-16 LittleEndian (Win)", "3D D8 00 DE", T("\U0001F600")},
    {"UTF-16 LittleEndian (Win)", "00 D8 41 00", T("\uFFFDA")},
    {"UTF-16 LittleEndian (Win)", "00 DC", T("\uFFFD")},
    {"UTF-16 LittleEndian (Win)", "", T("")},
    {"Bytes", "01 02", Y("01 02")},
    {"Bytes", "", Y("")},
    {"Logix STRING", "05 00 00 00 41 42", T("AB")},
    {"Logix STRING", "02 00 00 00 41 42 43", T("AB")},
    {"Logix STRING", "03 00 00 00 41 00 42", T(std::string("A\0B", 3))},
    {"Logix STRING", "01 02 03", T("")},
    {"Logix STRING", "FF FF FF FF C3", T("\uFFFD")},
    {"VLQ", "96 01", T("150")},
    {"VLQ", "7F 01", T("127")},
    {"VLQ", "80", T("0")},
    {"VLQ", "", T("0")},
    {"VLQ", "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 01", T("85070591730234615865843651857942052863")},
    {"VLQ Siemens UInt64", "81 00", T("128")},
    {"VLQ Siemens UInt64", "80 05", T("5")},
    {"VLQ Siemens UInt64", "05 99", T("5")},
    {"VLQ Siemens UInt64", "", T("0")},
    {"VLQ Siemens UInt64", "80 C0 80 80 80 80 80 80 00", T("72057594037927936")},
    {"VLQ Siemens UInt64", "FF FF FF FF FF FF FF FF FF", T("18446744073709551615")},
    {"VLQ Siemens UInt64", "81 81 81 81 81 81 81 81", T("567382630219905")},
    {"DEC", "01 02 FF", T("1 2 255")},
    {"DEC", "", T("")},
    {"HEX", "01 AB FF", T("01 AB FF")},
    {"HEX", "", T("")},
};

// Runs the whole table in one test. Rows are independent of each other, so a new one can go
// anywhere in the table.
TEST(DecoderCasesTest, Decode) {
    for (const auto& c : kDecodeCases) {
        // The two VLQ forms order their groups differently. Plain VLQ has the lowest seven bits
        // first: 96 01 is 0x16 + (1 << 7) = 22 + 128 = 150. The Siemens form has the highest
        // first: 81 00 is (1 << 7) + 0 = 128. There a ninth byte gives all eight of its bits, so
        // eight groups of seven plus eight make 64 bits, and nine FF bytes are the largest UInt64.
        auto got = decoder(c.type).decode(hex(c.bytes));
        // EXPECT rather than ASSERT, so one wrong row does not hide those after it. The message
        // carries the type and the bytes because the line number is the same for each row.
        EXPECT_TRUE(same(got, c.want)) << c.type << " [" << c.bytes << "]: got " << got << ", want " << c.want;
    }
}

// Expected encodings: hex bytes ("" is zero bytes), "-" for no encoding without a reason, or
// "!" followed by text the reason must contain.
struct EncodeCase {
    // As in the decode table, this must equal the registered name. The range errors quote that
    // name too, so a renamed type also changes the reasons expected below.
    const char* type;
    // The kind of value matters as much as the number. VLQ encodes the text "150" but has no
    // encoding for the integer 150, while a Logix STRING turns the integer -5 into the two
    // characters "-5".
    TypedValue input;
    // A std::string and not a const char*, so that comparing it with kNothing compares the
    // characters and not two pointers. The three forms cannot be confused, since hex output
    // contains neither "-" nor "!".
    std::string want;
};

// A marker of its own is needed because the empty string already means a successful encoding of
// zero bytes, as for Bytes, DEC and HEX given an empty text. It stands above the table because
// objects in one source file are initialised from top to bottom, and the rows copy it.
const std::string kNothing = "-";

const EncodeCase kEncodeCases[] = {
    {"Bool", B(true), "01"},
    {"Bool", I(0), "00"},
    {"Bool", I(-3), "01"},
    {"Bool", U(kU64Max), "01"},
    {"Bool", F(0.5), "01"},
    {"Bool", F(kNaN), "00"},
    {"Bool", T("TRUE"), "01"},
    {"Bool", T("0x0"), "00"},
    {"Bool", T("  yes "), "00"},
    {"Bool", Y("00 00"), "00"},
    {"Bool", Y("00 02"), "01"},

    {"Int8", I(-128), "80"},
    {"Int8", I(127), "7F"},
    {"Int8", I(300), "!value 300 is out of range for Int8 (-128 to 127)"},
    {"Int8", F(300.7), "!value 300.7 is out of range for Int8"},
    {"Int8", F(-3.9), "FD"},
    {"Int8", F(kInf), "!value inf is out of range"},
    {"Int8", F(kNaN), "!value NaN is out of range"},
    {"Int8", B(true), "01"},
    {"Int8", T(" -5 "), "FB"},
    {"Int8", T("1e2"), "64"},
    {"Int8", T("300"), "!value 300 is out of range for Int8"},
    {"Int8", T("0xFF"), "FF"},
    {"Int8", T("0x1FF"), "!value 0x1FF is out of range for Int8"},
    {"Int8", T("abc"), kNothing},
    {"Int8", Y("01"), kNothing},
    {"UInt8", F(-3.5), "!value -3.5 is out of range for UInt8 (0 to 255)"},
    {"UInt8", F(255.9), "FF"},
    {"UInt8", T("+255"), "FF"},
    {"UInt8", T("256"), "!value 256 is out of range for UInt8"},
    {"UInt8", I(-1), "!value -1 is out of range for UInt8"},
    {"UInt8", T("-0x1"), "FF"},

    {"Int16 LittleEndian", I(-2), "FE FF"},
    {"Int16 LittleEndian", T("32767"), "FF 7F"},
    {"Int16 LittleEndian", T("-32769"), "!value -32769 is out of range for Int16 LittleEndian (-32768 to 32767)"},
    {"Int16 LittleEndian", T("0xFFFF"), "FF FF"},
    {"Int16 LittleEndian", T("0x1_0000"), "!out of range"},
    {"Int16 LittleEndian", T("-0x1"), "FF FF"},
    {"Int16 BigEndian", I(0x1234), "12 34"},
    {"UInt16 LittleEndian", T("-1"), "!value -1 is out of range for UInt16 LittleEndian (0 to 65535)"},
    {"UInt16 LittleEndian", T("-0x1"), "FF FF"},
    {"UInt16 LittleEndian", I(65535), "FF FF"},
    {"UInt16 LittleEndian", I(65536), "!value 65536 is out of range"},
    {"UInt16 LittleEndian", F(-0.5), "00 00"},
    {"UInt16 BigEndian", I(258), "01 02"},
    {"Int32 LittleEndian", I(1), "01 00 00 00"},
    {"Int32 LittleEndian", U(std::uint64_t{1} << 63), "!value 9223372036854775808 is out of range"},
    {"Int32 LittleEndian", T("2147483648"), "!out of range"},
    {"Int32 LittleEndian", T("0xFFFFFFFF"), "FF FF FF FF"},
    {"Int32 BigEndian", T("-2"), "FF FF FF FE"},
    {"UInt32 LittleEndian", I(4294967295), "FF FF FF FF"},
    {"UInt32 LittleEndian", F(4294967295.5), "FF FF FF FF"},
    {"UInt32 BigEndian", F(4294967296.0), "!value 4294967296 is out of range"},
    {"UInt32 BigEndian", T("0b1_0000_0001"), "00 00 01 01"},
    {"Int64 LittleEndian", I(-1), "FF FF FF FF FF FF FF FF"},
    {"Int64 LittleEndian", U(kU64Max), "!value 18446744073709551615 is out of range"},
    {"Int64 LittleEndian", T("0xFFFF_FFFF_FFFF_FFFF"), "FF FF FF FF FF FF FF FF"},
    {"Int64 LittleEndian", T("9223372036854775807"), "FF FF FF FF FF FF FF 7F"},
    {"Int64 LittleEndian", T("9223372036854775808"), "!out of range"},
    {"Int64 LittleEndian", F(9223372036854775808.0), "!out of range"},
    {"Int64 LittleEndian", F(-9223372036854775808.0), "00 00 00 00 00 00 00 80"},
    {"Int64 BigEndian", T("-9223372036854775808"), "80 00 00 00 00 00 00 00"},
    {"UInt64 LittleEndian", U(kU64Max), "FF FF FF FF FF FF FF FF"},
    {"UInt64 LittleEndian", I(-1), "!value -1 is out of range for UInt64 LittleEndian (0 to 18446744073709551615)"},
    {"UInt64 LittleEndian", T("18446744073709551615"), "FF FF FF FF FF FF FF FF"},
    {"UInt64 LittleEndian", T("18446744073709551616"), "!out of range"},
    {"UInt64 LittleEndian", F(18446744073709551616.0), "!out of range"},
    {"UInt64 LittleEndian", T("-0x1"), "FF FF FF FF FF FF FF FF"},
    {"UInt64 BigEndian", U(std::uint64_t{1} << 63), "80 00 00 00 00 00 00 00"},

    {"Half LittleEndian", T(" 1.5"), kNothing},
    {"Half LittleEndian", T("1.5"), "00 3E"},
    {"Half LittleEndian", T("0x10"), kNothing},
    {"Half LittleEndian", F(65504), "FF 7B"},
    {"Half LittleEndian", F(65519.99), "FF 7B"},
    // A finite number past the largest half would be stored as infinity: refused, naming the range.
    {"Half LittleEndian", F(65520), "!value 65520 is out of range for Half LittleEndian (-65504 to 65504)"},
    {"Half LittleEndian", F(-1e10), "!out of range"},
    {"Half LittleEndian", F(-kInf), "00 FC"},
    {"Half LittleEndian", F(kNaN), "00 7E"},
    {"Half LittleEndian", I(1), "00 3C"},
    {"Half LittleEndian", B(true), "00 3C"},
    {"Half LittleEndian", F(5.960464477539063e-08), "01 00"},
    {"Half LittleEndian", F(2.9802322387695312e-08), "00 00"},  // half-way to the first step: even
    {"Half LittleEndian", F(8.940696716308594e-08), "02 00"},   // 1.5 steps: to even 2
    {"Half LittleEndian", F(1.00048828125), "00 3C"},           // 1 + half an ulp: to even
    {"Half LittleEndian", F(1.00146484375), "02 3C"},           // 1 + 1.5 ulp: to even
    {"Half LittleEndian", F(6.097555160522461e-05), "FF 03"},   // largest subnormal
    {"Half LittleEndian", Y("00"), kNothing},
    {"Half BigEndian", F(1.5), "3E 00"},

    {"Single LittleEndian", F(1.5), "00 00 C0 3F"},
    {"Single LittleEndian", T(" 1.5 "), "00 00 C0 3F"},
    {"Single LittleEndian", T("0.1"), "CD CC CC 3D"},
    {"Single LittleEndian", F(0.1), "CD CC CC 3D"},
    {"Single LittleEndian", T("0x10"), "00 00 80 41"},
    {"Single LittleEndian", I(16777217), "00 00 80 4B"},
    {"Single LittleEndian", T("1e39"),
     "!value 1e39 is out of range for Single LittleEndian (-3.4028234663852886e+38 to 3.4028234663852886e+38)"},
    {"Single BigEndian", F(1e39), "!value 1e+39 is out of range for Single BigEndian"},
    {"Single LittleEndian", F(3.4028234663852886e38), "FF FF 7F 7F"},
    {"Single LittleEndian", T("-inf"), "00 00 80 FF"},
    {"Single LittleEndian", T("abc"), kNothing},
    {"Single LittleEndian", Y("00"), kNothing},
    {"Single BigEndian", B(true), "3F 80 00 00"},
    {"Double LittleEndian", F(1.5), "00 00 00 00 00 00 F8 3F"},
    {"Double LittleEndian", T("-0x10"), "00 00 00 00 00 00 30 C0"},
    {"Double LittleEndian", I(9007199254740993), "00 00 00 00 00 00 40 43"},
    {"Double LittleEndian", U(kU64Max), "00 00 00 00 00 00 F0 43"},
    {"Double LittleEndian", T("1e400"), "!value 1e400 is out of range for Double LittleEndian"},
    {"Double LittleEndian", T("Infinity"), "00 00 00 00 00 00 F0 7F"},
    {"Double LittleEndian", T("1e-400"), "00 00 00 00 00 00 00 00"},
    {"Double LittleEndian", T("1.5.2"), kNothing},
    {"Double BigEndian", T("-Infinity"), "FF F0 00 00 00 00 00 00"},

    {"Q15.16 BigEndian", T(" 1.5 "), "00 01 80 00"},
    {"Q15.16 BigEndian", F(-0.5), "FF FF 80 00"},
    {"Q15.16 BigEndian", F(32767.99998474121), "7F FF FF FF"},
    {"Q15.16 BigEndian", F(1.0 / 131072), "00 00 00 00"},
    {"Q15.16 BigEndian", B(true), "00 01 00 00"},
    {"Q15.16 BigEndian", I(40000), "!value 40000 is out of range for Q15.16 BigEndian"},
    {"Q15.16 BigEndian", F(kNaN), "!value NaN is out of range"},
    {"Q15.16 BigEndian", T("0x10"), kNothing},
    {"Q15.16 LittleEndian", F(1.5), "00 80 01 00"},
    {"Q15.16 LittleEndian", I(-32768), "00 00 00 80"},

    {"UNIX Timestamp LittleEndian", T("1970-01-02 00:00:00"), "80 51 01 00"},
    {"UNIX Timestamp LittleEndian", T("2024-02-29 12:34:56"), "F0 79 E0 65"},
    {"UNIX Timestamp LittleEndian", T("+2024-01-01 00:00:00"), "80 00 92 65"},
    {"UNIX Timestamp LittleEndian", T("2024-01-01 00:00:00:99 extra"), "80 00 92 65"},
    {"UNIX Timestamp LittleEndian", T("2024-13-01 00:00:00"), "80 85 74 67"},  // carries into 2025
    {"UNIX Timestamp LittleEndian", T("2106-02-07 06:28:15"), "FF FF FF FF"},
    {"UNIX Timestamp LittleEndian", T("2106-02-07 06:28:16"),
     "!value 2106-02-07 06:28:16 is out of range for UNIX Timestamp LittleEndian (1970-01-01 00:00:00 to 2106-02-07 06:28:15)"},
    {"UNIX Timestamp LittleEndian", T("1969-12-31 23:59:59"), "!out of range"},
    {"UNIX Timestamp LittleEndian", T("2024-01-01T00:00:00"), kNothing},
    {"UNIX Timestamp LittleEndian", T("2024-01-01 00:00"), kNothing},
    {"UNIX Timestamp LittleEndian", T(" 2024-01-01 00:00:00"), kNothing},
    {"UNIX Timestamp LittleEndian", B(true), kNothing},
    {"UNIX Timestamp LittleEndian", Y("00"), kNothing},
    {"UNIX Timestamp LittleEndian", I(86400), "80 51 01 00"},
    {"UNIX Timestamp LittleEndian", F(86400.9), "80 51 01 00"},
    {"UNIX Timestamp LittleEndian", I(-1), "!value -1 is out of range"},
    {"UNIX Timestamp LittleEndian", I(4294967296), "!value 4294967296 is out of range"},
    {"UNIX Timestamp BigEndian", T("1970-01-02 00:00:00"), "00 01 51 80"},

    {"IP4", T("192.168.0.1"), "C0 A8 00 01"},
    {"IP4", T("+1.2.3.4"), "01 02 03 04"},
    {"IP4", T("1..2.3.4"), "!value 1..2.3.4 is not a valid IP4 address"},
    {"IP4", T("1.2.3.4.x"), "!not a valid IP4 address"},
    {"IP4", T("1.2.3"), "!not a valid IP4 address"},
    {"IP4", T("1.2.3.4.5"), "!not a valid IP4 address"},
    {"IP4", T("1.2.3.256"), "!not a valid IP4 address"},
    {"IP4", T(" 1.2.3.4"), "!not a valid IP4 address"},
    {"IP4", I(5), kNothing},
    {"MAC", T("aa:bb-cc:dd-ee:ff"), "AA BB CC DD EE FF"},
    {"MAC", T("00-1A-2B-3C-4D-5E"), "00 1A 2B 3C 4D 5E"},
    {"MAC", T("00-1A-2B-3C-4D"), "!value 00-1A-2B-3C-4D is not a valid MAC address"},
    {"MAC", T("00-1A-2B-3C-4D-5E-6F"), "!not a valid MAC address"},
    {"MAC", T("00-1A-2B-3C-4D-5G"), "!not a valid MAC address"},
    {"MAC", T("100-1A-2B-3C-4D-5E"), "!not a valid MAC address"},
    {"MAC", I(1), kNothing},

    {"BCD 8", T("42"), "42"},
    {"BCD 8", T(""), "00"},
    {"BCD 8", T("123"), "!value 123 is out of range for BCD 8 (0 to 99)"},
    {"BCD 8", T("4a"), kNothing},
    {"BCD 8", T(" 4"), kNothing},
    {"BCD 8", I(42), kNothing},
    {"BCD 16", T("5"), "00 05"},
    {"BCD 16", T("0123"), "01 23"},
    {"BCD 16", T("12345"), "!out of range for BCD 16 (0 to 9999)"},
    {"BCD 32", T("12345678"), "12 34 56 78"},
    {"BCD 64", T("1"), "00 00 00 00 00 00 00 01"},
    {"BCD 128", T(""), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"BCD 128", T(std::string(33, '1')), "!out of range"},

    {"Int128 LittleEndian", F(1e30), "00 00 00 00 00 00 75 46 D0 9C 2C 9F 0C 00 00 00"},
    {"Int128 LittleEndian", F(1.8e38), "!value 1.8e+38 is out of range for Int128 LittleEndian"},
    {"Int128 LittleEndian", F(kNaN), "!out of range"},
    {"Int128 LittleEndian", T("-1"), "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
    {"Int128 LittleEndian", T("+5"), "05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"Int128 LittleEndian", T(" 1"), kNothing},
    {"Int128 LittleEndian", I(-2), "FE FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
    {"Int128 LittleEndian", B(true), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"Int128 LittleEndian", U(kU64Max), "FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00"},
    {"Int128 LittleEndian", T("170141183460469231731687303715884105728"), "!out of range"},
    {"Int128 LittleEndian", Y("01"), kNothing},
    {"Int128 BigEndian", T("-170141183460469231731687303715884105728"),
     "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"UInt128 LittleEndian", T("340282366920938463463374607431768211455"),
     "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"},
    {"UInt128 LittleEndian", T("340282366920938463463374607431768211456"), "!out of range"},
    {"UInt128 LittleEndian", I(-1), "!value -1 is out of range for UInt128 LittleEndian"},
    {"UInt128 LittleEndian", F(-0.5), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {"UInt128 BigEndian", T("-1"), "!value -1 is out of range for UInt128 BigEndian"},
    {"UInt128 BigEndian", T("256"), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00"},
    {"UInt128 BigEndian", T("x"), kNothing},

    {"GUID", T("{00112233-4455-6677-8899-AABBCCDDEEFF}"), "33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"},
    {"GUID", T("00112233445566778899aabbccddeeff"), "33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"},
    {"GUID", T("0011223344556677"), kNothing},
    {"GUID", T("00112233445566778899aabbccddeeff0"), kNothing},
    {"GUID", I(1), kNothing},

    {"Decimal", T("1.5"), kNothing},
    {"Decimal", I(1), kNothing},
    {"Decimal", Y("01"), kNothing},

    {"UTF-8", T("AB"), "41 42 00"},
    {"UTF-8", T(""), "00"},
    {"UTF-8", T("\u20AC"), "E2 82 AC 00"},
    {"UTF-8", I(1), kNothing},
    {"UTF-8", Y("41"), kNothing},
    {"UTF-16 LittleEndian (Win)", T("A"), "41 00 00 00"},
    {"UTF-16 LittleEndian (Win)", T("\u00E9"), "E9 00 00 00"},
    {"UTF-16 LittleEndian (Win)", T("\U0001F600"), "3D D8 00 DE 00 00"},
    {"UTF-16 LittleEndian (Win)", T(""), "00 00"},
    {"UTF-16 LittleEndian (Win)", B(true), kNothing},

    {"Bytes", Y("01 02"), "01 02"},
    {"Bytes", Y(""), ""},
    {"Bytes", T(" 0a  FF "), "0A FF"},
    {"Bytes", T(""), ""},
    {"Bytes", T("0x0a"), kNothing},
    {"Bytes", T("100"), kNothing},
    {"Bytes", I(1), kNothing},

    {"Logix STRING", T("AB"), "02 00 00 00 41 42"},
    {"Logix STRING", I(-5), "02 00 00 00 2D 35"},
    {"Logix STRING", U(kU64Max), "14 00 00 00 31 38 34 34 36 37 34 34 30 37 33 37 30 39 35 35 31 36 31 35"},
    {"Logix STRING", B(true), "04 00 00 00 74 72 75 65"},
    {"Logix STRING", F(1.5), "03 00 00 00 31 2E 35"},
    {"Logix STRING", F(100.0), "03 00 00 00 31 30 30"},
    {"Logix STRING", F(1e-7), "09 00 00 00 30 2E 30 30 30 30 30 30 31"},
    {"Logix STRING", F(kNaN), "03 00 00 00 4E 61 4E"},
    {"Logix STRING", F(kInf), "03 00 00 00 69 6E 66"},
    {"Logix STRING", F(-kInf), "04 00 00 00 2D 69 6E 66"},
    {"Logix STRING", Y("41"), kNothing},

    {"VLQ", T("150"), "96 01"},
    {"VLQ", T("0"), "00"},
    {"VLQ", T("127"), "7F"},
    {"VLQ", T("128"), "80 01"},
    {"VLQ", T("+128"), "80 01"},
    {"VLQ", T("85070591730234615865843651857942052863"), "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 7F"},
    {"VLQ", T("85070591730234615865843651857942052864"), "!out of range for VLQ"},
    {"VLQ", T("-1"), "!value -1 is out of range for VLQ"},
    {"VLQ", T(" 1"), kNothing},
    {"VLQ", I(150), kNothing},
    {"VLQ Siemens UInt64", T("5"), "80 05"},
    {"VLQ Siemens UInt64", T("0"), "80 00"},
    {"VLQ Siemens UInt64", T("128"), "81 00"},
    {"VLQ Siemens UInt64", T("16383"), "FF 7F"},
    {"VLQ Siemens UInt64", T("16384"), "81 80 00"},
    {"VLQ Siemens UInt64", T("72057594037927935"), "FF FF FF FF FF FF FF 7F"},
    {"VLQ Siemens UInt64", T("72057594037927936"), "80 C0 80 80 80 80 80 80 00"},
    {"VLQ Siemens UInt64", T("18446744073709551615"), "FF FF FF FF FF FF FF FF FF"},
    {"VLQ Siemens UInt64", T("18446744073709551616"), "!out of range for VLQ Siemens UInt64"},
    {"VLQ Siemens UInt64", T("abc"), kNothing},
    {"VLQ Siemens UInt64", I(5), kNothing},

    {"DEC", T("1 2 255"), "01 02 FF"},
    {"DEC", T("+7"), "07"},
    {"DEC", T(""), ""},
    {"DEC", T("256"), kNothing},
    {"DEC", T("0x1"), kNothing},
    {"DEC", I(1), kNothing},
    {"HEX", T(" 0a  FF "), "0A FF"},
    {"HEX", T("a\tb\nc\u3000d"), "0A 0B 0C 0D"},
    {"HEX", T(""), ""},
    {"HEX", T("0x0a"), kNothing},
    {"HEX", T("1FF"), kNothing},
    {"HEX", I(1), kNothing},
};

// Sorts each row by the form of its expected text: no encoding and no reason, a refusal with a
// reason, or bytes. The first two differ in meaning: "abc" is not a number for Int8 at all, so
// there is nothing to explain, while 300 is a number that Int8 cannot hold.
TEST(DecoderCasesTest, Encode) {
    for (const auto& c : kEncodeCases) {
        auto got = decoder(c.type).encode(c.input);
        // Built before the branches so that each of them can name the row that failed. It
        // describes the input value because many rows share a type.
        std::string where = std::string(c.type) + " <- " + describe(c.input);
        if (c.want == kNothing) {
            // This must be an ASSERT, because the next line reads error(), which exists only when
            // there is no value. Dereferencing got in the message is sound, since the message is
            // built only when the assertion fails, and then a value is present. A failure here
            // ends the whole test, so later rows are not run.
            ASSERT_FALSE(got.has_value()) << where << ": got " << hex_of(*got);
            // An empty reason is part of the contract: encode_error_text replaces it with a
            // general message, so a decoder that began to fill it in would change what the user
            // reads.
            EXPECT_EQ(got.error().reason, "") << where;
        } else if (c.want.starts_with("!")) {
            // Guards the error() call below in the same way as the branch above.
            ASSERT_FALSE(got.has_value()) << where << ": got " << hex_of(*got);
            // Drops the "!" and looks for the rest anywhere in the reason, so a row can quote as
            // much as it cares about. "!value 300 is out of range for Int8" also matches when the
            // range "(-128 to 127)" follows. A lone "!" would match any reason, even an empty one.
            EXPECT_NE(got.error().reason.find(c.want.substr(1)), std::string::npos)
                << where << ": reason \"" << got.error().reason << "\"";
        } else {
            // Here the roles are reversed: error() in the message is read only when there is no
            // value, and the dereference below is reached only when there is one.
            ASSERT_TRUE(got.has_value()) << where << ": failed with \"" << got.error().reason << "\"";
            // Compared as text, so the table must use the spelling hex_of produces: upper-case
            // pairs with single spaces, and an empty string for zero bytes.
            EXPECT_EQ(hex_of(*got), c.want) << where;
        }
    }
}

// Keeps the tables complete when a decoder is added: registering one without a row in both tables
// fails here. It checks only that a row exists, not how many there are or whether edge cases are
// covered.
TEST(DecoderCasesTest, EveryDecoderAppearsInBothTables) {
    for (const Decoder* d : decoder_registry()) {
        // Declared inside the loop so that a match found for one decoder does not count for the
        // next.
        bool decoded = false, encoded = false;
        for (const auto& c : kDecodeCases) decoded = decoded || d->name() == c.type;
        for (const auto& c : kEncodeCases) encoded = encoded || d->name() == c.type;
        // EXPECT lets a single run list each decoder that lacks a row, and lets the encode check
        // run even when this one fails.
        EXPECT_TRUE(decoded) << d->name() << " has no decode case";
        EXPECT_TRUE(encoded) << d->name() << " has no encode case";
    }
}

// The encoding is a four-byte little-endian length followed by at most 82 bytes of text. Longer
// text is shortened rather than refused, and the limit counts UTF-8 bytes, not characters, so the
// cut must not leave half a character behind.
TEST(DecoderCasesTest, LogixStringCutsLongTextsAtCharacterBoundaries) {
    const Decoder& d = decoder("Logix STRING");
    auto ascii = d.encode(T(std::string(100, 'A')));
    ASSERT_TRUE(ascii);
    // 100 letters are cut to 82, and 4 + 82 = 86. An ASSERT, because the next line takes the first
    // four bytes and needs them to be there.
    ASSERT_EQ(ascii->size(), 86u);
    // 0x52 is 82: the length field holds the size after the cut, not the 100 bytes that were
    // passed in.
    EXPECT_EQ(hex_of({ascii->begin(), ascii->begin() + 4}), "52 00 00 00");

    // 81 ASCII bytes then a two-byte character: a cut at 82 would split it.
    auto split = d.encode(T(std::string(81, 'A') + "\u00E9B"));
    ASSERT_TRUE(split);
    // 81 + 2 = 83 is one byte too many, so the accented letter goes. The "B" after it goes too,
    // although one byte is still free: the text ends at the cut and is not filled up with later
    // characters.
    EXPECT_EQ(split->size(), 4u + 81u);
    // The lowest byte of the length is enough to check, since it comes first and a length of at
    // most 82 fits in it.
    EXPECT_EQ((*split)[0], 81);

    // A four-byte character straddling the limit is dropped whole.
    auto emoji = d.encode(T(std::string(80, 'A') + "\U0001F600"));
    ASSERT_TRUE(emoji);
    // 80 + 4 = 84 exceeds 82, so the text falls back to 80 bytes, leaving two of the 82 unused.
    EXPECT_EQ((*emoji)[0], 80);
    // Decoding the result shows that no stray bytes of the dropped character remain, since the
    // decoder would turn them into U+FFFD.
    EXPECT_TRUE(same(d.decode(*emoji), T(std::string(80, 'A'))));

    // Fitting exactly is kept whole.
    auto exact = d.encode(T(std::string(78, 'A') + "\U0001F600"));
    ASSERT_TRUE(exact);
    // 78 + 4 = 82 meets the limit exactly, which pins it as inclusive: a cut that began at 82
    // instead of above it would give 78 here.
    EXPECT_EQ((*exact)[0], 82);
}

TEST(DecoderCasesTest, EncodeErrorTextFallsBackForValuesWithoutForm) {
    // A default EncodeError has an empty reason, the case the table marks with kNothing. The
    // fallback keeps the user from seeing a blank message.
    EXPECT_EQ(encode_error_text(EncodeError{}), "encode failed");
    // A reason that is present comes back unchanged, with no prefix added. The type name X is made
    // up, because the function works on the text alone.
    EXPECT_EQ(encode_error_text(EncodeError{"value 1 is out of range for X (0 to 0)"}),
              "value 1 is out of range for X (0 to 0)");
}

}  // namespace
}  // namespace wb
