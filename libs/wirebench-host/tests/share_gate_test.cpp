// The hello's key comparison and the brakes on guessing, on a clock the test moves.

#include "wirebench/host/share/gate.hpp"

#include <gtest/gtest.h>

namespace wb::host::share {
namespace {

using namespace std::chrono_literals;
using Admission = HelloGate::Admission;

TEST(ShareSecretTest, MatchesOnlyEqualNonEmptyTexts) {
    struct Case {
        std::string_view given, secret;
        bool match;
    };
    // Besides equal texts: a difference in case, a prefix, an extension, each side empty, and
    // texts that differ only after a zero byte, which a comparison as C strings would take for
    // equal.
    const Case cases[] = {
        {"k3y-secret", "k3y-secret", true},  {"k3y-secreT", "k3y-secret", false}, {"k3y", "k3y-secret", false},
        {"k3y-secret-and-more", "k3y-secret", false}, {"", "", false}, {"", "k3y", false}, {"k3y", "", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(secret_matches(c.given, c.secret), c.match) << c.given << " / " << c.secret;
}

TEST(ShareSecretTest, AcceptsTheKeyOrASetPin) {
    EXPECT_TRUE(hello_key_matches("key", "key", "4711"));
    EXPECT_TRUE(hello_key_matches("4711", "key", "4711"));
    EXPECT_FALSE(hello_key_matches("4712", "key", "4711"));
    EXPECT_FALSE(hello_key_matches("", "key", ""));  // an empty PIN is no PIN
    EXPECT_TRUE(hello_key_matches("key", "key", ""));
}

// The function from fn() captures this object by pointer, so the clock must outlive the gate and
// stay in place. Time starts at 1000 h so that a time point left at its default lies well in the
// past.
struct FakeClock {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    HelloGate::Clock fn() {
        return [this] { return now; };
    }
};

TEST(ShareGateTest, AnAddressWaitsAfterFiveFailuresDoublingUpToFifteenMinutes) {
    FakeClock clock;
    HelloGate gate(clock.fn());
    for (int i = 0; i < 4; ++i) {
        gate.record_failure("10.0.0.9");
        EXPECT_EQ(gate.admit("10.0.0.9"), Admission::Open) << i;
    }
    gate.record_failure("10.0.0.9");  // the fifth
    EXPECT_EQ(gate.admit("10.0.0.9"), Admission::SourceWaits);
    EXPECT_EQ(gate.wait_seconds("10.0.0.9"), 30u);
    EXPECT_EQ(gate.admit("10.0.0.10"), Admission::Open) << "other addresses are not held up";
    clock.now += 29s;
    EXPECT_EQ(gate.admit("10.0.0.9"), Admission::SourceWaits);
    // Exactly 30 s after the fifth failure: the end of a wait no longer belongs to it.
    clock.now += 1s;
    EXPECT_EQ(gate.admit("10.0.0.9"), Admission::Open);

    // Failures six to eleven. A wait that has been sat out does not reset the count, so each
    // further failure doubles at once; the tenth would give 960 s and is held at 900.
    const std::uint32_t expected[] = {60, 120, 240, 480, 900, 900};
    for (const auto wait : expected) {
        gate.record_failure("10.0.0.9");
        EXPECT_EQ(gate.wait_seconds("10.0.0.9"), wait);
        clock.now += std::chrono::seconds(wait);
        EXPECT_EQ(gate.admit("10.0.0.9"), Admission::Open);
    }
    gate.record_success("10.0.0.9");
    gate.record_failure("10.0.0.9");
    EXPECT_EQ(gate.admit("10.0.0.9"), Admission::Open) << "an accepted hello starts the count again";
    EXPECT_FALSE(gate.locked());
}

// Each address fails only once, so no address has a wait of its own and only the share-wide count
// can act.
TEST(ShareGateTest, FiftyFailuresInTenMinutesLockTheShareForFifteenMinutes) {
    FakeClock clock;
    HelloGate gate(clock.fn());
    // 49 failures spread over many addresses, then the window moves past the first ones.
    for (int i = 0; i < 49; ++i) gate.record_failure("192.168.1." + std::to_string(i));
    // The first 49 are now exactly ten minutes old, which already puts them outside the window, so
    // the next failure counts as 1 instead of 50.
    clock.now += 10min;
    gate.record_failure("192.168.2.1");
    EXPECT_FALSE(gate.locked()) << "failures older than ten minutes do not count";
    // These bring the window to 1 + 48 = 49, one short of the lock.
    for (int i = 0; i < 48; ++i) gate.record_failure("192.168.3." + std::to_string(i));
    EXPECT_FALSE(gate.locked());
    gate.record_failure("192.168.4.1");
    EXPECT_TRUE(gate.locked());
    EXPECT_EQ(gate.admit("172.16.0.1"), Admission::ShareLocked);
    // 49 + 1 + 48 + 1: the total keeps the failures that left the window and is not reset by the
    // lock.
    EXPECT_EQ(gate.failures(), 99u);
    clock.now += 15min - 1s;
    EXPECT_TRUE(gate.locked());
    clock.now += 1s;
    EXPECT_FALSE(gate.locked());
    EXPECT_EQ(gate.admit("172.16.0.1"), Admission::Open);
}

}  // namespace
}  // namespace wb::host::share
