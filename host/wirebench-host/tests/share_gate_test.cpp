// The hello's key comparison and the lock on guessing.

#include "wirebench/host/share/gate.hpp"

#include <gtest/gtest.h>

namespace wb::host::share {
namespace {

using Admission = HelloGate::Admission;

TEST(ShareSecretTest, MatchesOnlyEqualNonEmptyTexts) {
    struct Case {
        std::string_view given, secret;
        bool match;
    };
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
    for (int i = 1; i < 5; ++i) {
        EXPECT_FALSE(gate.record_failure()) << i;
        EXPECT_EQ(gate.admit(), Admission::Open) << i;
    }
    EXPECT_FALSE(gate.locked());
    EXPECT_TRUE(gate.record_failure()) << "the fifth refusal locks";
    EXPECT_TRUE(gate.locked());
    EXPECT_EQ(gate.admit(), Admission::ShareLocked);
    EXPECT_FALSE(gate.record_failure()) << "only the fifth reports the lock";
    EXPECT_EQ(gate.failures(), 6u);
    EXPECT_EQ(gate.admit(), Admission::ShareLocked) << "no time and no good hello opens it again";
    // A restart of the share is a new gate.
    EXPECT_EQ(HelloGate().admit(), Admission::Open);
}

}  // namespace
}  // namespace wb::host::share
