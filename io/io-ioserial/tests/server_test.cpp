// The simulator with clients on in-process links: the LIST answer, client writes told to the
// other clients, host reads and writes, the request log and the replies switch.

#include "sim/ioserial_server.hpp"
#include "vars.hpp"

#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/testing/comm_text.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/session_steps.hpp"
#include "wirebench/testing/tasks.hpp"

#include <gtest/gtest.h>

namespace wb::io::ioserial {
namespace {

using test::var;
using testing::read_until;
using testing::run_task;
using testing::send_text;
using testing::spawn_serve;
using testing::Tasks;
using testing::value_of;

// The simulator with `run` (Bool, writable), `temp` (Single, read-only), `count` (Int) and
// `label` (text).
struct Sim {
    RequestLogPtr log = request_log_new();
    std::shared_ptr<IoSerialServer> server;

    Sim() {
        IoConfig config;
        config.variables = {var("run", "Bool", true), var("temp", "Single LittleEndian", false),
                            var("count", "UInt16 BigEndian", true), var("label", "UTF-8", true)};
        server = ioserial_create_server(config, log);
    }
    // A client served on an in-process link; the test holds the other end. The serving tasks
    // belong to the coroutine's executor: `tasks` lives inside it.
    Task<CommPtr> connect(Tasks& tasks, bool internal = false) {
        auto [mine, theirs] = virtual_pair();
        const Executor ex = co_await boost::asio::this_coro::executor;
        tasks.add(spawn_serve(ex, server, std::move(theirs), internal));
        co_return std::move(mine);
    }
    std::vector<std::vector<std::string>> rows() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : log->rows()) out.insert(out.begin(), r.cells);  // oldest first
        return out;
    }
};

TEST(IoSerialServerTest, ListAnswersEveryVariableThenTheEndMarker) {
    Sim sim;
    run_task([&]() -> Task<void> {
        Tasks tasks;
        CommPtr client = co_await sim.connect(tasks);
        co_await send_text(*client, "LIST\r\n");
        const std::string answer = co_await read_until(*client, "IO::END\r\n");
        EXPECT_EQ(answer,
                  "IO::OUT:BOOL:run=0\r\nIO::IN:FLOAT:temp=0\r\nIO::OUT:INT:count=0\r\nIO::OUT:STRING:label=\r\n"
                  "IO::END\r\n");
        co_await tasks.stop();
    });
    EXPECT_EQ(sim.rows(), (std::vector<std::vector<std::string>>{{"Op", "LIST"}}));
    EXPECT_EQ(sim.log->requests.load(), 1u);
    EXPECT_EQ(sim.log->clients.load(), 0u);  // the host counts clients, not the simulator
}

TEST(IoSerialServerTest, AConnectionWithoutVariablesAnswersTheEndMarkerAlone) {
    auto log = request_log_new();
    auto server = ioserial_create_server(IoConfig{}, log);
    run_task([&]() -> Task<void> {
        auto [mine, theirs] = virtual_pair();
        auto end = std::make_shared<CommPtr>(std::move(theirs));
        std::function<Task<void>()> body = [server, end]() { return server->serve(std::move(*end), false); };
        TaskHandle task = TaskHandle::spawn(co_await boost::asio::this_coro::executor, std::move(body));
        co_await send_text(*mine, "LIST\n");
        EXPECT_EQ(co_await read_until(*mine, "\r\n"), "IO::END\r\n");
        mine->close();
        co_await task.join();  // a closed link ends the service
    });
    EXPECT_EQ(server->client_count(), 0u);
}

TEST(IoSerialServerTest, AClientWriteIsToldToEveryOtherClient) {
    Sim sim;
    run_task([&]() -> Task<void> {
        Tasks tasks;
        CommPtr a = co_await sim.connect(tasks);
        CommPtr b = co_await sim.connect(tasks);
        CommPtr monitor = co_await sim.connect(tasks, true);

        // Lines the simulator ignores, then lines it takes; each client hears in order.
        co_await send_text(*a, "IO::OUT:INT:count=5\r\ntemp=abc\r\nnosuch=1\r\nrun=yes\r\ntemp=2.50\r\ncount=7.9\r\n");
        const std::string heard = co_await read_until(*b, "IO::OUT::count=7\r\n");
        EXPECT_EQ(heard, "IO::OUT::run=1\r\nIO::IN::temp=2.5\r\nIO::OUT::count=7\r\n");
        EXPECT_EQ(co_await read_until(*monitor, "IO::OUT::count=7\r\n"), heard);

        // The sender got no echo: the next thing it hears is the host's write.
        auto written = sim.server->write_value(WriteRequest{"label", "hello"});
        EXPECT_TRUE(written.has_value());
        EXPECT_EQ(co_await read_until(*a, "\r\n"), "IO::OUT::label=hello\r\n");
        EXPECT_EQ(co_await read_until(*b, "\r\n"), "IO::OUT::label=hello\r\n");
        EXPECT_EQ(co_await read_until(*monitor, "\r\n"), "IO::OUT::label=hello\r\n");

        // The monitor's own writes are not logged.
        co_await send_text(*monitor, "count=9\r\n");
        EXPECT_EQ(co_await read_until(*a, "\r\n"), "IO::OUT::count=9\r\n");
        co_await tasks.stop();
    });
    const auto values = sim.server->read_values();
    EXPECT_EQ(value_of(values, "run"), true);
    EXPECT_EQ(value_of(values, "temp"), 2.5);
    EXPECT_EQ(value_of(values, "count"), 9);
    EXPECT_EQ(value_of(values, "label"), "hello");
    EXPECT_EQ(sim.rows(), (std::vector<std::vector<std::string>>{
                              {"Op", "SET", "Key", "run", "Value", "yes"},
                              {"Op", "SET", "Key", "temp", "Value", "2.50"},
                              {"Op", "SET", "Key", "count", "Value", "7.9"},
                          }));
    EXPECT_EQ(sim.log->requests.load(), 3u);
}

TEST(IoSerialServerTest, WithRepliesOffOnlyTheMonitorIsAnswered) {
    Sim sim;
    sim.log->enabled = false;
    run_task([&]() -> Task<void> {
        Tasks tasks;
        CommPtr a = co_await sim.connect(tasks);
        CommPtr b = co_await sim.connect(tasks);
        CommPtr monitor = co_await sim.connect(tasks, true);
        co_await send_text(*a, "LIST\r\nrun=1\r\n");
        co_await send_text(*monitor, "LIST\r\n");
        const std::string answer = co_await read_until(*monitor, "IO::END\r\n");
        EXPECT_TRUE(answer.starts_with("IO::OUT:BOOL:run=")) << answer;

        // Once replies are on again, what the clients hear next is the host's write: a got no
        // LIST answer and b was not told of run=1.
        for (int i = 0; i < 200 && sim.rows().size() < 2; ++i) co_await sleep_for(std::chrono::milliseconds(5));
        sim.log->enabled = true;
        EXPECT_TRUE(sim.server->write_value(WriteRequest{"count", 3}).has_value());
        EXPECT_EQ(co_await read_until(*a, "\r\n"), "IO::OUT::count=3\r\n");
        EXPECT_EQ(co_await read_until(*b, "\r\n"), "IO::OUT::count=3\r\n");
        co_await tasks.stop();
    });
    EXPECT_EQ(value_of(sim.server->read_values(), "run"), true);  // the table still changed
    EXPECT_EQ(sim.rows(), (std::vector<std::vector<std::string>>{
                              {"Op", "LIST", "DisabledReply", "true"},
                              {"Op", "SET", "Key", "run", "Value", "1", "DisabledReply", "true"},
                          }));
}

TEST(IoSerialServerTest, HostWritesAreCheckedAndLeaveNoLogRow) {
    Sim sim;
    struct Case {
        WriteRequest write;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"count", "hello"}, "cannot write \"hello\" as an integer"},
        {{"run", nullptr}, "cannot write null as a bool"},
        {{"nosuch", 1}, "unknown variable 'nosuch'"},
        {{"label", "a\r\nrun=1"}, "cannot write \"a\\r\\nrun=1\" to 'label': a value must not contain CR or LF"},
    };
    for (const auto& c : cases) {
        auto r = sim.server->write_value(c.write);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(to_string(r.error()), c.error);
    }
    EXPECT_TRUE(sim.server->write_value(WriteRequest{"temp", "1.25"}).has_value());
    const auto values = sim.server->read_values();
    EXPECT_EQ(value_of(values, "temp"), 1.25);
    EXPECT_EQ(value_of(values, "count"), 0);
    EXPECT_EQ(value_of(values, "label"), "");
    EXPECT_TRUE(sim.rows().empty());
}

TEST(IoSerialServerTest, NamesThatCannotBeSentAreLeftOut) {
    IoConfig config;
    config.variables = {var("a\r\nb", "Bool", true), var("x=y", "Bool", true), var("ok", "Bool", true)};
    auto server = ioserial_create_server(config, request_log_new());
    const auto values = server->read_values();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "ok");
}

TEST(IoSerialServerTest, AClientThatStopsReadingIsDropped) {
    Sim sim;
    run_task([&]() -> Task<void> {
        Tasks tasks;
        CommPtr slow = co_await sim.connect(tasks);
        CommPtr other = co_await sim.connect(tasks);
        co_await send_text(*slow, "LIST\r\n");
        co_await read_until(*slow, "IO::END\r\n");
        // Without letting the client tasks run, the host writes more than an outbox holds.
        const std::string big(1000, 'x');
        for (int i = 0; i < 1100; ++i) sim.server->write_value(WriteRequest{"label", big + std::to_string(i)});
        for (int i = 0; i < 400 && sim.server->client_count() > 0; ++i) co_await sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(sim.server->client_count(), 0u);
        co_await tasks.stop();
    });
}

}  // namespace
}  // namespace wb::io::ioserial
