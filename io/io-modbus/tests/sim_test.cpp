// The Modbus simulator: the answer to every function code, the framings it serves, the request
// log, and the connection's variables over the same memory.

#include "wirebench/io/modbus/codec.hpp"
#include "sim/modbus_sim.hpp"
#include "support.hpp"

#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/io/modbus/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wb::io::modbus {
namespace {

using namespace std::chrono_literals;
using test::find_value;
using test::var;
using test::write_request;
using testing::run_task;
using Bytes = std::vector<std::uint8_t>;

// One request and its expected outcome. data and answer both leave out the function code.
// Exception 0 means a normal answer; otherwise answer is unused.
struct PduCase {
    const char* name;
    std::uint8_t function;
    Bytes data;
    std::uint8_t exception = 0;
    Bytes answer;
};

// Builds a case that must end in the given Modbus exception: 1 for an illegal function, 3 for an
// illegal value. Its answer stays empty and is not compared.
PduCase refused(const char* name, std::uint8_t function, Bytes data, std::uint8_t exception) {
    PduCase c;
    c.name = name;
    c.function = function;
    c.data = std::move(data);
    c.exception = exception;
    return c;
}

class ModbusSimPduTest : public ::testing::TestWithParam<PduCase> {};

TEST_P(ModbusSimPduTest, Answers) {
    const PduCase& c = GetParam();
    // Each case gets a fresh store, so writes of one case cannot reach another. Register 10
    // occupies bytes 20 and 21, low byte first.
    ModbusStore store;
    store.set(ModbusArea::HoldingRegister, 1, 20, 0x34);  // register 10 = 0x1234
    store.set(ModbusArea::HoldingRegister, 1, 21, 0x12);
    auto a = modbus_sim_handle(store, 1, c.function, c.data, ServerIdentity{});
    EXPECT_EQ(a.exception, c.exception) << c.name;
    if (c.exception == 0) {
        EXPECT_EQ(a.data, c.answer) << c.name;
    }
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes the first part by value, so it can be extended and returned without changing the caller's
// bytes.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Most refusals break one rule and keep the rest consistent. 1969 coils (0x07B1) need 247 bytes,
// and 247 are announced and sent, so only the quantity can cause the exception; 124 registers with
// 248 bytes work the same way. A coil written with any non-zero value is answered as FF 00, not
// echoed. The mask write echoes its address and both masks, not the new register value. The
// identification answers end in one object: its id, its length and its text, such as 2, 3 and
// "1.0".
INSTANTIATE_TEST_SUITE_P(
    Functions, ModbusSimPduTest,
    ::testing::Values(
        PduCase{"never written reads 0", 3, {0, 0, 0, 2}, 0, {4, 0, 0, 0, 0}},
        PduCase{"registers high byte first", 3, {0, 10, 0, 1}, 0, {2, 0x12, 0x34}},
        PduCase{"coils", 1, {0, 0, 0, 10}, 0, {2, 0, 0}},
        PduCase{"write coil with any non-zero", 5, {0, 3, 0, 1}, 0, {0, 3, 0xFF, 0}},
        PduCase{"write register", 6, {0, 4, 0xBE, 0xEF}, 0, {0, 4, 0xBE, 0xEF}},
        PduCase{"mask write", 22, {0, 10, 0xFF, 0x00, 0x00, 0x12}, 0, {0, 10, 0xFF, 0x00, 0x00, 0x12}},
        PduCase{"read/write registers", 23, {0, 10, 0, 1, 0, 11, 0, 1, 2, 0xAB, 0xCD}, 0, {2, 0x12, 0x34}},
        PduCase{"exception status", 7, {}, 0, {0}},
        PduCase{"comm event counter", 11, {}, 0, {0, 0, 0, 0}},
        PduCase{"report server id", 17, {}, 0, {3, 1, 0, 0xFF}},
        PduCase{"FIFO queue", 24, {0, 0}, 0, {0, 2, 0, 0}},
        PduCase{"diagnostics echo without data", 8, {0, 0}, 0, {0, 0}},
        PduCase{"diagnostics counter", 8, {0, 12, 0, 0}, 0, {0, 12, 0, 0}},
        refused("diagnostics restart with bad data", 8, {0, 1, 0x12, 0x34}, 3),
        refused("diagnostics unknown sub-function", 8, {0, 99, 0, 0}, 1),
        PduCase{"device identification", 43, {14, 1, 2}, 0, concat({14, 1, 1, 0, 2, 1, 2, 3}, text("1.0"))},
        PduCase{"device identification, product", 43, {14, 1, 1},
                0, concat({14, 1, 1, 0, 1, 1, 1, 23}, text("WireBench Modbus Server"))},
        refused("wrong MEI type", 43, {13, 1, 0}, 1),
        refused("wrong read code", 43, {14, 5, 0}, 3),
        refused("unknown function", 9, {0, 0, 0, 1}, 1),
        refused("short read", 3, {0, 0, 0}, 3),
        refused("200 registers", 3, {0, 0, 0, 200}, 3),
        refused("2001 coils", 1, {0, 0, 0x07, 0xD1}, 3),
        refused("zero registers", 4, {0, 0, 0, 0}, 3),
        refused("124 registers written", 16, concat({0, 0, 0, 124, 248}, Bytes(248, 0)), 3),
        refused("byte count disagrees", 16, {0, 0, 0, 1, 4, 0, 0, 0, 0}, 3),
        refused("values missing", 16, {0, 0, 0, 2, 4, 0, 0}, 3),
        refused("1969 coils written", 15, concat({0, 0, 0x07, 0xB1, 247}, Bytes(247, 0)), 3)));

TEST(ModbusSimStoreTest, RegistersAreStoredLowByteFirstAndBitsOnePerAddress) {
    ModbusStore store;
    // The store's mutex is held over the requests and the direct reads, so the bytes checked
    // belong to one state of the memory.
    std::lock_guard lock(store.mutex);
    auto written = modbus_sim_handle(store, 1, 6, Bytes{0, 10, 0x12, 0x34}, ServerIdentity{});
    EXPECT_EQ(written.exception, 0);
    EXPECT_EQ(store.get(ModbusArea::HoldingRegister, 1, 20), 0x34);
    EXPECT_EQ(store.get(ModbusArea::HoldingRegister, 1, 21), 0x12);
    (void)modbus_sim_handle(store, 1, 15, Bytes{0, 7, 0, 3, 1, 0b101}, ServerIdentity{});
    // Three coils from address 7 were written with 0b101. The lowest bit goes to the first
    // address, so coils 7 and 9 are on and coil 8 is off.
    EXPECT_EQ(store.get(ModbusArea::Coil, 1, 7), 1);
    EXPECT_EQ(store.get(ModbusArea::Coil, 1, 8), 0);
    EXPECT_EQ(store.get(ModbusArea::Coil, 1, 9), 1);
    EXPECT_EQ(store.get(ModbusArea::Coil, 2, 7), 0) << "every unit has memory of its own";
}

// --- Serving links -----------------------------------------------------------------------------

// Bytes written as hexadecimal digits (blanks ignored).
Bytes hex(std::string_view digits) {
    Bytes out;
    std::string clean;
    for (char ch : digits)
        if (ch != ' ') clean += ch;
    // Digits are taken in pairs, so "0002 0009" gives four bytes. A single digit left at the end
    // is ignored.
    for (std::size_t i = 0; i + 1 < clean.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(clean.substr(i, 2), nullptr, 16)));
    return out;
}

// The data is given in hexadecimal without the function code; the encoder adds the header. The
// same helper builds requests and expected answers.
Bytes mbap(std::uint16_t id, std::uint8_t unit, std::uint8_t function, std::string_view data) {
    return modbus_encode_frame(ModbusFraming::Mbap, id, unit, function, hex(data));
}

// RTU has no transaction id, so 0 is passed. The encoder appends the CRC, which makes the last
// byte of the result a CRC byte.
Bytes rtu(std::uint8_t unit, std::uint8_t function, std::string_view data) {
    return modbus_encode_frame(ModbusFraming::Rtu, 0, unit, function, hex(data));
}

Bytes ascii_frame(std::uint8_t unit, std::uint8_t function, std::string_view data) {
    return modbus_encode_frame(ModbusFraming::Ascii, 0, unit, function, hex(data));
}

// What arrives on a link until it has been quiet for `quiet`.
Task<Bytes> collect(Comm& link, Duration quiet) {
    Bytes got;
    std::array<std::uint8_t, 1024> buf{};
    for (;;) {
        // The quiet time starts again with each read, so an answer in several pieces is collected
        // whole as long as no pause reaches the limit. On an open link each call costs at least
        // one quiet period.
        auto r = co_await with_timeout(link.read(buf), quiet);
        // A timeout, a failed read and a closed link all end the collection in the same way. An
        // empty result alone therefore does not show that the link closed; tests that need to know
        // also ask is_connected.
        if (!r || !*r || **r == 0) co_return got;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
    }
}

IoConfig server_config(CommType comm_type, bool ignore_slave_id = false) {
    IoConfig c;
    c.comm_type = comm_type;
    // When set, requests to any unit use one shared memory, kept under unit 0.
    c.settings["ignoreSlaveId"] = ignore_slave_id;
    return c;
}

// Serves one end of an in-process link with the simulator; the test speaks on the other.
struct Served {
    DeviceServerPtr server;
    // Shared with the server, so a test can switch replies off and read rows and counters while
    // the service runs.
    RequestLogPtr log = request_log_new();
    CommPtr client;

    // Creates the server and leaves it running on one end of the pair; it must be awaited before
    // ask. With internal set, the link counts as the host's own monitor and is kept out of the
    // request log.
    Task<void> start(const IoConfig& config, bool internal) {
        auto created = modbus_system().create_server(config, log);
        server = *created;
        auto [a, b] = virtual_pair();
        client = std::move(a);
        auto ex = co_await boost::asio::this_coro::executor;
        // The service is detached, so start returns at once and no test waits for its end. It
        // takes its turns while the test awaits the link.
        boost::asio::co_spawn(ex, server->serve(std::move(b), internal), boost::asio::detached);
    }
    // Sends a request and gives what came back before the link fell quiet.
    Task<Bytes> ask(Bytes request, Duration quiet = std::chrono::milliseconds(100)) {
        // The request is a parameter by value, so its bytes live in this coroutine until the write
        // is done. A failed write gives an empty answer, just like silence.
        auto sent = co_await client->write(request);
        if (!sent) co_return Bytes();
        co_return co_await collect(*client, quiet);
    }
};

TEST(ModbusSimServeTest, AnswersEveryRequestOfOneReadInOrder) {
    run_task([&]() -> Task<void> {
        Served s;
        const IoConfig config = server_config(CommType::TcpServer);
        co_await s.start(config, false);
        // Both requests arrive in one read. The second reads the register the first one wrote, so
        // the value 9 shows that they were handled in order as well as answered in order.
        const Bytes both = concat(mbap(1, 4, 6, "0002 0009"), mbap(2, 4, 3, "0002 0001"));
        const auto got = co_await s.ask(both);
        EXPECT_EQ(got, concat(mbap(1, 4, 6, "0002 0009"), mbap(2, 4, 3, "02 0009")));
        // Another unit has memory of its own; the answer carries the request's unit id.
        const auto other = co_await s.ask(mbap(3, 7, 3, "0002 0001"));
        EXPECT_EQ(other, mbap(3, 7, 3, "02 0000"));
        // Requests are counted one by one, not by reads from the link: two came together and one
        // came alone.
        EXPECT_EQ(s.log->requests.load(), 3u);
    });
}

TEST(ModbusSimServeTest, IgnoringTheSlaveIdSharesOneMemory) {
    run_task([&]() -> Task<void> {
        Served s;
        const IoConfig config = server_config(CommType::TcpServer, true);
        co_await s.start(config, false);
        (void)co_await s.ask(mbap(1, 1, 6, "0002 0009"));
        // Unit 7 reads what unit 1 wrote, and the answer still carries unit 7, because only the
        // memory is shared.
        const auto got = co_await s.ask(mbap(2, 7, 3, "0002 0001"));
        EXPECT_EQ(got, mbap(2, 7, 3, "02 0009"));
        auto rows = s.log->rows();
        CO_ASSERT_EQ(rows.size(), 2u);
        // Rows come newest first, with names and values alternating. The request is 12 bytes: 7 of
        // header, the function and 4 of data. The answer is 11: header, function, byte count and
        // one register. SlaveId shows the unit asked for, while Key shows unit 0, whose memory was
        // used.
        const std::vector<std::string> newest = {"SlaveId", "7",  "Function", "0x03", "ReqLen", "12",
                                                 "RespLen", "11", "Dir",      "R",    "Key",    "S0 HoldingRegister",
                                                 "Address", "2",  "Count",    "1"};
        EXPECT_EQ(rows[0].cells, newest);
    });
}

TEST(ModbusSimServeTest, ExceptionsAreAnsweredAndLogged) {
    run_task([&]() -> Task<void> {
        Served s;
        const IoConfig config = server_config(CommType::TcpServer);
        co_await s.start(config, false);
        const auto unknown_reply = co_await s.ask(mbap(1, 1, 9, "0000 0001"));
        // An exception answers with the request's function plus 0x80, so 9 becomes 0x89, followed
        // by the exception code.
        EXPECT_EQ(unknown_reply, mbap(1, 1, 0x89, "01"));
        const auto short_reply = co_await s.ask(mbap(2, 1, 3, "0000 00"));
        EXPECT_EQ(short_reply, mbap(2, 1, 0x83, "03"));
        auto rows = s.log->rows();
        CO_ASSERT_EQ(rows.size(), 2u);
        // The row keeps the requested function, 0x03, not the 0x83 of the answer. Its 9 bytes are
        // the header, the function and the exception code. A refused request logs no direction,
        // key or address.
        const std::vector<std::string> short_read = {"SlaveId", "1", "Function", "0x03", "ReqLen", "11",
                                                     "RespLen", "9", "Error",    "IllegalDataValue"};
        EXPECT_EQ(rows[0].cells, short_read);
        const std::vector<std::string> unknown = {"SlaveId", "1", "Function", "0x09", "ReqLen", "12",
                                                  "RespLen", "9", "Error",    "IllegalFunction"};
        EXPECT_EQ(rows[1].cells, unknown);
    });
}

TEST(ModbusSimServeTest, LogRowsOfWrites) {
    run_task([&]() -> Task<void> {
        Served s;
        const IoConfig config = server_config(CommType::TcpServer);
        co_await s.start(config, false);
        // Start 5, 0x28 = 40 registers, and 0x50 = 80 bytes to follow.
        Bytes many = hex("0005 0028 50");
        for (int i = 0; i < 80; ++i) many.push_back(static_cast<std::uint8_t>(i));
        const Bytes write_many = modbus_encode_frame(ModbusFraming::Mbap, 1, 1, 16, many);
        (void)co_await s.ask(write_many);
        (void)co_await s.ask(mbap(2, 1, 23, "0005 0001 0009 0001 02 ABCD"));
        auto rows = s.log->rows();
        CO_ASSERT_EQ(rows.size(), 2u);
        const auto& rw = rows[0].cells;
        // A combined read and write logs both ranges: one register read at 5 and one written at 9,
        // with only the written bytes as payload. The comparison runs from the end of the row, so
        // the leading cells do not matter here.
        const std::vector<std::string> rw_tail = {"Dir",     "RW", "Key",          "S1 HoldingRegister",
                                                  "Address", "5",  "Count",        "1",
                                                  "WriteAddress", "9", "WriteCount", "1",
                                                  "Payload", "AB CD"};
        CO_ASSERT_TRUE(rw.size() >= rw_tail.size());
        EXPECT_EQ(std::vector<std::string>(rw.end() - static_cast<std::ptrdiff_t>(rw_tail.size()), rw.end()), rw_tail);
        const auto& write = rows[1].cells;
        std::string payload;
        // The log shows the first 64 of the 80 bytes and then an ellipsis, so a large write cannot
        // make a row grow without limit.
        for (int i = 0; i < 64; ++i) payload += fmt::format("{}{:02X}", i ? " " : "", i);
        EXPECT_EQ(write.back(), payload + "\u2026");
        EXPECT_EQ(write[write.size() - 2], "Payload");
    });
}

TEST(ModbusSimServeTest, DisabledRepliesAreLoggedButNotSentAndTheMonitorIsNeverLogged) {
    run_task([&]() -> Task<void> {
        const IoConfig config = server_config(CommType::TcpServer);
        Served s;
        co_await s.start(config, false);
        // Set after the service has started: the flag is looked at when a request is answered, not
        // once at the start.
        s.log->enabled = false;
        const auto silent = co_await s.ask(mbap(1, 1, 3, "0000 0001"));
        EXPECT_TRUE(silent.empty());
        auto rows = s.log->rows();
        CO_ASSERT_EQ(rows.size(), 1u);
        // The unit, function and two lengths take cells 0 to 7 as names and values, so the next
        // pair starts at 8.
        EXPECT_EQ(rows[0].cells.at(8), "DisabledReply");
        EXPECT_EQ(rows[0].cells.at(9), "true");

        Served monitor;
        // Switching replies off is meant for outside clients. The internal link must answer all
        // the same, or the host could no longer watch its own simulator, and its polls leave
        // neither rows nor counts.
        monitor.log->enabled = false;
        co_await monitor.start(config, true);
        const auto answered = co_await monitor.ask(mbap(1, 1, 3, "0000 0001"));
        EXPECT_EQ(answered, mbap(1, 1, 3, "02 0000"));
        EXPECT_TRUE(monitor.log->rows().empty());
        EXPECT_EQ(monitor.log->requests.load(), 0u);
    });
}

TEST(ModbusSimServeTest, BrokenOrStalledMbapStreamsAreClosed) {
    run_task([&]() -> Task<void> {
        const IoConfig config = server_config(CommType::TcpServer);
        Served s;
        co_await s.start(config, false);
        // The length field is 1, which covers the unit byte but leaves no room for a function.
        // Nothing marks the start of the next MBAP frame, so the stream cannot be picked up again
        // and the link is closed.
        const auto closed = co_await s.ask(hex("0001 0000 0001 01"));
        EXPECT_TRUE(closed.empty());
        EXPECT_FALSE(s.client->is_connected());

        // A header that announces more than ever comes: given up after a second.
        Served stalled;
        co_await stalled.start(config, false);
        // Length 6 announces a unit, a function and 4 more bytes, but only the first two arrive.
        // The wait of 1500 ms has to be longer than the second the server allows, or the link
        // would still be open at the check.
        const auto nothing = co_await stalled.ask(hex("0001 0000 0006 01 03"), std::chrono::milliseconds(1500));
        EXPECT_TRUE(nothing.empty());
        EXPECT_FALSE(stalled.client->is_connected());
    });
}

TEST(ModbusSimServeTest, SerialLinesAreAnsweredInTheirOwnFraming) {
    run_task([&]() -> Task<void> {
        IoConfig c = server_config(CommType::Serial);
        Served s;
        co_await s.start(c, false);
        // Writing a single register is answered with an exact echo, so request and answer are the
        // same bytes. The value 0x1234 stays in register 2 and is used by the reads that follow.
        const auto echo = co_await s.ask(rtu(1, 6, "0002 1234"));
        EXPECT_EQ(echo, rtu(1, 6, "0002 1234"));
        // A frame with a bad CRC is not answered; the line goes on.
        Bytes corrupt = rtu(1, 3, "0002 0001");
        // Inverting the last CRC byte leaves unit, function and data intact, so the checksum is
        // all that can reject the frame.
        corrupt.back() ^= 0xFF;
        const auto dropped = co_await s.ask(corrupt);
        EXPECT_TRUE(dropped.empty());
        const auto read = co_await s.ask(rtu(1, 3, "0002 0001"));
        EXPECT_EQ(read, rtu(1, 3, "02 1234"));
        // A function whose length the code does not tell ends with the line's silence.
        const auto unknown = co_await s.ask(rtu(1, 0x41, "010203"));
        // 0x41 plus 0x80 is 0xC1. The function is unknown, but its CRC is good, so it gets
        // exception 1 instead of silence.
        EXPECT_EQ(unknown, rtu(1, 0xC1, "01"));
        // A line that never falls quiet is noise.
        Bytes noise(300, 0x41);
        const auto flood = co_await s.ask(noise);
        EXPECT_TRUE(flood.empty());
        const auto after_noise = co_await s.ask(rtu(1, 3, "0002 0001"));
        EXPECT_EQ(after_noise, rtu(1, 3, "02 1234"));
        // Half a frame is given up, and the next request is answered.
        const auto half = co_await s.ask(hex("01 03 00"), std::chrono::milliseconds(1200));
        EXPECT_TRUE(half.empty());
        const auto again = co_await s.ask(rtu(1, 3, "0002 0001"));
        EXPECT_EQ(again, rtu(1, 3, "02 1234"));

        c.settings["commSerialType"] = "Ascii";
        // A second server with its own memory, so the value read below can only come from the
        // ASCII requests.
        Served a;
        co_await a.start(c, false);
        // An ASCII frame starts at the colon, and whatever comes before it is skipped. The LRC is
        // the two's complement of the sum: 01 + 06 + 00 + 02 + 00 + 05 is 0x0E, and 0x100 - 0x0E
        // is 0xF2. One more, 0xF3, must therefore be refused in silence.
        const auto reply = co_await a.ask(text("noise:010600020005F2\r\n"));
        EXPECT_EQ(reply, text(":010600020005F2\r\n"));
        const auto bad_lrc = co_await a.ask(text(":010600020005F3\r\n"));
        EXPECT_TRUE(bad_lrc.empty());
        const auto value = co_await a.ask(ascii_frame(1, 3, "0002 0001"));
        EXPECT_EQ(value, ascii_frame(1, 3, "02 0005"));
    });
}

// --- Variables ---------------------------------------------------------------------------------

TEST(ModbusSimVariablesTest, WriteValueAndClientWritesMeetInOneMemory) {
    IoConfig c = server_config(CommType::TcpServer);
    // The last argument names unit 1, the unit that the requests below address.
    c.variables = {var("reg", "UInt16 LittleEndian", 16, "HoldingRegister", "10", "", "1"),
                   var("low", "UInt8", 8, "HoldingRegister", "11", "", "1"),
                   var("input", "Bool", 1, "DiscreteInput", "2", "", "1"),
                   var("bad", "UInt16", 16, "Holding", "1")};
    run_task([&]() -> Task<void> {
        Served s;
        co_await s.start(c, false);
        // Values set through the server go into the same memory that clients read, even for a
        // discrete input, which no client can write.
        CO_ASSERT_TRUE(s.server->write_value(write_request("reg", 0x1234)).has_value());
        CO_ASSERT_TRUE(s.server->write_value(write_request("input", true)).has_value());
        const auto reg = co_await s.ask(mbap(1, 1, 3, "000A 0001"));
        EXPECT_EQ(reg, mbap(1, 1, 3, "02 1234"));
        const auto inputs = co_await s.ask(mbap(2, 1, 2, "0000 0008"));
        // Eight inputs from address 0 fit in one byte. Input 2 is bit 2, hence 04.
        EXPECT_EQ(inputs, mbap(2, 1, 2, "01 04"));
        // The client's write to register 11 survives a write_value of its neighbour.
        (void)co_await s.ask(mbap(3, 1, 6, "000B ABCD"));
        CO_ASSERT_TRUE(s.server->write_value(write_request("reg", 7)).has_value());
        // Register 11 holds 0xABCD from the client. The 8-bit variable without a bit offset takes
        // the low byte, 0xCD.
        auto values = s.server->read_values();
        CO_ASSERT_EQ(values.size(), 4u);
        EXPECT_EQ(find_value(values, "reg")->value, 7);
        EXPECT_EQ(find_value(values, "low")->value, 0xCD);
        EXPECT_EQ(find_value(values, "input")->value, true);
        // A variable with an unusable address still appears among the four values, marked as
        // failed, and the others stay readable.
        EXPECT_FALSE(find_value(values, "bad")->ok);
        // A name that is not configured gives an error and not a silent success.
        EXPECT_FALSE(s.server->write_value(write_request("nothing", 1)).has_value());
    });
}

}  // namespace
}  // namespace wb::io::modbus
