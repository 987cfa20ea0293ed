// A simulator's variables read and written through the poller over its store, synchronously.

#include "poller_fakes.hpp"

#include <gtest/gtest.h>

namespace wb::poller {
namespace {

using namespace fake;
using Bytes = std::vector<std::uint8_t>;

// Three calls are expected because a and b share a key but lie 98 bytes apart, too far for one S7
// span, and m has another key. The calls follow the order of the variables.
TEST(PollerSim, ReadValuesReadsEverySpanFromTheStore) {
    Device<S7Key> dev;
    Store<S7Key> store{dev};
    dev.set(kDB10, 0, {0, 7});
    dev.set(kMerker, 0, {0x01});
    SimulatorPoller<S7> sim(Poller<S7>(S7{}, {var("a", "Int16 BigEndian", kDB10, 0, 0, 16),
                                              var("b", "Int16 BigEndian", kDB10, 100, 0, 16), var("m", "Bool", kMerker, 0, 0, 1)}));
    auto values = server_read_values(sim, store);
    ASSERT_EQ(dev.calls.size(), 3u);
    EXPECT_EQ(dev.calls[0].key, kDB10);
    EXPECT_EQ(dev.calls[1].start, 100u);
    EXPECT_EQ(dev.calls[2].key, kMerker);
    ASSERT_EQ(values.size(), 3u);
    // The stored bytes {0, 7} are big-endian, so the value is 0 * 256 + 7.
    EXPECT_EQ(values[0].value, 7);
    EXPECT_EQ(values[2].value, true);
    // Three spans read well and the counter stands at 1, so it counts whole polls, not spans.
    EXPECT_EQ(sim.poller.stats().reads_good, 1u);

    // A store error is that span's read error; the others are unaffected.
    dev.read_errors = {std::nullopt, error(0, "range not held")};
    // Queued read errors are used up in call order: the empty entry lets a succeed, the second
    // fails b, and m finds the queue empty.
    values = server_read_values(sim, store);
    EXPECT_TRUE(values[0].ok);
    EXPECT_EQ(values[1].error, "range not held");
    EXPECT_TRUE(values[2].ok);
    EXPECT_EQ(sim.poller.stats().reads_bad, 1u);
}

TEST(PollerSim, WriteValueOfAnUnknownNameLeavesTheStoreAlone) {
    Device<S7Key> dev;
    Store<S7Key> store{dev};
    SimulatorPoller<S7> sim(Poller<S7>(S7{}, {var("a", "Int16 BigEndian", kDB10, 0, 0, 16)}));
    // The name is resolved before the store is touched, so not even a base read may show up in
    // dev.calls.
    auto r = server_write_by_name(sim, store, "nope", 1);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().failures(), nullptr);
    const auto& f = r.error().failures()->failures;
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].message, "not a polled variable");
    EXPECT_EQ(f[0].error_class, WriteErrorClass::GiveUp);
    EXPECT_TRUE(dev.calls.empty());
}

// After read_values a client sets bit 7 of the byte; the host then sets bit 0 through
// write_value. The store's current content is the base, so the client's bit stays.
template <class D>
void client_write_survives(D driver, typename D::Key key) {
    Device<typename D::Key> dev;
    Store<typename D::Key> store{dev};
    dev.set(key, 0, {0x00, 0x00});
    // b0 and b7 share byte 0 and w fills byte 1, so writing b0 has neighbours both inside its own
    // byte and beside it.
    SimulatorPoller<D> sim(Poller<D>(driver, {var("b0", "Bool", key, 0, 0, 1), var("b7", "Bool", key, 0, 7, 1),
                                              var("w", "UInt8", key, 1, 0, 8)}));
    server_read_values(sim, store);
    // This must come after the read above: the poller has already seen zeros, and only a fresh
    // look at the store can reveal the new bytes.
    dev.set(key, 0, {0x80, 0x5A});  // a client's write
    ASSERT_TRUE(server_write_by_name(sim, store, "b0", true));
    // 0x80 with bit 0 set is 0x81. A base kept from the earlier read would give 0x01 and lose the
    // client's bit.
    EXPECT_EQ(dev.get(key, 0, 2), (Bytes{0x81, 0x5A}));

    auto values = server_read_values(sim, store);
    EXPECT_EQ(values[0].value, true);
    EXPECT_EQ(values[1].value, true);
    EXPECT_EQ(values[2].value, 0x5A);
}

TEST(PollerSim, ClientWritesSurviveHostWritesInEveryDriver) {
    {
        // All drivers run the same helper, so a failing line in it would not tell which driver
        // broke without this trace.
        SCOPED_TRACE("ABx");
        client_write_survives(Abx{}, kN7);
    }
    {
        SCOPED_TRACE("ADS");
        client_write_survives(Ads{}, Ads::Key{0x4020});
    }
    {
        SCOPED_TRACE("CLX");
        client_write_survives(Clx{}, std::string("Tag"));
    }
    {
        SCOPED_TRACE("S7");
        client_write_survives(S7{}, kDB10);
    }
    {
        SCOPED_TRACE("Modbus");
        client_write_survives(Modbus{}, kHolding);
    }
}

TEST(PollerSim, StoreThatCannotGiveTheBaseFailsTheWrite) {
    Device<MbKey> dev;
    Store<MbKey> store{dev};
    SimulatorPoller<Modbus> sim(Poller<Modbus>(Modbus{}, {var("c", "Bool", kCoils, 0, 3, 1), var("r", "Int16 LittleEndian", kHolding, 0, 0, 16)}));
    // c is bit 3 of a coil byte, so its write needs the other seven bits. With the base read
    // failing, those are unknown and nothing may be sent.
    dev.read_errors = {error(kMbOther, "range not held")};
    auto r = server_write_by_name(sim, store, "c", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "c: range not held");
    EXPECT_TRUE(dev.writes().empty());

    // A value that sets every byte of its span needs no base.
    dev.read_errors = {error(kMbOther, "range not held")};
    // The 16-bit value fills both bytes, 0x34 then 0x12. A base read here would hit the queued
    // error and fail the write.
    ASSERT_TRUE(server_write_by_name(sim, store, "r", 0x1234));
    EXPECT_EQ(dev.get(kHolding, 0, 2), (Bytes{0x34, 0x12}));
}

}  // namespace
}  // namespace wb::poller
