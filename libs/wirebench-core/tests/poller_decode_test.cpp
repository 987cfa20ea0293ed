// Turning span replies into values: bits and bit fields, padding to the decoder's width, the
// byte-order default, and the errors of failed, short and missing replies.

#include "poller_fakes.hpp"

#include <gtest/gtest.h>

namespace wb::poller {
namespace {

using namespace fake;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

struct DecodeCase {
    const char* type;
    std::uint64_t offset;
    std::uint8_t bit;
    std::uint32_t bits;
    Bytes reply;  // the whole span from offset 0
    json value;   // expected when error is empty
    const char* error;
};

// Each case has an 8-bit anchor at offset 0 so that the span starts at 0.
const DecodeCase kCases[] = {
    {"Bool", 2, 10, 1, {0, 0, 0, 0x04}, true, ""},          // bit 2 of byte 3
    {"Bool", 2, 10, 1, {0, 0, 0xFF, 0xFB}, false, ""},
    {"UInt16 LittleEndian", 0, 4, 12, {0x3F, 0xA5, 0x7C}, 2643, ""},  // bits 4..15 = 0xA53
    {"UInt8", 0, 0, 4, {0xF7}, 7, ""},
    {"Int32 BigEndian", 0, 0, 16, {0x12, 0x34}, 305397760, ""},  // padded to 12 34 00 00
    {"Int16 LittleEndian", 1, 0, 0, {0xAA}, 0, ""},            // no bytes, two zero bytes decoded
    {"UTF-8", 1, 0, 0, {0xAA}, "", ""},
    {"Float32", 0, 0, 32, {0, 0, 0, 0}, nullptr, "unknown type 'Float32'"},
    {"Int32", 0, 0, 32, {0, 0, 0, 0}, nullptr, "unknown type 'Int32'"},
    {"Decimal", 0, 0, 128, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1D, 0}, nullptr, "decode failed"},
};

TEST(PollerDecode, ValuesCutFromTheReply) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(fmt::format("{} at {}.{} ({} bits)", c.type, c.offset, c.bit, c.bits));
        Poller<Ads> p(Ads{}, {var("anchor", "UInt8", 0x4020u, 0, 0, 8), var("v", c.type, 0x4020u, c.offset, c.bit, c.bits)});
        ASSERT_EQ(p.spans().size(), 1u);
        ASSERT_LE(p.spans()[0].length, c.reply.size());
        auto values = p.decode_spans(std::vector<SpanResult>{bytes(c.reply)});
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values[1].name, "v");
        EXPECT_EQ(values[1].error, c.error);
        EXPECT_EQ(values[1].ok, std::string_view(c.error).empty());
        EXPECT_EQ(values[1].value, c.value);
    }
}

TEST(PollerDecode, AliasFollowsTheDriversByteOrder) {
    const Bytes reply = {0x00, 0x00, 0x01, 0x02};
    Poller<S7> s7(S7{}, {var("i", "int", kDB10, 0, 0, 32)});
    EXPECT_EQ(s7.decode_spans(std::vector<SpanResult>{bytes(reply)})[0].value, 0x0102);
    Poller<Modbus> mb(Modbus{}, {var("i", "int", kHolding, 0, 0, 32)});
    EXPECT_EQ(mb.decode_spans(std::vector<SpanResult>{bytes(reply)})[0].value, 0x02010000);
}

TEST(PollerDecode, FailedAndShortRepliesKeepTheLastGoodImage) {
    Poller<S7> p(S7{}, {var("a", "Int16 BigEndian", kDB10, 0, 0, 16), var("b", "Int16 BigEndian", kDB10, 6, 0, 16)});
    ASSERT_EQ(p.spans()[0].length, 8u);

    // Longer than the span: accepted, only the span's bytes kept.
    auto good = p.decode_spans(std::vector<SpanResult>{bytes({0, 1, 9, 9, 9, 9, 0, 2, 7, 7})});
    EXPECT_EQ(good[0].value, 1);
    EXPECT_EQ(good[1].value, 2);
    const Bytes image = {0, 1, 9, 9, 9, 9, 0, 2};
    EXPECT_EQ(p.core().span_bytes()[0], image);

    for (const auto& [result, text] : {std::pair{failed("no reply within 1000 ms"), "no reply within 1000 ms"},
                                       std::pair{bytes({1, 2, 3, 4, 5, 6}), "short reply: got 6 of 8 bytes"}}) {
        auto values = p.decode_spans(std::vector<SpanResult>{result});
        for (const auto& u : values) {
            EXPECT_FALSE(u.ok);
            EXPECT_TRUE(u.value.is_null());
            EXPECT_EQ(u.error, text);
        }
        EXPECT_EQ(p.core().span_status()[0].state, SpanState::Failed);
        EXPECT_EQ(p.core().span_status()[0].error, text);
        EXPECT_EQ(p.core().span_valid()[0], 0);
        EXPECT_EQ(p.core().span_bytes()[0], image);
    }
}

TEST(PollerDecode, SpansWithoutAResultAreNotPolled) {
    Poller<S7> p(S7{}, {var("a", "Int16 BigEndian", kDB10, 0, 0, 16), var("b", "Int16 BigEndian", kDB10, 100, 0, 16),
                        var("c", "Int16 BigEndian", kMerker, 0, 0, 16)},
                 {span_error_for_var("bad", "missing DBNumber")});
    ASSERT_EQ(p.spans().size(), 3u);
    p.decode_spans(std::vector<SpanResult>{bytes({0, 1}), bytes({0, 2}), failed("gone")});

    // Only the first span answers; results beyond the span count are ignored.
    auto values = p.decode_spans(std::vector<SpanResult>{bytes({0, 5})});
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].value, 5);
    EXPECT_EQ(values[1].error, "not polled");
    EXPECT_EQ(values[2].error, "not polled");
    EXPECT_EQ(values[3].name, "bad");  // rejected values follow, unchanged
    EXPECT_EQ(values[3].error, "missing DBNumber");
    EXPECT_EQ(p.core().span_status()[1].state, SpanState::Read);  // untouched
    EXPECT_EQ(p.core().span_status()[2].state, SpanState::Failed);
    EXPECT_EQ(p.core().span_status()[2].error, "gone");

    auto extra = p.decode_spans(std::vector<SpanResult>{bytes({0, 1}), bytes({0, 2}), bytes({0, 3}), failed("x")});
    EXPECT_EQ(extra[2].value, 3);
}

}  // namespace
}  // namespace wb::poller
