#pragma once
// Tests whose peer program or system facility is missing on this machine. On a developer's
// machine they skip with the reason; under CI (CI=true) a missing peer is a failure, so a
// forgotten install step never turns into a green run that tested nothing.

#include <gtest/gtest.h>

#include <string>

namespace wb::testing {

// True when CI=true: every test peer must be present.
bool peers_required();

// The message of a missing peer: the reason, with the CI note when peers are required.
std::string missing_peer_text(const std::string& why);

}  // namespace wb::testing

// Ends the current test because its peer is missing: a skip, or a failure under CI. For a test
// body or a fixture's SetUp (it returns from the function).
#define WB_MISSING_PEER(why)                                                     \
    do {                                                                         \
        const std::string wb_missing_peer_why_ = (why);                          \
        if (::wb::testing::peers_required())                                     \
            GTEST_FAIL() << ::wb::testing::missing_peer_text(wb_missing_peer_why_); \
        else                                                                     \
            GTEST_SKIP() << wb_missing_peer_why_;                                \
    } while (false)
