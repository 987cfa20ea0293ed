// The fixed per-driver tables: key texts, alignment and the classes of failed writes.

#include "wirebench/core/varcontroller/drivers.hpp"

#include <gtest/gtest.h>

namespace wb::poller {
namespace {

// The first argument of abx_key_text is the file type, which picks the letters, and the second is
// the file number: 9 and 12 give ST12.
TEST(PollerDrivers, KeyTexts) {
    EXPECT_EQ(abx_key_text(7, 7), "N7");
    EXPECT_EQ(abx_key_text(9, 12), "ST12");
    EXPECT_EQ(abx_key_text(0, 0), "O0");
    // ADS groups are written in hex with at least four digits, so 0x20 is padded to 0x0020 while a
    // longer value keeps all its digits.
    EXPECT_EQ(ads_key_text(0x4020), "0x4020");
    EXPECT_EQ(ads_key_text(0xF005), "0xF005");
    EXPECT_EQ(ads_key_text(0x20), "0x0020");
    EXPECT_EQ(ads_key_text(0x12345678), "0x12345678");
    EXPECT_EQ(modbus_key_text(1, 3), "S1 HoldingRegister");
    EXPECT_EQ(modbus_key_text(247, 0), "S247 DiscreteInput");
    // The S7 number appears for DB and DI; the other areas checked here are given by name alone.
    EXPECT_EQ(s7_key_text(10, 0x84), "DB10");
    EXPECT_EQ(s7_key_text(3, 0x85), "DI3");
    EXPECT_EQ(s7_key_text(0, 0x83), "Memory");
    EXPECT_EQ(s7_key_text(0, 0x1C), "Counter");
    EXPECT_EQ(s7_key_text(0, 0x86), "LocalData");
    EXPECT_EQ(s7_key_text(0, 0x1D), "Timer");
}

// A range is a start and a length in bytes. Alignment moves the start down and the end up to
// element borders: for 4-byte elements, 6 with length 6 covers bytes 6 to 11 and becomes 4 with
// length 8.
TEST(PollerDrivers, Alignment) {
    EXPECT_EQ(abx_align_span(8, SpanRange{6, 6}), (SpanRange{4, 8}));    // F: 4-byte elements
    EXPECT_EQ(abx_align_span(7, SpanRange{3, 1}), (SpanRange{2, 2}));    // N: 2-byte elements
    EXPECT_EQ(abx_align_span(4, SpanRange{0, 0}), (SpanRange{0, 6}));    // T: at least one element
    EXPECT_EQ(abx_max_span_length(9), 168u);
    // 240 is a multiple of the 6-byte element above, so a span of full length ends on an element
    // border.
    EXPECT_EQ(abx_max_span_length(4), 240u);
    EXPECT_EQ(align_span_even(3, SpanRange{7, 1}), (SpanRange{6, 2}));
    // The start is already even, but the end at 5 is rounded up to 6, which makes the length 4.
    EXPECT_EQ(align_span_even(2, SpanRange{2, 3}), (SpanRange{2, 4}));
    EXPECT_EQ(align_span_even(1, SpanRange{7, 1}), (SpanRange{7, 1}));  // coils untouched
    EXPECT_EQ(ads_limits(0xF005).separate, true);
    EXPECT_EQ(ads_limits(0x4020).extent, 99u);
}

struct ClassCase {
    const char* what;
    WriteFailure failure;
    WriteErrorClass cls;
    // Empty where the error carries no device code, which differs from a code of zero.
    std::optional<std::uint32_t> code;
};

TEST(PollerDrivers, WriteErrorClasses) {
    using C = WriteErrorClass;
    // Two status bytes are packed with the first one high: 0x30 and 0x00 give 0x3000, and the S7
    // header pair 0x83 and 0x04 gives 0x8304. An S7 item error has just its own byte, and ADS
    // codes pass unchanged.
    const ClassCase cases[] = {
        {"abx comm", abx_classify_write_error({"v"}, AbxErrorKind::Comm, 0, 0, "t"), C::LinkFault, std::nullopt},
        {"abx closed", abx_classify_write_error({"v"}, AbxErrorKind::Closed, 0, 0, "t"), C::LinkFault, std::nullopt},
        {"abx protocol", abx_classify_write_error({"v"}, AbxErrorKind::Protocol, 0, 0, "t"), C::LinkFault, std::nullopt},
        {"abx sts 0x30", abx_classify_write_error({"v"}, AbxErrorKind::PcccStatus, 0x30, 0x00, "t"), C::Retry, 0x3000},
        {"abx sts 0xC0", abx_classify_write_error({"v"}, AbxErrorKind::PcccStatus, 0xC0, 0x01, "t"), C::Retry, 0xC001},
        {"abx sts 0x10", abx_classify_write_error({"v"}, AbxErrorKind::PcccStatus, 0x10, 0x07, "t"), C::GiveUp, 0x1007},
        {"abx message", abx_classify_write_error({"v"}, AbxErrorKind::Message, 0, 0, "t"), C::GiveUp, std::nullopt},
        {"abx timeout", abx_classify_write_error({"v"}, AbxErrorKind::Timeout, 0, 0, "t"), C::Retry, std::nullopt},
        {"abx message 2", abx_classify_write_error({"v"}, AbxErrorKind::SecondMessage, 0, 0, "t"), C::Retry, std::nullopt},
        {"ads link", ads_classify_write_error({"v"}, AdsErrorKind::Link, 0, "t"), C::LinkFault, std::nullopt},
        {"ads 1861", ads_classify_write_error({"v"}, AdsErrorKind::Reply, 1861, "t"), C::Retry, 1861},
        {"ads 1862", ads_classify_write_error({"v"}, AdsErrorKind::Reply, 1862, "t"), C::Retry, 1862},
        {"ads 1793", ads_classify_write_error({"v"}, AdsErrorKind::Reply, 1793, "t"), C::GiveUp, 1793},
        {"ads message", ads_classify_write_error({"v"}, AdsErrorKind::Message, 0, "t"), C::GiveUp, std::nullopt},
        {"s7 link", s7_classify_write_error({"v"}, S7ErrorKind::Link, 0, 0, "t"), C::LinkFault, std::nullopt},
        {"s7 0x83", s7_classify_write_error({"v"}, S7ErrorKind::Header, 0x83, 0x04, "t"), C::Retry, 0x8304},
        {"s7 0x81", s7_classify_write_error({"v"}, S7ErrorKind::Header, 0x81, 0x04, "t"), C::GiveUp, 0x8104},
        {"s7 item", s7_classify_write_error({"v"}, S7ErrorKind::Item, 0, 0x0A, "t"), C::GiveUp, 0x0A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.failure.error_class, c.cls);
        EXPECT_EQ(c.failure.code, c.code);
        // Whatever the class, the variable names and the message must arrive unaltered.
        EXPECT_EQ(c.failure.names, std::vector<std::string>{"v"});
        EXPECT_EQ(c.failure.message, "t");
    }
}

}  // namespace
}  // namespace wb::poller
