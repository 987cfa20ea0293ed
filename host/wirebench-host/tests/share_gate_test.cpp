// The hello's key comparison and the lock on guessing.

#include "wirebench/host/share/gate.hpp"

#include <gtest/gtest.h>

namespace wb::host::share {
namespace {

using Verdict = HelloGate::Verdict;

// Checks the two key comparisons with fixed texts, then takes one HelloGate through a sequence of
// hellos. The gate keeps its count of refusals between calls to check(), so the order of the steps
// in the last test matters: each verdict depends on the hellos before it. The comparisons keep no
// such state, and their cases can be moved freely.
TEST(ShareSecretTest, MatchesOnlyEqualNonEmptyTexts) {
    struct Case {
        std::string_view given, secret;
        bool match;
    };
    // The last case differs only behind a NUL byte. Its lengths are given explicitly, and a
    // comparison that stops at the first NUL would wrongly call the two equal.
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

TEST(ShareGateTest, FiveRefusedHellosFromAnyAddressesLockTheShareForGood) {
    HelloGate gate;
    EXPECT_EQ(gate.check("key", "key", "4711"), Verdict::Welcome);
    EXPECT_EQ(gate.check("4711", "key", "4711"), Verdict::Welcome);
    // These are refusals one to four; the empty key further down is the fifth.
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(gate.check("guess", "key", "4711"), Verdict::Refused) << i;
        EXPECT_FALSE(gate.locked()) << i;
    }
    EXPECT_EQ(gate.check("key", "key", "4711"), Verdict::Welcome) << "a welcome clears nothing, and the key still works";
    EXPECT_EQ(gate.check("", "key", "4711"), Verdict::RefusedAndLocked) << "the fifth refusal locks";
    EXPECT_TRUE(gate.locked());
    EXPECT_EQ(gate.check("guess", "key", "4711"), Verdict::ShareLocked);
    EXPECT_EQ(gate.check("key", "key", "4711"), Verdict::ShareLocked) << "no time and no good hello opens it again";
    // Seven bad or late hellos would be miscounted here: the four guesses and the empty key make
    // five, and the two answered ShareLocked add nothing.
    EXPECT_EQ(gate.failures(), 5u) << "a locked share compares and counts nothing more";
    // A restart of the share is a new gate.
    EXPECT_EQ(HelloGate().check("key", "key", ""), Verdict::Welcome);
}

}  // namespace
}  // namespace wb::host::share
