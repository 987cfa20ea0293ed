// The pieces every server shares to stay bounded: the accept back-off, the connection slots and
// the descriptor limit.

#include "wirebench/host/server_bounds.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <vector>

namespace wb::host {
namespace {

using namespace std::chrono_literals;

TEST(AcceptBackoffTest, DoublesFromTenMillisecondsUpToOneSecondAndStartsAgainAfterASuccess) {
    AcceptBackoff backoff;
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 9; ++i) waits.push_back(backoff.failed());
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms}));
    backoff.succeeded();
    EXPECT_EQ(backoff.failed(), 10ms);
}

struct Held {
    std::unique_ptr<ConnectionSlots::Slot> slot;
    int evictions = 0;
};

// Takes a slot whose evictor counts on `held`.
bool take_into(ConnectionSlots& slots, Held& held) {
    held.slot = slots.take();
    if (!held.slot) return false;
    held.slot->set_evictor([&held] { ++held.evictions; });
    return true;
}

TEST(ConnectionSlotsTest, AFullSetEvictsTheLongestWaitingAndRefusesWhenAllAreBusy) {
    auto slots = ConnectionSlots::create(3);
    Held a, b, c;
    ASSERT_TRUE(take_into(*slots, a));
    ASSERT_TRUE(take_into(*slots, b));
    ASSERT_TRUE(take_into(*slots, c));
    EXPECT_EQ(slots->open(), 3u);
    a.slot->busy();  // a showed it is a well-behaved peer

    // The newcomer takes the place of b, the one waiting longest; a is never evicted.
    Held d;
    ASSERT_TRUE(take_into(*slots, d));
    EXPECT_EQ(a.evictions, 0);
    EXPECT_EQ(b.evictions, 1);
    EXPECT_EQ(c.evictions, 0);
    EXPECT_EQ(slots->open(), 3u);
    b.slot.reset();  // the evicted connection ends later; its place was free already
    EXPECT_EQ(slots->open(), 3u);

    // A slot without an evictor yet (its connection is still starting) is not evicted either.
    c.slot->busy();
    Held e;
    e.slot = slots->take();
    ASSERT_TRUE(e.slot);
    EXPECT_EQ(d.evictions, 1);
    d.slot.reset();
    EXPECT_FALSE(slots->take()) << "a, c busy and e without an evictor";
    EXPECT_EQ(slots->refused(), 1u);
    EXPECT_EQ(slots->evicted(), 2u);

    // Ending a connection frees its place; a busy one that waits again is evictable again.
    e.slot.reset();
    Held f;
    ASSERT_TRUE(take_into(*slots, f));
    f.slot->busy();
    a.slot->waiting();
    Held g;
    ASSERT_TRUE(take_into(*slots, g));
    EXPECT_EQ(a.evictions, 1);
}

TEST(DescriptorLimitTest, RaisesTheSoftLimitToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max > 64) {
        rlimit lowered = before;
        lowered.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    const auto raised = raise_descriptor_limit();
    ASSERT_TRUE(raised.has_value()) << raised.error();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(*raised, static_cast<std::uint64_t>(before.rlim_max));
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace wb::host
