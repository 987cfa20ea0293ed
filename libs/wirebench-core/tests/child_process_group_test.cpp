// A peer program's whole process group ends with stop(), also a child that ignores SIGTERM after
// the program it came from has already ended.

#include "wirebench/testing/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include <signal.h>

namespace wb::testing {
namespace {

using namespace std::chrono_literals;

// True when the process is gone or has ended and only waits to be collected.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    fields >> state;
    return state == 'Z' || state == 'X';
}

TEST(ChildProcessGroupTest, StopEndsAChildThatIgnoresSigtermWhenItsLeaderEndsAtOnce) {
    if (!have_program("sh") || !have_program("sleep")) GTEST_SKIP() << "no sh or sleep on this machine";
    // The leader ends on SIGTERM; the shell it started ignores it and becomes a long sleep, as a
    // peer's helper process that outlives the peer would.
    ChildProcess child({"sh", "-c", "sh -c 'trap \"\" TERM; echo $$; exec sleep 600' & wait"}, ChildProcess::Stdio::Piped);
    ASSERT_TRUE(child.started());
    const std::optional<std::string> pid_text = child.read_line();
    ASSERT_TRUE(pid_text.has_value());
    const pid_t helper = static_cast<pid_t>(std::stol(*pid_text));
    ASSERT_FALSE(ended(helper));

    auto stopped = std::async(std::launch::async, [&] { child.stop(); });
    // A hang guard, not a measure: stop() takes the grace and a moment more.
    const bool returned = stopped.wait_for(2 * ChildProcess::kStopGrace + 60s) == std::future_status::ready;
    if (!returned) ::kill(helper, SIGKILL);  // lets the waiting stop() return, so the test can end
    stopped.wait();
    EXPECT_TRUE(returned) << "stop() did not return";
    EXPECT_FALSE(child.started());
    EXPECT_TRUE(ended(helper)) << "the leader's child still runs after stop()";
    ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace wb::testing
