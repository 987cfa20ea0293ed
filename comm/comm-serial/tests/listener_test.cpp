// The serial line as a server transport: its listener opens the port and hands out the line.

#include "wirebench/comm/serial.hpp"

#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/pty_pair.hpp"
#include "wirebench/testing/run.hpp"

#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace wb::comm {
namespace {

using testing::PtyPair;
using testing::run_task;

// Starts from the factory's defaults, so the tests change just the port and the server flag; an
// empty `port` is passed on as it is, which the failure test relies on.
nlohmann::json line_settings(const std::string& port) {
    auto s = serial_factory().default_settings("Modbus");
    s["port"] = port;
    s["serverMode"] = true;
    return s;
}

TEST(SerialListenerTest, HandsOutTheOpenLineOnce) {
    PtyPair pty(PtyPair::Device::Raw);
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    run_task([&]() -> Task<void> {
        const CommFactory& factory = serial_factory();
        auto bound = co_await factory.listen(line_settings(pty.a()), CommLog::make());
        CO_ASSERT_TRUE(bound.has_value()) << to_string(bound.error());
        CommListener& listener = **bound;
        // A serial line has no network port to report, so the listener answers 0.
        EXPECT_EQ(listener.port(), 0);

        auto line = co_await listener.accept();
        CO_ASSERT_TRUE(line.has_value()) << to_string(line.error());
        // The bytes enter at the other end of the pair. comm_read_exact fills all four places of
        // `buf` however the bytes are split on the way, and its true result says that the buffer
        // was filled.
        pty.write("ping");
        std::vector<std::uint8_t> buf(4);
        auto full = co_await comm_read_exact(**line, buf);
        CO_ASSERT_TRUE(full.has_value());
        EXPECT_TRUE(*full);
        EXPECT_EQ(std::string(buf.begin(), buf.end()), "ping");

        // There is one line per listener, so a second accept fails instead of waiting for another
        // peer.
        auto again = co_await listener.accept();
        CO_ASSERT_FALSE(again.has_value());
        EXPECT_EQ(to_string(again.error()), "i/o error: serial line already handed out");
        // Closing changes the answer: the line was already handed out, yet accept now reports the
        // closed listener, so that state takes precedence.
        listener.close();
        auto closed = co_await listener.accept();
        CO_ASSERT_FALSE(closed.has_value());
        EXPECT_EQ(to_string(closed.error()), "i/o error: listener closed");

        // The line outlives its listener.
        bound->reset();
        const std::vector<std::uint8_t> pong = {'p', 'o', 'n', 'g'};
        CO_ASSERT_TRUE((co_await (*line)->write(pong)).has_value());
        EXPECT_EQ(pty.read(4), "pong");
    });
}

TEST(SerialListenerTest, OpeningFailuresAreTheConnectorsAndReleaseTheLog) {
    struct Case {
        std::string port;
        std::string error_start;
    };
    // The empty name is refused as a setting; the second name passes that check and fails when the
    // device is opened. Its system error text is left out of the comparison.
    const std::vector<Case> cases = {
        {"", "missing or invalid setting: 'port' is required"},
        {"/nonexistent/ttyS99", "connection failed: "},
    };
    for (const auto& c : cases) {
        run_task([&]() -> Task<void> {
            auto log = CommLog::make();
            auto bound = co_await serial_factory().listen(line_settings(c.port), log);
            CO_ASSERT_FALSE(bound.has_value()) << c.port;
            EXPECT_TRUE(to_string(bound.error()).starts_with(c.error_start)) << to_string(bound.error());
            // `bound` is still alive here, so a count of 1 shows that neither the failed result
            // nor anything behind it kept a copy of the log.
            EXPECT_EQ(log.use_count(), 1);
        });
    }
}

}  // namespace
}  // namespace wb::comm
