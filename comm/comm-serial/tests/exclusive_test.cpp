// The serial link takes its port for itself while it lives and hands it back when it goes:
// another user or program can open the port again, not only root.

#include "wirebench/comm/serial.hpp"

#include "line.hpp"

#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/pty_pair.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace wb::comm {
namespace {

using testing::run_task;

Task<CommResult<CommPtr>> open_port(const std::string& path) {
    auto s = serial_factory().default_settings("Modbus");
    s["port"] = path;
    auto c = serial_factory().create_connector(s, CommLog::make());
    if (!c) co_return fail(c.error());
    co_return co_await (*c)->connect();
}

// What a plain program sees when it opens the port: the descriptor, or the errno.
struct PlainOpen {
    int fd = -1;
    int error = 0;
    explicit PlainOpen(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) error = errno;
    }
    ~PlainOpen() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(SerialExclusiveTest, PortIsExclusiveWhileLinkedAndFreeOnceTheLinkIsGone) {
    testing::PtyPair pty;
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    const bool root = ::geteuid() == 0;
    run_task([&]() -> Task<void> {
        for (int round = 0; round < 2; ++round) {
            auto link = co_await open_port(pty.a());
            CO_ASSERT_TRUE(link.has_value()) << "round " << round << ": " << to_string(link.error());
            {
                // Root passes the terminal's exclusive mode and can look at it; anybody else is
                // turned away with EBUSY.
                PlainOpen other(pty.a());
                if (root) {
                    EXPECT_GE(other.fd, 0);
                    EXPECT_TRUE(line::is_exclusive(other.fd));
                } else {
                    EXPECT_EQ(other.error, EBUSY);
                }
            }
            (*link)->close();
            link->reset();
            // Released: the next opener, whoever it is, gets the port in its normal mode.
            PlainOpen after(pty.a());
            EXPECT_GE(after.fd, 0) << "errno " << after.error;
            if (after.fd >= 0) EXPECT_FALSE(line::is_exclusive(after.fd));
        }
    });
}

TEST(SerialExclusiveTest, AFailedConnectLeavesThePortFree) {
    testing::PtyPair pty;
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    run_task([&]() -> Task<void> {
        auto held = co_await open_port(pty.a());
        CO_ASSERT_TRUE(held.has_value()) << to_string(held.error());
        // A second link is refused by the lock and must not touch the holder's exclusive mode.
        auto second = co_await open_port(pty.a());
        CO_ASSERT_FALSE(second.has_value());
        EXPECT_EQ(to_string(second.error()), "connection failed: Device or resource busy");
        if (::geteuid() == 0) {
            PlainOpen look(pty.a());
            EXPECT_TRUE(look.fd >= 0 && line::is_exclusive(look.fd));
        }
    });
}

}  // namespace
}  // namespace wb::comm
