// Writing variables through the poller: read-modify-write of whole spans, the failures of a
// batch and how a link fault stops it, and never sending bytes the poller does not know.

#include "poller_fakes.hpp"

#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

namespace wb::poller {
namespace {

using namespace fake;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using testing::run_task;

// Sends one batch over a fresh link and waits for the outcome. batch is a parameter captured by
// reference, so it is still alive when the coroutine moves it out.
template <class D>
SessionResult<void> write(Poller<D>& p, Device<typename D::Key>& dev, std::vector<WriteRequest> batch) {
    Link<typename D::Key> link{dev};
    return run_task([&]() -> Task<SessionResult<void>> { co_return co_await p.write_values_by_name(link, std::move(batch)); });
}

// Gives the poller its known bytes. Tests that skip this start with nothing known, so a write that
// sets only part of a byte must read the device first.
template <class D>
std::vector<ValueUpdate> poll(Poller<D>& p, Device<typename D::Key>& dev) {
    Link<typename D::Key> link{dev};
    auto results = run_task([&]() -> Task<std::vector<SpanResult>> { co_return co_await p.read_spans(link); });
    return p.decode_spans(results);
}

// Success and an error without a list of failures both come back as an empty vector, so the tests
// here compare against lists that are not empty.
std::vector<WriteFailure> failures(const SessionResult<void>& r) {
    if (r) return {};
    const auto* m = r.error().failures();
    return m ? m->failures : std::vector<WriteFailure>{};
}

// Builds the expected entry for one group of variables that failed together. The code stays empty
// unless the test passes one.
WriteFailure expect_failure(std::vector<std::string> names, WriteErrorClass cls, std::string text,
                            std::optional<std::uint32_t> code = std::nullopt) {
    WriteFailure f(std::move(names), cls, std::move(text));
    f.code = code;
    return f;
}

TEST(PollerWrite, EmptyBatchDoesNothing) {
    Device<S7Key> dev;
    Poller<S7> p(S7{}, {var("a", "Int16 BigEndian", kDB10, 0, 0, 16)});
    EXPECT_TRUE(write(p, dev, {}));
    EXPECT_TRUE(dev.calls.empty());
    // An empty batch is not timed either, so it cannot distort the write statistics.
    EXPECT_EQ(p.stats().write_time.count, 0u);
}

TEST(PollerWrite, UnknownNamesFailAndTheRestIsWritten) {
    Device<S7Key> dev;
    // The last argument gives a variable that was turned down before polling. Its reason is added
    // to the "not a polled variable" message, while a wholly unknown name gets the bare message.
    Poller<S7> p(S7{}, {var("a", "Int16 BigEndian", kDB10, 0, 0, 16)}, {span_error_for_var("bad", "missing DBNumber")});
    auto r = write(p, dev, requests({{"nope", 1}, {"a", 5}, {"bad", 2}}));
    EXPECT_EQ(failures(r), (std::vector<WriteFailure>{
                               expect_failure({"nope"}, WriteErrorClass::GiveUp, "not a polled variable"),
                               expect_failure({"bad"}, WriteErrorClass::GiveUp, "not a polled variable: missing DBNumber"),
                           }));
    ASSERT_EQ(dev.writes().size(), 1u);
    EXPECT_EQ(dev.writes()[0].bytes, (Bytes{0x00, 0x05}));
    // Two names failed and one value was written, yet the whole batch counts as a single bad write
    // and not as a good one.
    EXPECT_EQ(p.stats().writes_bad, 1u);
    EXPECT_EQ(p.stats().writes_good, 0u);
}

TEST(PollerWrite, BitWritesChangeOnlyTheirBit) {
    Device<S7Key> dev;
    dev.set(kDB10, 0, {0x81, 0x42});
    Poller<S7> p(S7{}, {var("flag", "Bool", kDB10, 0, 3, 1), var("byte", "UInt8", kDB10, 1, 0, 8)});
    // The poll makes byte 0 known as 0x81. Without it the first case would need a read before its
    // write.
    poll(p, dev);

    struct Case {
        json value;
        Bytes sent;  // empty: nothing sent
        const char* error;
    };
    // Each case builds on the byte the one before it left: 0x81 with bit 3 set is 0x89, "yes"
    // clears the bit and gives 0x81 again, and "1" sets it once more. Bits 0 and 7 must survive
    // throughout.
    const Case cases[] = {
        {true, {0x89}, ""},  // the write span is the bit's byte, as last read
        {"yes", {0x81}, ""},  // neither "true" nor a non-zero number
        {"1", {0x89}, ""},
        {json::array({1}), {}, "cannot write value [1] to a bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        dev.calls.clear();
        auto r = write(p, dev, requests({{"flag", c.value}}));
        // A value that cannot become a bit is refused while encoding, so the device sees neither a
        // read nor a write.
        if (c.sent.empty()) {
            EXPECT_EQ(failures(r), (std::vector<WriteFailure>{expect_failure({"flag"}, WriteErrorClass::GiveUp, c.error)}));
            EXPECT_TRUE(dev.calls.empty());
        } else {
            EXPECT_TRUE(r);
            ASSERT_EQ(dev.calls.size(), 1u);  // known bytes: no read first
            EXPECT_EQ(dev.calls[0].bytes, c.sent);
        }
    }
}

TEST(PollerWrite, UnknownBytesAreReadFromTheDeviceFirst) {
    Device<S7Key> dev;
    dev.set(kDB10, 0, {0xF0, 0x0F, 0x55});
    // flag is in byte 0 and nibble in the upper half of byte 2. The write span also takes in byte
    // 1, which belongs to no variable and so can only come from the device.
    Poller<S7> p(S7{}, {var("flag", "Bool", kDB10, 0, 0, 1), var("nibble", "UInt8", kDB10, 2, 4, 4)});

    // Never polled: writing one bit or a bit field must not zero the device's other bits.
    ASSERT_TRUE(write(p, dev, requests({{"flag", true}, {"nibble", 0xA}})));
    ASSERT_EQ(dev.calls.size(), 2u);
    EXPECT_EQ(dev.calls[0].op, 'R');
    EXPECT_EQ(dev.calls[0].start, 0u);
    EXPECT_EQ(dev.calls[0].length, 3u);
    // 0xF0 with bit 0 set is 0xF1, 0x0F passes through unchanged, and 0x55 with its upper half
    // replaced by 0xA is 0xA5.
    EXPECT_EQ(dev.calls[1].bytes, (Bytes{0xF1, 0x0F, 0xA5}));
    EXPECT_EQ(dev.get(kDB10, 0, 3), (Bytes{0xF1, 0x0F, 0xA5}));

    // The bytes this session wrote are known now: no second read.
    dev.calls.clear();
    ASSERT_TRUE(write(p, dev, requests({{"flag", false}})));
    ASSERT_EQ(dev.calls.size(), 1u);
    // The span is cut for this batch alone, so it is one byte now: the 0xF1 written before, with
    // bit 0 cleared.
    EXPECT_EQ(dev.calls[0].bytes, (Bytes{0xF0}));
}

TEST(PollerWrite, ValuesThatSetEveryByteNeedNoRead) {
    Device<S7Key> dev;
    Poller<S7> p(S7{}, {var("w", "Int16 BigEndian", kDB10, 0, 0, 16), var("b", "UInt8", kDB10, 2, 0, 8)});
    // w fills bytes 0 and 1 and b fills byte 2, so no bit of the three-byte span is left to the
    // device and the only call is the write.
    ASSERT_TRUE(write(p, dev, requests({{"w", 0x1234}, {"b", 7}})));
    ASSERT_EQ(dev.calls.size(), 1u);
    EXPECT_EQ(dev.calls[0].bytes, (Bytes{0x12, 0x34, 0x07}));
}

TEST(PollerWrite, FailedReadBeforeWriteFailsTheWrite) {
    Poller<S7> p(S7{}, {var("flag", "Bool", kDB10, 0, 0, 1), var("m", "Bool", kMerker, 0, 0, 1)});
    {
        Device<S7Key> dev;
        // The error belongs to the base read of flag's span. Its text and code are passed on in
        // the write failure, and since the link itself still works, the batch goes on.
        dev.read_errors.push_back(error(2, "S7 item error 0x0A", 0x0A));
        auto r = write(p, dev, requests({{"flag", true}, {"m", true}}));
        EXPECT_EQ(failures(r), (std::vector<WriteFailure>{
                                   expect_failure({"flag"}, WriteErrorClass::GiveUp, "S7 item error 0x0A", 0x0A)}));
        EXPECT_EQ(dev.writes().size(), 1u);  // the other span still goes out
        EXPECT_EQ(dev.writes()[0].key, kMerker);
    }
    {
        Device<S7Key> dev;
        // The same step fails, but as a link fault. That ends the batch: m, whose span was not
        // tried yet, is reported as not sent with the same cause.
        dev.read_errors.push_back(error(0, "comm error: i/o error: reset"));
        auto r = write(p, dev, requests({{"flag", true}, {"m", true}}));
        EXPECT_EQ(failures(r), (std::vector<WriteFailure>{
                                   expect_failure({"flag"}, WriteErrorClass::LinkFault, "comm error: i/o error: reset"),
                                   expect_failure({"m"}, WriteErrorClass::LinkFault, "not sent: comm error: i/o error: reset")}));
        EXPECT_TRUE(dev.writes().empty());
    }
    {
        Device<S7Key> dev;
        // The read succeeds here but brings no bytes. The reply's length is checked against the
        // one byte needed, so the bit is not written over a made-up base.
        dev.read_cap = 0;
        auto r = write(p, dev, requests({{"flag", true}}));
        EXPECT_EQ(failures(r), (std::vector<WriteFailure>{
                                   expect_failure({"flag"}, WriteErrorClass::GiveUp, "short reply: got 0 of 1 bytes")}));
        EXPECT_TRUE(dev.writes().empty());
    }
}

TEST(PollerWrite, EncodeFailureStopsItsWholeSpan) {
    const std::pair<json, const char*> cases[] = {
        {json::array({1, 2}), "encode failed"},
        {json::array({300}), "a byte array must contain only integers 0..=255"},
    };
    for (const auto& [bad, text] : cases) {
        Device<Ads::Key> dev;
        // a and b lie side by side under one key and share a write span, while c has its own key
        // and span.
        Poller<Ads> p(Ads{}, {var("a", "Int16 LittleEndian", 0x4020u, 0, 0, 16), var("b", "Int16 LittleEndian", 0x4020u, 2, 0, 16),
                              var("c", "Int16 LittleEndian", 0x4021u, 0, 0, 16)});
        auto r = write(p, dev, requests({{"a", 1}, {"b", bad}, {"c", 3}}));
        // The span goes out as one request, so the bad value for b holds back a as well, and both
        // names stand in one failure entry.
        EXPECT_EQ(failures(r), (std::vector<WriteFailure>{expect_failure({"a", "b"}, WriteErrorClass::GiveUp, text)}));
        ASSERT_EQ(dev.writes().size(), 1u);  // only the other span
        EXPECT_EQ(dev.writes()[0].key, 0x4021u);
    }
    Device<Ads::Key> dev;
    Poller<Ads> p(Ads{}, {var("a", "Int16 LittleEndian", 0x4020u, 0, 0, 16), var("t", "NoSuchType", 0x4020u, 2, 0, 16)});
    // An unknown type is reported the same way as a bad value. a and t form the only span, so the
    // device is not called at all.
    auto r = write(p, dev, requests({{"a", 1}, {"t", 2}}));
    EXPECT_EQ(failures(r), (std::vector<WriteFailure>{
                               expect_failure({"a", "t"}, WriteErrorClass::GiveUp, "unknown type 'NoSuchType'")}));
    EXPECT_TRUE(dev.calls.empty());
}

TEST(PollerWrite, SameVariableTwiceSendsTheLaterValue) {
    Device<Ads::Key> dev;
    Poller<Ads> p(Ads{}, {var("a", "Int16 LittleEndian", 0x4020u, 0, 0, 16)});
    // Both requests fall into one span and are applied in batch order, so 2 overwrites 1 before
    // the single write goes out.
    ASSERT_TRUE(write(p, dev, requests({{"a", 1}, {"a", 2}})));
    ASSERT_EQ(dev.writes().size(), 1u);
    EXPECT_EQ(dev.writes()[0].bytes, (Bytes{2, 0}));

    dev.write_errors.push_back(error(1, "ADS error: 1793", 1793));
    auto r = write(p, dev, requests({{"a", 1}, {"a", 2}}));
    // The name is listed twice, once for each request, although only one write was attempted.
    EXPECT_EQ(failures(r), (std::vector<WriteFailure>{
                               expect_failure({"a", "a"}, WriteErrorClass::GiveUp, "ADS error: 1793", 1793)}));
}

TEST(PollerWrite, LinkFaultStopsTheBatchRetryDoesNot) {
    // These make three write spans: a and b are too far apart to be joined, and c has another key.
    const std::vector<PollVariable<S7Key>> vars = {var("a", "Int16 BigEndian", kDB10, 0, 0, 16),
                                                   var("b", "Int16 BigEndian", kDB10, 100, 0, 16),
                                                   var("c", "Int16 BigEndian", kMerker, 0, 0, 16)};
    {
        Device<S7Key> dev;
        Poller<S7> p(S7{}, vars);
        dev.write_errors.push_back(error(0, "comm error: broken pipe"));
        auto r = write(p, dev, requests({{"a", 1}, {"b", 2}, {"c", 3}}));
        // a carries the real error. The spans after it are gathered into one entry, with "not
        // sent:" in front of the same text.
        EXPECT_EQ(failures(r), (std::vector<WriteFailure>{
                                   expect_failure({"a"}, WriteErrorClass::LinkFault, "comm error: broken pipe"),
                                   expect_failure({"b", "c"}, WriteErrorClass::LinkFault, "not sent: comm error: broken pipe")}));
        // The device log includes attempts that failed, so this one entry is the write of a, and
        // nothing followed it.
        EXPECT_EQ(dev.writes().size(), 1u);
    }
    {
        Device<S7Key> dev;
        Poller<S7> p(S7{}, vars);
        dev.write_errors.push_back(error(1, "S7 error class 0x83", 0x8304));
        auto r = write(p, dev, requests({{"a", 1}, {"b", 2}, {"c", 3}}));
        // The Retry class concerns only a. The link is still usable, so b and c are written, and
        // the three logged writes include the failed one.
        EXPECT_EQ(failures(r), (std::vector<WriteFailure>{
                                   expect_failure({"a"}, WriteErrorClass::Retry, "S7 error class 0x83", 0x8304)}));
        EXPECT_EQ(dev.writes().size(), 3u);
    }
    {
        // A link fault on the last span has nothing left to report as not sent.
        Device<S7Key> dev;
        Poller<S7> p(S7{}, vars);
        // The two empty entries let a and b through, so the fault falls on c.
        dev.write_errors = {std::nullopt, std::nullopt, error(0, "comm error: closed")};
        auto r = write(p, dev, requests({{"a", 1}, {"b", 2}, {"c", 3}}));
        EXPECT_EQ(failures(r).size(), 1u);
    }
}

TEST(PollerWrite, BitFieldsAndShortTextsKeepTheirNeighbours) {
    Device<Ads::Key> dev;
    dev.set(0x4020u, 0, {0x3F, 0xA5, 'W', 'X', 'Y', 'Z'});
    // field starts at bit 4 of byte 0 and runs to the end of byte 1, so it shares byte 0 with four
    // bits that are not its own. text holds four bytes from offset 2.
    Poller<Ads> p(Ads{}, {var("field", "UInt16 LittleEndian", 0x4020u, 0, 4, 12), var("text", "UTF-8", 0x4020u, 2, 0, 32)});
    poll(p, dev);

    ASSERT_TRUE(write(p, dev, requests({{"field", 0xABC}})));
    // 0xABC moved up by four bits is 0xABC0, and the kept 0xF makes it 0xABCF, stored low byte
    // first as {0xCF, 0xAB}.
    EXPECT_EQ(dev.get(0x4020u, 0, 2), (Bytes{0xCF, 0xAB}));  // the low four bits kept 0xF

    ASSERT_TRUE(write(p, dev, requests({{"text", "ab"}})));
    EXPECT_EQ(dev.get(0x4020u, 2, 4), (Bytes{'a', 'b', 0, 'Z'}));  // "ab" and its terminator
    // Six characters are cut to the variable's four bytes, which leaves no room for a terminator.
    ASSERT_TRUE(write(p, dev, requests({{"text", "abcdef"}})));
    EXPECT_EQ(dev.get(0x4020u, 2, 4), (Bytes{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(dev.get(0x4020u, 6, 2), (Bytes{0, 0}));  // nothing beyond the variable
}

TEST(PollerWrite, WrittenBytesShowInTheImageAndServeLaterWrites) {
    Device<S7Key> dev;
    dev.set(kDB10, 0, {1, 2, 3, 4});
    Poller<S7> p(S7{}, {var("w", "Int16 BigEndian", kDB10, 0, 0, 16), var("x", "Int16 BigEndian", kDB10, 2, 0, 16),
                        var("m0", "Bool", kMerker, 0, 0, 1), var("m1", "Bool", kMerker, 0, 1, 1)});
    poll(p, dev);
    ASSERT_TRUE(write(p, dev, requests({{"w", 0x0A0B}})));
    // The image takes the written bytes without a new poll. Bytes 2 and 3 belong to x and keep the
    // values read before.
    EXPECT_EQ(p.memory_view()[0].blocks[0].bytes, (Bytes{0x0A, 0x0B, 3, 4}));

    // A span whose read failed is left alone by the image...
    dev.read_errors = {std::nullopt, error(0, "gone")};
    // The first poll read both spans. In this one Merker fails, and its bytes no longer count as
    // known, so the next write of m0 has to read first.
    poll(p, dev);
    dev.calls.clear();
    ASSERT_TRUE(write(p, dev, requests({{"m0", true}})));
    EXPECT_EQ(dev.reads(), 1u);  // Merker never read: its other bits are fetched first
    dev.calls.clear();
    // ...but the byte written is remembered for the next write of a neighbouring bit.
    ASSERT_TRUE(write(p, dev, requests({{"m1", true}})));
    EXPECT_EQ(dev.reads(), 0u);
    // Bit 0 was set by the write of m0 and bit 1 is set now, which gives 0x03 without a read.
    EXPECT_EQ(dev.writes()[0].bytes, (Bytes{0x03}));
}

TEST(PollerWrite, ModbusWriteSpansComeFromThePlannerInWriteMode) {
    Device<MbKey> dev;
    // Registers 0 and 3: 4 bytes apart, one read span (gap limit 10), two writes (gap limit 2).
    Poller<Modbus> p(Modbus{}, {var("r0", "Int16 LittleEndian", kHolding, 0, 0, 16),
                                var("r3", "Int16 LittleEndian", kHolding, 6, 0, 16)});
    EXPECT_EQ(p.spans().size(), 1u);
    // r0 ends at byte 2 and r3 begins at byte 6. A joined write would also have to send the
    // registers between them, which no variable asked for.
    ASSERT_TRUE(write(p, dev, requests({{"r0", 1}, {"r3", 2}})));
    ASSERT_EQ(dev.writes().size(), 2u);
    EXPECT_EQ(dev.writes()[0].start, 0u);
    EXPECT_EQ(dev.writes()[1].start, 6u);

    // Readable in one request (250 bytes) but not writable in one (246).
    Poller<Modbus> big(Modbus{}, {var("blob", "Bytes", kHolding, 0, 0, 248 * 8)});
    EXPECT_EQ(big.spans().size(), 1u);
    auto r = write(big, dev, requests({{"blob", json::array({1})}}));
    // The 248 bytes fit a read, so the variable is still polled, but they are 2 over the write
    // limit. The limit is checked separately for each direction.
    EXPECT_EQ(failures(r), (std::vector<WriteFailure>{expect_failure(
                               {"blob"}, WriteErrorClass::GiveUp, "needs 248 bytes, more than the 246 bytes one request can carry")}));
}

TEST(PollerWrite, VariableThePlannerLeavesOutIsReported) {
    Device<MbKey> dev;
    Modbus plain;
    plain.optimize_gaps = false;
    // 125 * 16 bits are 250 bytes, above the 246 of a register write. With optimize_gaps off the
    // planner returns no write span for huge, so the poller has to notice that a requested
    // variable is in none of the spans and report it.
    Poller<Modbus> p(plain, {var("huge", "Bytes", kHolding, 0, 0, 125 * 16), var("r", "Int16 LittleEndian", kHolding, 400, 0, 16)});
    auto r = write(p, dev, requests({{"huge", json::array({1})}, {"r", 1}}));
    EXPECT_EQ(failures(r), (std::vector<WriteFailure>{
                               expect_failure({"huge"}, WriteErrorClass::GiveUp, "no write request covers this variable")}));
    // The one write is that of r: a variable without a span does not hold back the rest of the
    // batch.
    EXPECT_EQ(dev.writes().size(), 1u);
}

}  // namespace
}  // namespace wb::poller
