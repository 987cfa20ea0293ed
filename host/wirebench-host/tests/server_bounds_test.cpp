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

// A clock the test steps by hand.
struct FakeClock {
    ConnectionSlots::Clock::time_point now{std::chrono::hours(1)};
    std::function<ConnectionSlots::Clock::time_point()> fn() {
        return [this] { return now; };
    }
};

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

// A full set of three: which connection a newcomer takes the place of, if any, and when room
// comes otherwise. Each connection was accepted `age` ago and since then sent nothing (waiting)
// or showed it is a client (busy); one without an evictor is still starting.
TEST(ConnectionSlotsTest, ANewcomerTakesOnlyThePlaceOfAConnectionSilentForTheGraceTime) {
    constexpr auto kGrace = 3s;
    struct Conn {
        std::chrono::milliseconds age;
        bool busy = false;
        bool evictor = true;
    };
    struct Case {
        const char* what;
        std::vector<Conn> held;
        int evicted;                        // index into held, or -1: the newcomer gets no slot
        std::chrono::milliseconds room_in;  // from now; -1 ms: only an end or change makes room
    };
    const Case cases[] = {
        {"all silent past the grace: the longest silent goes", {{5s}, {4s}, {3500ms}}, 0, 0ms},
        {"silent exactly the grace time counts as past it", {{3s}, {1s}, {2s}}, 0, 0ms},
        {"a request still on its way keeps its place", {{2s}, {1s}, {0ms}}, -1, 1s},
        {"a client that showed itself is never taken", {{10s, true}, {4s}, {1s}}, 1, 0ms},
        {"every place held by clients: nobody goes", {{10s, true}, {9s, true}, {8s, true}}, -1, -1ms},
        {"a connection still starting is not taken", {{10s, false, false}, {4s}, {1s}}, 1, 0ms},
        {"silent ones too young beside clients: room when the oldest passes the grace",
         {{10s, true}, {2500ms}, {500ms}}, -1, 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        const auto start = clock.now;
        auto slots = ConnectionSlots::create(3, kGrace, clock.fn());
        std::vector<Held> held(c.held.size());
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            clock.now = start - c.held[i].age;
            if (c.held[i].evictor) {
                ASSERT_TRUE(take_into(*slots, held[i]));
            } else {
                held[i].slot = slots->take();
                ASSERT_TRUE(held[i].slot);
            }
            if (c.held[i].busy) held[i].slot->busy();
        }
        clock.now = start;
        const auto room = slots->room_at();
        if (c.room_in < 0ms) {
            EXPECT_EQ(room, ConnectionSlots::Clock::time_point::max());
        } else {
            EXPECT_LE(room, start + c.room_in);
            if (c.room_in > 0ms) EXPECT_EQ(room, start + c.room_in);
        }
        Held newcomer;
        EXPECT_EQ(take_into(*slots, newcomer), c.evicted >= 0);
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(held[i].evictions, static_cast<int>(i) == c.evicted ? 1 : 0) << i;
        }
        EXPECT_EQ(slots->open(), 3u);
        EXPECT_EQ(slots->evicted(), c.evicted >= 0 ? 1u : 0u);
        EXPECT_EQ(slots->refused(), c.evicted >= 0 ? 0u : 1u);
    }
}

TEST(ConnectionSlotsTest, EndsAndChangesMakeRoomAndAreAnnounced) {
    FakeClock clock;
    auto slots = ConnectionSlots::create(2, 3s, clock.fn());
    int changes = 0;
    slots->on_change([&changes] { ++changes; });
    EXPECT_EQ(slots->room_at(), ConnectionSlots::Clock::time_point::min()) << "free places";
    Held a, b;
    ASSERT_TRUE(take_into(*slots, a));
    ASSERT_TRUE(take_into(*slots, b));
    EXPECT_EQ(changes, 2) << "each evictor set may make room";
    a.slot->busy();
    b.slot->busy();
    EXPECT_EQ(slots->room_at(), ConnectionSlots::Clock::time_point::max());

    // A client that starts a request again waits from then on, not from its accept.
    clock.now += 10s;
    a.slot->waiting();
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(slots->room_at(), clock.now + 3s);
    Held c;
    EXPECT_FALSE(take_into(*slots, c));
    clock.now += 3s;
    ASSERT_TRUE(take_into(*slots, c));
    EXPECT_EQ(a.evictions, 1);
    a.slot.reset();  // the evicted connection ends later; its place was given already
    EXPECT_EQ(changes, 4) << "only c's evictor";

    // An ended connection frees its place at once.
    b.slot.reset();
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(slots->open(), 1u);
    EXPECT_EQ(slots->room_at(), ConnectionSlots::Clock::time_point::min());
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
