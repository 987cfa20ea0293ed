// The pieces every server shares to stay bounded: the accept back-off, the connection slots and
// the descriptor limit.

#include "wirebench/host/server_bounds.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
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

constexpr auto kGrace = 3s;
constexpr auto kIdle = 1s;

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
bool take_into(ConnectionSlots& slots, Held& held, PeerProbe probe = {}) {
    held.slot = slots.take(std::move(probe));
    if (!held.slot) return false;
    held.slot->set_evictor([&held] { ++held.evictions; });
    return true;
}

// What room_at() answers, as a case states it: `in` from `start`; 0 ms: now or earlier; -1 ms:
// only an end or change makes room.
void expect_room(const ConnectionSlots& slots, ConnectionSlots::Clock::time_point start, std::chrono::milliseconds in) {
    const auto room = slots.room_at();
    if (in < 0ms) {
        EXPECT_EQ(room, ConnectionSlots::Clock::time_point::max());
        return;
    }
    EXPECT_LE(room, start + in);
    if (in > 0ms) EXPECT_EQ(room, start + in);
}

// `newcomer` takes the place of held[evicted] (and of no other), or gets none when evicted < 0.
void expect_newcomer_replaces(ConnectionSlots& slots, std::vector<Held>& held, int evicted, Held& newcomer) {
    EXPECT_EQ(take_into(slots, newcomer), evicted >= 0);
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i].evictions, static_cast<int>(i) == evicted ? 1 : 0) << i;
    }
}

// A full set of three whose connections the system cannot be asked about (the clock rule): which
// connection a newcomer takes the place of, if any, and when room comes otherwise. Each
// connection was accepted `age` ago and since then sent nothing (waiting) or showed it is a
// client (busy); one without an evictor is still starting.
TEST(ConnectionSlotsTest, ANewcomerTakesOnlyThePlaceOfAConnectionSilentForTheGraceTime) {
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
        auto slots = ConnectionSlots::create({3, kGrace, kIdle}, clock.fn());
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
        expect_room(*slots, start, c.room_in);
        Held newcomer;
        expect_newcomer_replaces(*slots, held, c.evicted, newcomer);
        EXPECT_EQ(slots->open(), 3u);
        EXPECT_EQ(slots->evicted(), c.evicted >= 0 ? 1u : 0u);
        EXPECT_EQ(slots->refused(), c.evicted >= 0 ? 0u : 1u);
    }
}

// What the system says of one connection, as a test sets it; counts the questions.
struct FakePeer {
    std::optional<PeerActivity> says;
    int asked = 0;
    PeerProbe probe() {
        return [this] {
            ++asked;
            return says;
        };
    }
};

PeerActivity quiet_for(std::chrono::milliseconds quiet) { return PeerActivity{false, quiet}; }
const PeerActivity kUnread{true, 5s};

// A full set of three connections the system is asked about: whom a newcomer replaces now,
// judged by what the system saw of each (its last data, bytes waiting unread) and by the server's
// own marks (busy, answered and idle since `age`). `at_accept` is what the system said when the
// connection was accepted (now, for waiting ones), `at_take` what it says when the newcomer comes.
TEST(ConnectionSlotsTest, AConnectionIsSilentByWhatTheSystemSawNotByItsAccept) {
    enum class Kind { Waiting, Busy, Idle };
    struct Conn {
        Kind kind;
        std::chrono::milliseconds age;  // since its accept (waiting) or its answer (idle)
        std::optional<PeerActivity> at_accept;
        std::optional<PeerActivity> at_take;
    };
    struct Case {
        const char* what;
        std::vector<Conn> held;
        int evicted;                        // index into held, or -1: the newcomer gets no slot
        std::chrono::milliseconds room_in;  // before the newcomer, from now; -1 ms: never
    };
    constexpr auto kSilent = 250ms;
    const auto q = quiet_for;
    const Case cases[] = {
        {"sockets silent in the backlog past the grace go the moment they are accepted, the longest silent first",
         {{Kind::Waiting, 0ms, q(2s), q(2s)}, {Kind::Waiting, 0ms, q(3s), q(3s)}, {Kind::Waiting, 0ms, q(1s), q(1s)}}, 1, 0ms},
        {"bytes waiting unread are no silence, however long ago the socket was accepted",
         {{Kind::Waiting, 0ms, kUnread, kUnread}, {Kind::Waiting, 0ms, q(100ms), q(100ms)}, {Kind::Busy, 0ms, q(9s), q(9s)}}, -1, 150ms},
        {"one heard of since the set last asked keeps its place; the next silent one goes",
         {{Kind::Waiting, 0ms, q(2s), q(10ms)}, {Kind::Waiting, 0ms, q(1s), q(1s)}, {Kind::Busy, 0ms, q(9s), q(9s)}}, 1, 0ms},
        {"one whose bytes arrived since the set last asked keeps its place",
         {{Kind::Waiting, 0ms, q(2s), kUnread}, {Kind::Busy, 0ms, q(9s), q(9s)}, {Kind::Busy, 0ms, q(9s), q(9s)}}, -1, 0ms},
        {"an answered client idle within the idle grace keeps its place; one idle past it goes",
         {{Kind::Idle, 500ms, q(600ms), q(600ms)}, {Kind::Idle, 1200ms, q(1300ms), q(1300ms)}, {Kind::Busy, 0ms, q(9s), q(9s)}}, 1, 0ms},
        {"an idle client whose next request waits unread keeps its place",
         {{Kind::Idle, 2s, q(2100ms), kUnread}, {Kind::Busy, 0ms, q(9s), q(9s)}, {Kind::Busy, 0ms, q(9s), q(9s)}}, -1, 0ms},
        {"a busy client is kept however long the system heard nothing of it",
         {{Kind::Busy, 10s, q(10s), q(10s)}, {Kind::Busy, 10s, q(10s), q(10s)}, {Kind::Busy, 10s, q(10s), q(10s)}}, -1, -1ms},
        {"a connection the system cannot tell about keeps the clock rule",
         {{Kind::Waiting, 0ms, std::nullopt, std::nullopt}, {Kind::Waiting, 300ms, std::nullopt, std::nullopt}, {Kind::Busy, 0ms, q(9s), q(9s)}}, 1, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        const auto start = clock.now;
        auto slots = ConnectionSlots::create({3, kSilent, kIdle}, clock.fn());
        std::vector<Held> held(c.held.size());
        std::vector<FakePeer> peers(c.held.size());
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            const Conn& conn = c.held[i];
            clock.now = start - (conn.kind == Kind::Waiting ? conn.age : 0ms);
            peers[i].says = conn.at_accept;
            ASSERT_TRUE(take_into(*slots, held[i], peers[i].probe()));
            if (conn.kind == Kind::Waiting) continue;
            held[i].slot->busy();
            clock.now = start - conn.age;
            if (conn.kind == Kind::Idle) held[i].slot->idle();
        }
        clock.now = start;
        expect_room(*slots, start, c.room_in);
        for (std::size_t i = 0; i < c.held.size(); ++i) peers[i].says = c.held[i].at_take;
        Held newcomer;
        expect_newcomer_replaces(*slots, held, c.evicted, newcomer);
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (c.held[i].kind == Kind::Busy) EXPECT_EQ(peers[i].asked, 1) << i << ": only when it was accepted";
        }
    }
}

TEST(ConnectionSlotsTest, AtTheCapOnlyTheConnectionsDueAreAskedAbout) {
    FakeClock clock;
    constexpr std::size_t kCap = 100;
    auto slots = ConnectionSlots::create({kCap, kGrace, kIdle}, clock.fn());
    std::vector<Held> held(kCap);
    std::vector<FakePeer> peers(kCap);
    for (std::size_t i = 0; i < kCap; ++i) {
        // A flood: each silent since its handshake, the first ones longest.
        peers[i].says = quiet_for(10s - std::chrono::milliseconds(i));
        ASSERT_TRUE(take_into(*slots, held[i], peers[i].probe()));
    }
    for (auto& p : peers) p.asked = 0;
    Held newcomer;
    ASSERT_TRUE(take_into(*slots, newcomer));
    EXPECT_EQ(held[0].evictions, 1);
    int asked = 0;
    for (const auto& p : peers) asked += p.asked;
    EXPECT_EQ(asked, 1) << "only the one given up";
}

// At the cap a newcomer that has sent nothing waits outside the places when it may; one whose
// bytes are in takes the place of one due; one outside takes a place once its bytes came.
TEST(ConnectionSlotsTest, ASilentNewcomerWaitsOutsideThePlacesForItsFirstBytes) {
    FakeClock clock;
    auto slots = ConnectionSlots::create({2, 250ms, kIdle}, clock.fn());
    FakePeer silent_long, fresh, with_request;
    silent_long.says = quiet_for(2s);
    fresh.says = quiet_for(0ms);
    with_request.says = kUnread;
    Held a, b;
    ASSERT_TRUE(take_into(*slots, a, silent_long.probe()));
    ASSERT_TRUE(take_into(*slots, b));
    b.slot->busy();

    auto outside = slots->take(fresh.probe(), true);
    ASSERT_TRUE(outside);
    EXPECT_TRUE(outside->outside());
    EXPECT_EQ(a.evictions, 0) << "a silent newcomer takes nobody's place";
    EXPECT_EQ(slots->open(), 2u);
    EXPECT_EQ(slots->outside(), 1u);

    Held d;
    d.slot = slots->take(with_request.probe(), true);
    ASSERT_TRUE(d.slot);
    EXPECT_FALSE(d.slot->outside());
    d.slot->set_evictor([&d] { ++d.evictions; });
    EXPECT_EQ(a.evictions, 1) << "a request takes the place of one silent past the grace";

    EXPECT_FALSE(slots->take_place(*outside)) << "every place is held by clients";
    d.slot.reset();
    EXPECT_TRUE(slots->take_place(*outside));
    EXPECT_FALSE(outside->outside());
    EXPECT_EQ(slots->outside(), 0u);
    EXPECT_EQ(slots->open(), 2u);

    // One that may not wait outside (no descriptors to spare) is placed as before: here, nowhere.
    EXPECT_FALSE(slots->take(fresh.probe(), false));
    outside.reset();
    EXPECT_EQ(slots->open(), 1u);

    // Where the rules say so, a silent newcomer waits outside also while places are free.
    auto always = ConnectionSlots::create({2, 250ms, kIdle, SilentNewcomers::WaitOutside}, clock.fn());
    auto silent = always->take(fresh.probe(), true);
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->outside());
    auto speaking = always->take(with_request.probe(), true);
    ASSERT_TRUE(speaking);
    EXPECT_FALSE(speaking->outside());
    EXPECT_EQ(always->open(), 1u);
}

TEST(ConnectionSlotsTest, EndsAndChangesMakeRoomAndAreAnnounced) {
    FakeClock clock;
    auto slots = ConnectionSlots::create({2, 3s, 1s}, clock.fn());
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

    // A client answered idles from its answer on; idle() leaves a connection never let in waiting.
    clock.now += 5s;
    b.slot->idle();
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(slots->room_at(), std::min(clock.now + 1s, clock.now - 5s + 3s));
    c.slot->idle();
    EXPECT_EQ(changes, 5) << "c was never busy";

    // An ended connection frees its place at once.
    b.slot.reset();
    EXPECT_EQ(changes, 6);
    EXPECT_EQ(slots->open(), 1u);
    EXPECT_EQ(slots->room_at(), ConnectionSlots::Clock::time_point::min());
}

// A loopback connection: the client's end and the accepted end.
struct LoopbackPair {
    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        accepted = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~LoopbackPair() {
        ::close(client);
        if (accepted >= 0) ::close(accepted);
    }
    int client = -1;
    int accepted = -1;
};

TEST(TcpPeerProbeTest, TellsBytesWaitingUnreadAndHowLongTheConnectionWasQuiet) {
    LoopbackPair pair;
    ASSERT_GE(pair.accepted, 0);
    const PeerProbe probe = tcp_peer_probe(pair.accepted);
    std::this_thread::sleep_for(300ms);
    auto seen = probe();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->unread);
    EXPECT_GE(seen->quiet, 290ms) << "silent since the handshake";

    ASSERT_EQ(::send(pair.client, "GET", 3, 0), 3);
    pollfd readable{pair.accepted, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1);
    seen = probe();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->unread) << "the request is in, not yet read";
    char got[3];
    ASSERT_EQ(::recv(pair.accepted, got, sizeof got, 0), 3);
    seen = probe();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->unread);

    // A descriptor that no longer is a socket tells nothing.
    ::close(pair.accepted);
    pair.accepted = -1;
    EXPECT_FALSE(probe());
}

TEST(DescriptorLimitTest, ConnectionsWaitOutsideOnlyWithDescriptorsToSpare) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_GE(before.rlim_max, 1000u);
    rlimit lowered = before;
    lowered.rlim_cur = 1000;  // a reserve of 125
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_TRUE(descriptors_to_spare(10));
    EXPECT_TRUE(descriptors_to_spare(874));
    EXPECT_FALSE(descriptors_to_spare(875));
    lowered.rlim_cur = 100;  // a reserve of 64
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_TRUE(descriptors_to_spare(35));
    EXPECT_FALSE(descriptors_to_spare(36));
    ::setrlimit(RLIMIT_NOFILE, &before);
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
