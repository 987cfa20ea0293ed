/*
 * Drives the simulated board from both sides over virtual links and compares the raw bytes. Each
 * test connects clients that are served in tasks of their own and first reads the 40-byte greeting
 * off each link, since later reads take whatever comes next. Client messages go in as hex text and
 * their effect is read back through read_values, while host writes are checked by the bytes that
 * reach the clients. A pin-state query serves as a barrier, because its answer comes after the
 * messages sent before it.
 */
#include "wirebench/io/firmata/firmata_server.hpp"

#include "vars.hpp"

#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/session_steps.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace wb::io::firmata {
namespace {

using test::pin_var;
using test::var;
using namespace std::chrono_literals;
using testing::run_task;

// Beside ordinary pins there is pwm20, above the 15 that a short analog message can address, and
// two entries lie beyond the board: pin 200 and analog channel 20. Order matters, because one test
// finds the pin 200 entry by its index, 10.
IoConfig board_config() {
    IoConfig c;
    c.variables = {
        pin_var("din10", "DigitalInput", "10"),
        pin_var("led13", "DigitalOutput", "13"),
        pin_var("pin12", "DigitalOutput", "12"),
        pin_var("ain3", "AnalogInput", "3"),
        pin_var("pwm5", "PWM", "5"),
        pin_var("pwm20", "PWM", "20"),
        var("i2c", {{"PinMode", "I2C"}, {"I2cAddress", "72"}, {"I2cRegister", "2"}}),
        pin_var("ow4", "OneWire", "4"),
        var("enc2", {{"PinMode", "Encoder"}, {"Device", "2"}}),
        var("axis1", {{"PinMode", "Stepper"}, {"Device", "1"}}),
        pin_var("far", "DigitalInput", "200"),
        pin_var("a20", "AnalogInput", "20"),
    };
    return c;
}

// Serves one end of a fresh link in a task of its own; the test talks on the other end.
struct Client {
    CommPtr link;
    TaskHandle task;
};

Task<Client> connect(std::shared_ptr<FirmataServer> server, bool internal = false) {
    auto [ours, theirs] = virtual_pair();
    // std::function needs a copyable callable, so the link end is moved into a shared holder
    // instead of into the capture itself.
    auto held = std::make_shared<CommPtr>(std::move(theirs));
    auto ex = co_await boost::asio::this_coro::executor;
    std::function<Task<void>()> body = [server, held, internal]() -> Task<void> {
        co_await server->serve(std::move(*held), internal);
    };
    Client c;
    c.link = std::move(ours);
    c.task = TaskHandle::spawn(ex, std::move(body));
    co_return c;
}

// The next n bytes from the link as hex, or "(nothing)" when they do not come.
Task<std::string> next_bytes(Comm& link, std::size_t n) {
    Bytes buf(n);
    // The checks peel off the timeout, a link error, and a read that ends without all n bytes. The
    // count must match the message exactly, since bytes left over turn up in the next read.
    auto got = co_await with_timeout(comm_read_exact(link, buf), 5s);
    if (!got || !*got || !**got) co_return "(nothing)";
    co_return hex_bytes(buf);
}

Task<void> send(Comm& link, std::string_view hex_text) {
    Bytes bytes;
    // Expects two digits per byte and one blank between. "f0 69 f7" has 8 characters and gives the
    // offsets 0, 3 and 6.
    for (std::size_t i = 0; i + 1 < hex_text.size() + 1; i += 3) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex_text.substr(i, 2)), nullptr, 16)));
    }
    auto r = co_await link.write(bytes);
    EXPECT_TRUE(r.has_value());
}

// Asks for a pin state and waits for the answer: everything sent before it has been handled.
Task<std::string> sync(Comm& link, std::uint8_t pin) {
    auto query = pin_state_query(pin);
    auto sent = co_await link.write(query);
    EXPECT_TRUE(sent.has_value());
    // The state has no fixed length, so after these three bytes the rest is read one at a time up
    // to F7. Data bytes stay below 0x80 and cannot be taken for the end. Broadcasts must have been
    // read before, or they would pass for the answer.
    Bytes head(3);
    auto got = co_await with_timeout(comm_read_exact(link, head), 5s);
    if (!got || !*got || !**got) co_return "(nothing)";
    // F0 6E pin mode state... F7
    Bytes rest;
    std::uint8_t b = 0;
    do {
        std::span<std::uint8_t> one(&b, 1);
        auto r = co_await with_timeout(comm_read_exact(link, one), 5s);
        if (!r || !*r || !**r) co_return "(cut)";
        rest.push_back(b);
    } while (b != kEndSysex);
    head.insert(head.end(), rest.begin(), rest.end());
    co_return hex_bytes(head);
}

nlohmann::json value_of(const std::vector<ValueUpdate>& values, const std::string& name) {
    return testing::value_of(values, name, "(missing)");
}

// 3 bytes of version and 37 of firmware report. Each letter takes two 7-bit bytes, 'F' being 46
// 00, and the text from offset 9 on is the firmware report alone.
const std::string kGreeting =
    "f9 02 06 f0 79 02 06 46 00 69 00 72 00 6d 00 61 00 74 00 61 00 53 00 69 00 6d 00 75 00 6c 00 61 00 74 00 6f 00 "
    "72 00 f7";

TEST(FirmataServerTest, GreetsAndAnswersQueries) {
    run_task([]() -> Task<void> {
        auto log = request_log_new();
        auto server = firmata_create_server(board_config(), log);
        auto c = co_await connect(server);
        EXPECT_EQ(co_await next_bytes(*c.link, 40), kGreeting);

        co_await send(*c.link, "f0 69 f7");
        EXPECT_EQ(co_await next_bytes(*c.link, 19),
                  "f0 6a 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f f7");
        co_await send(*c.link, "f0 79 f7");
        EXPECT_EQ(co_await next_bytes(*c.link, 37), kGreeting.substr(9));
        co_await send(*c.link, "f9");  // the version query of a client that missed the greeting
        EXPECT_EQ(co_await next_bytes(*c.link, 3), "f9 02 06");
        co_await send(*c.link, "f0 6b f7");
        // The expectation is built by the library's own function, so this checks that the query is
        // answered with it, not what it contains.
        EXPECT_EQ(co_await next_bytes(*c.link, capability_response().size()), hex_bytes(capability_response()));
        // Report switches, I2C reads and a firmware report with a name get no answer: the next
        // bytes are the pin state asked for after them.
        co_await send(*c.link, "c0 01 d0 01 f0 76 48 08 01 00 f7 f0 79 02 06 41 00 f7");
        EXPECT_EQ(co_await sync(*c.link, 10), "f0 6e 0a 00 00 f7");  // DigitalInput, low
        EXPECT_EQ(co_await sync(*c.link, 40), "f0 6e 28 01 00 f7");  // untouched pin: output, low
        // Four queries with an answer, four messages without one and two pin-state queries make
        // ten.
        EXPECT_EQ(log->requests.load(), 10u);
        EXPECT_EQ(log->clients.load(), 0u);  // the host's server path counts clients

        c.link->close();
        co_await c.task.join();
    });
}

TEST(FirmataServerTest, ClientMessagesDriveTheOutputs) {
    run_task([]() -> Task<void> {
        auto server = firmata_create_server(board_config(), request_log_new());
        auto c = co_await connect(server);
        (void)co_await next_bytes(*c.link, 40);
        // Numbers come in 7-bit halves, low first: 10 01 is 16 + 128 = 144 for pin 5, and 2c 02 is
        // 44 + 256 = 300 for pin 20. 91 20 00 sets only bit 5 of port 1, pin 13, and so puts pin
        // 12 low; f5 0c 01 must come after it to leave pin 12 high.
        co_await send(*c.link, "e5 10 01 91 20 00 f0 76 48 00 02 00 37 00 f7 f5 0c 01 f0 6f 14 2c 02 f7");
        // Stray data bytes and a malformed message are dropped; the stream resynchronises.
        co_await send(*c.link, "01 02 e0 10 f4 05 03");
        // e0 10 was cut off by the next command byte and dropped, while f4 05 03 was taken and set
        // pin 5 to mode 3. The value 10 01 is still the 144.
        EXPECT_EQ(co_await sync(*c.link, 5), "f0 6e 05 03 10 01 f7");  // PWM pin 5 at 144
        auto values = server->read_values();
        EXPECT_EQ(value_of(values, "pwm5"), 144);
        EXPECT_EQ(value_of(values, "led13"), true);
        EXPECT_EQ(value_of(values, "pin12"), true);
        EXPECT_EQ(value_of(values, "i2c"), 55);
        EXPECT_EQ(value_of(values, "pwm20"), 300);
        EXPECT_EQ(value_of(values, "din10"), false);
        c.link->close();
        co_await c.task.join();
    });
}

struct HostWrite {
    const char* name;
    std::string target;
    nlohmann::json value;
    std::string broadcast;  // empty: nothing is sent
    nlohmann::json reads;   // read_values afterwards
    std::string error;
};

TEST(FirmataServerTest, HostWritesSetInputsAndReachEveryClient) {
    run_task([]() -> Task<void> {
        auto log = request_log_new();
        auto server = firmata_create_server(board_config(), log);
        auto a = co_await connect(server);
        auto b = co_await connect(server, true);
        (void)co_await next_bytes(*a.link, 40);
        (void)co_await next_bytes(*b.link, 40);
        // Rows run in order on one server and build on each other: the refused null leaves din10
        // true from the first row, and the refused array leaves ain3 at 16383. In the encoder's 42
        // byte, 0x40 marks a negative count and 2 is the device; four 7-bit bytes end at 2^28 - 1
        // = 268435455.
        const std::vector<HostWrite> cases = {
            {"digital input", "din10", true, "91 04 00", true, ""},
            {"analog input clamped", "ain3", 20000, "e3 7f 7f", 16383, ""},
            {"I2C register", "i2c", 300, "f0 77 48 00 02 00 7f 01 f7", 255, ""},
            {"OneWire data", "ow4", "7", "f0 73 43 04 07 00 f7", 7, ""},
            {"encoder", "enc2", -300, "f0 61 02 42 2c 02 00 00 f7", -300, ""},
            {"encoder beyond 28 bits", "enc2", 300000000, "f0 61 02 02 7f 7f 7f 7f f7", 268435455, ""},
            {"stepper", "axis1", 1000, "f0 62 06 01 68 07 00 00 00 f7", 1000, ""},
            {"output pins are the clients'", "pwm5", 5, "", 0, ""},
            {"unknown name", "nope", 5, "", "(missing)", ""},
            {"not a pin state", "din10", nullptr, "", true, "cannot write null as a pin state"},
            {"not a number", "ain3", nlohmann::json::array({1, 2}), "", 16383, "cannot write [1,2] as a number"},
            {"pin outside the board", "far", true, "", nullptr, "pin 200 is outside the board's digital ports"},
            {"channel outside the board", "a20", 1, "", nullptr, "analog channel 20 is outside the board's 16 channels"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            WriteRequest w{c.target, c.value};
            auto r = server->write_value(w);
            if (c.error.empty()) {
                EXPECT_TRUE(r.has_value()) << to_string(r.error());
            } else {
                CO_ASSERT_FALSE(r.has_value());
                EXPECT_EQ(to_string(r.error()), c.error);
            }
            EXPECT_EQ(value_of(server->read_values(), c.target), c.reads);
            if (c.broadcast.empty()) continue;
            // Three characters per byte, except for the last, which has no blank: 8 characters
            // make (8 + 1) / 3 = 3 bytes.
            const std::size_t n = (c.broadcast.size() + 1) / 3;
            EXPECT_EQ(co_await next_bytes(*a.link, n), c.broadcast);
            EXPECT_EQ(co_await next_bytes(*b.link, n), c.broadcast);
        }
        // Nothing else was broadcast: the next bytes either client sees answer its own query.
        EXPECT_EQ(co_await sync(*a.link, 10), "f0 6e 0a 00 01 f7");
        EXPECT_EQ(co_await sync(*b.link, 13), "f0 6e 0d 01 00 f7");
        EXPECT_EQ(log->requests.load(), 1u);  // the internal link's query is not counted

        auto values = server->read_values();
        EXPECT_FALSE(values[10].ok);
        EXPECT_EQ(values[10].error, "pin 200 is outside the board's digital ports");
        a.link->close();
        b.link->close();
        co_await a.task.join();
        co_await b.task.join();
    });
}

TEST(FirmataServerTest, AClientThatLeavesDoesNotDisturbTheOthers) {
    run_task([]() -> Task<void> {
        auto server = firmata_create_server(board_config(), request_log_new());
        auto a = co_await connect(server);
        auto b = co_await connect(server);
        (void)co_await next_bytes(*a.link, 40);
        (void)co_await next_bytes(*b.link, 40);
        // Destroying the client's end must by itself end the serving task, since the join that
        // follows comes without a cancel. The host write then meets a server with one client left.
        a.link.reset();  // gone without a word
        co_await a.task.join();
        WriteRequest w{"din10", 1};
        EXPECT_TRUE(server->write_value(w).has_value());
        EXPECT_EQ(co_await next_bytes(*b.link, 3), "91 04 00");
        b.task.cancel();
        co_await b.task.join();
        EXPECT_TRUE(b.task.finished());
    });
}

}  // namespace
}  // namespace wb::io::firmata
