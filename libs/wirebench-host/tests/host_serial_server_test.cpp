// The simulator on a serial line in server mode, over a pair of pseudo-terminals joined by socat.

#include "host_test_support.hpp"

#include "wirebench/comm/serial.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace testing;
using wb::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// The host opens `a`; the test plays the serial client on `b`.
class PtyPair {
public:
    // Leaves peer_ at -1 when socat is missing or the links do not appear, which ready() reports
    // so that the test can skip.
    PtyPair() : a_(dir_ / "a"), b_(dir_ / "b") {
        if (!wb::testing::have_program("socat")) return;
        proc_ = wb::testing::ChildProcess({"socat", fmt::format("pty,raw,echo=0,link={}", a_.string()),
                                           fmt::format("pty,raw,echo=0,link={}", b_.string())});
        // At most 500 rounds of 10 ms, about 5 s, for socat to create both links.
        for (int i = 0; i < 500 && proc_.started(); ++i) {
            std::error_code ec;
            if (fs::exists(a_, ec) && fs::exists(b_, ec)) {
                // O_NOCTTY keeps the terminal from becoming the test's controlling one; O_NONBLOCK
                // makes a full line fail the write at once, which write() answers with a pause and
                // a retry.
                peer_ = ::open(b_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~PtyPair() {
        if (peer_ >= 0) ::close(peer_);
    }
    bool ready() const { return peer_ >= 0; }
    std::string port() const { return a_.string(); }

    void write(std::string_view s) {
        std::size_t done = 0;
        while (done < s.size()) {
            // A short write advances by what was taken; for any other result the empty poll serves
            // as a 1 ms sleep before the next try.
            const ssize_t n = ::write(peer_, s.data() + done, s.size() - done);
            if (n > 0) done += static_cast<std::size_t>(n);
            else ::poll(nullptr, 0, 1);
        }
    }
    // One line as the client received it, waiting up to 5 s.
    std::string read_line() {
        // The 5 s start afresh with each chunk. On a timeout, error or hang-up the partial text is
        // returned, so a caller comparing whole lines sees a mismatch instead of hanging.
        std::string out;
        while (out.find('\n') == std::string::npos) {
            pollfd p{peer_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            char buf[256];
            const ssize_t n = ::read(peer_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // The line unplugged: socat ends and both pseudo-terminals hang up.
    void vanish() {
        if (peer_ >= 0) ::close(peer_);
        // Marks the descriptor as closed, so the destructor does not close the same number again.
        peer_ = -1;
        proc_.stop();
    }

private:
    // Declared first because both paths are built from it; members are destroyed in reverse order,
    // so the directory outlives proc_.
    TempDir dir_;
    fs::path a_;
    fs::path b_;
    wb::testing::ChildProcess proc_;
    int peer_ = -1;
};

// Follows one session through its life: the port opens, a client's write is answered and shows up
// as a value event, the line is lost, and the session is stopped.
TEST(HostSerialServerTest, ServesTheLineAndReportsItsLoss) {
    PtyPair pty;
    if (!pty.ready()) GTEST_SKIP() << "socat is not installed or made no pseudo-terminals";
    run_host_test([&](Executor ex) -> Task<void> {
        auto state = std::make_shared<LineDeviceState>();
        state->set("a", 1);
        // The registry callback hands out a pointer to this object, so it is declared before the
        // host and thereby destroyed after it.
        LineIoSystem io(state);
        auto sink = std::make_shared<RecordingSink>();
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = sink;
        setup.registry = [&io] {
            Registry r;
            r.comm_factories = {&comm::CommSerialFactory::instance()};
            r.io_systems = {&io};
            return r;
        };
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        auto host = Host::create(std::move(setup));

        PollConfig config;
        config.io_name = "LineDevice";
        config.comm_type = CommType::Serial;
        // The host gets end `a` of the pair, while the exchange below runs over end `b`.
        config.connection = json{{"port", pty.port()}, {"baudRate", 9600}, {"serverMode", true}};
        config.poll_period_ms = 20;
        config.variables = {variable("a")};
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const std::string serving = "Serving " + pty.port();
        const bool up = co_await eventually([&] { return sink->has_detail(serving); });
        CO_ASSERT_TRUE(up);
        EXPECT_EQ(sink->details()[1], "Opening " + pty.port() + "…");
        {
            // A serial line counts as one client as soon as it is served, before any byte has
            // arrived. The inner block releases the mutex before the coroutine suspends again.
            std::lock_guard lock(host->request_log_mutex);
            CO_ASSERT_TRUE(host->request_log != nullptr);
            EXPECT_EQ(host->request_log->clients.load(), 1u);
        }

        std::function<std::string()> exchange = [&] {
            pty.write("W a 42\n");
            return pty.read_line();
        };
        // Both halves of the exchange can block in poll, so they go through run_blocking instead
        // of being called directly in the coroutine.
        const std::string answer = co_await run_blocking(exchange);
        EXPECT_EQ(answer, "OK\n");
        // The client's answer and the value event arrive separately, hence the wait. The variable
        // started at 1, so 42 can only stem from the write, and it must arrive as a number, not as
        // text.
        const bool seen = co_await eventually([&] {
            for (const auto& e : sink->value_events()) {
                for (const auto& u : e) {
                    if (u.name == "a" && u.value == json(42)) return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(seen);

        pty.vanish();
        const std::string closed = pty.port() + " closed";
        const bool lost = co_await eventually([&] { return sink->has_detail(closed); });
        CO_ASSERT_TRUE(lost);
        // Losing the line is an error state; only the stop below ends with "Disconnected" and
        // takes the request log away.
        EXPECT_EQ(sink->statuses().back().state, LinkState::Error);
        co_await host->stop_session();
        EXPECT_EQ(sink->details().back(), "Disconnected");
        std::lock_guard lock(host->request_log_mutex);
        EXPECT_EQ(host->request_log, nullptr);
    });
}

}  // namespace
}  // namespace wb::host
