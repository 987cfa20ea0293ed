// The peer programs tests start must end when the test ends, whatever the program does with
// SIGTERM: a stop that waits for ever holds the test's thread where no time limit reaches it.

#include "wirebench/testing/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>

namespace wb::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessTest, StopEndsAProgramThatTakesNoNoticeOfSigterm) {
    if (!have_program("sh") || !have_program("sleep")) GTEST_SKIP() << "no sh or sleep on this machine";
    // The shell ignores SIGTERM and the sleep it becomes inherits that, as a peer that defers
    // its exit to a loop that never runs would behave.
    ChildProcess child({"sh", "-c", "trap '' TERM; echo $$; exec sleep 600"}, ChildProcess::Stdio::Piped);
    ASSERT_TRUE(child.started());
    const std::optional<std::string> pid_text = child.read_line();
    ASSERT_TRUE(pid_text.has_value());
    const pid_t pid = static_cast<pid_t>(std::stol(*pid_text));

    auto stopped = std::async(std::launch::async, [&] { child.stop(); });
    // A hang guard, not a measure: stop() takes the grace and a moment more.
    const bool ended = stopped.wait_for(ChildProcess::kStopGrace + 60s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "stop() still waits for a program that ignores SIGTERM";
    if (!ended) ::kill(pid, SIGKILL);  // lets the waiting stop() return, so the test can end
    stopped.wait();
    EXPECT_FALSE(child.started());
    EXPECT_NE(::kill(pid, 0), 0) << "the program is still there after stop()";
}

TEST(ChildProcessTest, StopEndsAnOrdinaryProgramAndReapsIt) {
    if (!have_program("sleep")) GTEST_SKIP() << "no sleep on this machine";
    ChildProcess child({"sleep", "600"});
    ASSERT_TRUE(child.started());
    child.stop();
    EXPECT_FALSE(child.started());
    child.stop();  // a second stop is harmless
    EXPECT_FALSE(child.started());
}

}  // namespace
}  // namespace wb::testing
