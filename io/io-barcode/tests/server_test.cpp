// The scanner simulator with clients on in-process links.

#include "sim/barcode_server.hpp"
#include "vars.hpp"

#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/testing/comm_text.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/tasks.hpp"

#include <gtest/gtest.h>

namespace wb::io::barcode {
namespace {

using test::var;
using test::write;
using testing::eventually;
using testing::read_until;
using testing::run_task;
using testing::send_text;
using testing::spawn_serve;
using testing::Tasks;

// A simulator with one text target and one match target. The log is held here as well, so a test
// can compare what was recorded with what the clients received.
struct Sim {
    RequestLogPtr log = request_log_new();
    std::shared_ptr<BarcodeServer> server;

    Sim() {
        IoConfig config;
        config.variables = {var("code"), var("ok", "ABC-123")};
        server = barcode_create_server(config, log);
    }
    // The serving tasks belong to the coroutine's executor: `tasks` lives inside it.
    Task<CommPtr> connect(Tasks& tasks, bool internal = false) {
        auto [mine, theirs] = virtual_pair();
        const Executor ex = co_await boost::asio::this_coro::executor;
        // The serving task owns one end of the pair and the caller gets the other, so a test hangs
        // up by dropping its end.
        tasks.add(spawn_serve(ex, server, std::move(theirs), internal));
        co_return std::move(mine);
    }
    std::vector<std::vector<std::string>> rows() const {
        std::vector<std::vector<std::string>> out;
        // The log gives its newest row first. Inserting each at the front turns that round, so
        // rows().front() is the first code sent.
        for (const auto& r : log->rows()) out.insert(out.begin(), r.cells);
        return out;
    }
};

// Checks that each link gets the same lines in the order of the writes, and that the monitor
// differs from a client only in the log.
TEST(BarcodeServerTest, HostWritesBecomeCodesForEveryClient) {
    Sim sim;
    run_task([&]() -> Task<void> {
        Tasks tasks;
        CommPtr a = co_await sim.connect(tasks);
        CommPtr b = co_await sim.connect(tasks);
        CommPtr monitor = co_await sim.connect(tasks, true);
        BarcodeServer& s = *sim.server;
        // Two clients and the monitor; the monitor subscribes like the others.
        const bool subscribed = co_await eventually([&] { return s.subscriber_count() == 3; });
        EXPECT_TRUE(subscribed);

        EXPECT_TRUE(write(s, "ok", false).has_value());   // nothing is sent
        EXPECT_TRUE(write(s, "ok", "abc").has_value());   // reads as false: nothing
        EXPECT_TRUE(write(s, "ok", true).has_value());
        EXPECT_TRUE(write(s, "code", 42).has_value());
        // No target has this name, yet the text is sent. Its é also shows the conversion, from C3
        // A9 to E9.
        EXPECT_TRUE(write(s, "nosuch", "caf\xC3\xA9").has_value());
        const std::string want = "ABC-123\r\n42\r\ncaf\xE9\r\n";  // ISO-8859-1 on the wire
        EXPECT_EQ(co_await read_until(*a, want), want);
        EXPECT_EQ(co_await read_until(*b, want), want);
        EXPECT_EQ(co_await read_until(*monitor, want), want);
        co_await tasks.stop();
    });
    // Each code once per real client; the monitor's are not logged.
    EXPECT_EQ(sim.log->requests.load(), 6u);
    // Three codes to the two clients a and b make 3 x 2 = 6 rows. The two writes that read as
    // false add none.
    EXPECT_EQ(sim.rows().size(), 6u);
    EXPECT_EQ(sim.rows().front(), (std::vector<std::string>{"Code", "ABC-123"}));
    EXPECT_EQ(sim.log->clients.load(), 0u);  // the host counts clients, not the simulator
}

TEST(BarcodeServerTest, HostReadsAndRefusedWrites) {
    Sim sim;
    BarcodeServer& s = *sim.server;
    // Before the first code a text target gives empty text and a match target false, so neither is
    // null.
    auto values = s.read_values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].value, "");
    EXPECT_EQ(values[1].value, false);

    struct Case {
        std::string name;
        nlohmann::json value;
        std::string error;
    };
    // The first two fail because null and an array have no truth reading. The others fail at the
    // checks on the code itself: one holds CR LF, the other U+20AC, which has no ISO-8859-1 byte.
    const std::vector<Case> cases = {
        {"ok", nullptr, "cannot write null as a bool"},
        {"ok", nlohmann::json::array(), "cannot write [] as a bool"},
        {"code", "A\r\nB", "cannot send \"A\\r\\nB\" as one code: a code must not contain CR or LF"},
        {"code", "\xE2\x82\xAC" "5", "cannot send \"\xE2\x82\xAC" "5\" as a code: a scanner sends only characters up to U+00FF"},
    };
    for (const auto& c : cases) {
        auto r = write(s, c.name, c.value);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(to_string(r.error()), c.error);
    }

    // Without clients a code is only kept.
    EXPECT_TRUE(write(s, "code", "X").has_value());
    values = s.read_values();
    EXPECT_EQ(values[0].value, "X");
    EXPECT_EQ(values[1].value, false);
    // The match looks at the last code, not at the target it was written to: ABC-123 sent through
    // "code" makes "ok" true as well.
    EXPECT_TRUE(write(s, "code", "ABC-123").has_value());
    EXPECT_EQ(s.read_values()[1].value, true);
    // Refused for the match target above, null is a valid write here and goes out as its JSON
    // text.
    EXPECT_TRUE(write(s, "code", nullptr).has_value());
    EXPECT_EQ(s.read_values()[0].value, "null");
}

TEST(BarcodeServerTest, AClientThatHangsUpIsNoticedWithoutACode) {
    Sim sim;
    run_task([&]() -> Task<void> {
        Tasks tasks;
        CommPtr a = co_await sim.connect(tasks);
        CommPtr b = co_await sim.connect(tasks);
        BarcodeServer& s = *sim.server;
        const bool both = co_await eventually([&] { return s.subscriber_count() == 2; });
        EXPECT_TRUE(both);
        // What a client sends is dropped; the client stays served.
        co_await send_text(*a, "hello scanner\r\n");
        // Dropping the client's end finishes the read that serve has pending beside its wait for a
        // code. The coroutine returns and its subscription goes, though no code was written.
        a.reset();
        const bool left = co_await eventually([&] { return s.subscriber_count() == 1; });
        EXPECT_TRUE(left);
        // The other client must be untouched by the first one leaving.
        EXPECT_TRUE(write(s, "code", "after").has_value());
        EXPECT_EQ(co_await read_until(*b, "after\r\n"), "after\r\n");
        co_await tasks.stop();
    });
}

TEST(BarcodeServerTest, ASlowClientSkipsToTheOldestCodeStillHeld) {
    Sim sim;
    run_task([&]() -> Task<void> {
        Tasks tasks;
        CommPtr a = co_await sim.connect(tasks);
        BarcodeServer& s = *sim.server;
        const bool subscribed = co_await eventually([&] { return s.subscriber_count() == 1; });
        EXPECT_TRUE(subscribed);
        // Without letting the client's task run, more codes than the channel holds.
        for (int i = 0; i < 100; ++i) write(s, "code", std::to_string(i));
        std::string want;
        // With 64 slots and 100 writes, codes 0 to 35 are lost. The first line read is 100 - 64 =
        // 36, and 36 to 99 follow without a gap.
        for (int i = 100 - static_cast<int>(BarcodeServer::kChannelSlots); i < 100; ++i) want += std::to_string(i) + "\r\n";
        EXPECT_EQ(co_await read_until(*a, "99\r\n"), want);
        co_await tasks.stop();
    });
}

}  // namespace
}  // namespace wb::io::barcode
