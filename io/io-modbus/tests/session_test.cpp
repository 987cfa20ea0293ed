// The Modbus session: pipelined and sequential polls, the memory image, writes through the
// poller, raw memory writes and the classes of failed writes.

#include "modbus_session.hpp"
#include "support.hpp"

#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/modbus/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace wb::io::modbus {
namespace {

using namespace std::chrono_literals;
using test::find_value;
using test::var;
using test::write_request;
using testing::run_task;
using Bytes = std::vector<std::uint8_t>;

// One request taken from the wire; data starts after the function code.
struct MbapRequest {
    std::uint16_t id;
    std::uint8_t unit;
    std::uint8_t function;
    Bytes data;
};

// Cuts a write into its MBAP requests.
std::vector<MbapRequest> requests_in(std::span<const std::uint8_t> bytes) {
    std::vector<MbapRequest> out;
    std::size_t at = 0;
    // A header with its function code takes 8 bytes: id, protocol and length of two bytes each,
    // then unit and function. The length counts from the unit byte, so a whole request is 6 +
    // length bytes. A register read has length 6, which makes 12 bytes in all and 4 of data. The
    // input must consist of whole requests, because the data is copied by the announced length.
    while (at + 8 <= bytes.size()) {
        const std::size_t length = std::size_t{bytes[at + 4]} << 8 | bytes[at + 5];
        MbapRequest r;
        r.id = static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
        r.unit = bytes[at + 6];
        r.function = bytes[at + 7];
        r.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + 6 + length));
        out.push_back(std::move(r));
        at += 6 + length;
    }
    return out;
}

// The reply of a device whose holding register r holds r * 0x0101 (a read of registers).
Bytes register_reply(const MbapRequest& r) {
    const std::uint16_t start = static_cast<std::uint16_t>(r.data[0] << 8 | r.data[1]);
    const std::uint16_t q = static_cast<std::uint16_t>(r.data[2] << 8 | r.data[3]);
    // A register reply starts with its byte count. One byte holds it for up to 127 registers.
    Bytes data = {static_cast<std::uint8_t>(2 * q)};
    for (std::uint16_t i = 0; i < q; ++i) {
        // Both bytes of a register are the low byte of its address, so the value reads the same in
        // either byte order. Register 260 (0x0104) gives 04 04.
        data.push_back(static_cast<std::uint8_t>(start + i));
        data.push_back(static_cast<std::uint8_t>(start + i));
    }
    return modbus_encode_frame(ModbusFraming::Mbap, r.id, r.unit, r.function, data);
}

// The session owns the link, while the script is shared with it, so a test can set replies and
// inspect the recorded writes after the link has moved into the session.
struct Opened {
    std::unique_ptr<ModbusSession> session;
    std::shared_ptr<testing::CommScript> script;
};

// Opens a session on a scripted link. Only a given timeout puts a deadline around the link;
// without one, a test has to supply whatever ends its reads.
Opened open_scripted(IoConfig config, std::optional<Duration> timeout = std::nullopt, bool keep = false) {
    auto [comm, script] = testing::scripted_comm();
    CommPtr link = std::move(comm);
    if (timeout) link = std::make_unique<DeadlineComm>(std::move(link), *timeout, keep);
    auto opened = run_task([&]() -> Task<SessionResult<IoSessionPtr>> {
        co_return co_await modbus_system().open_session(std::move(link), config);
    });
    Opened o;
    // Ownership passes from the interface pointer to one of the concrete type. The cast is
    // unchecked and holds because the Modbus system opened the session.
    o.session.reset(static_cast<ModbusSession*>(opened->release()));
    o.script = script;
    return o;
}

// Twenty holding registers far enough apart to need a request each.
IoConfig twenty_spans(std::int64_t concurrent) {
    IoConfig c;
    c.comm_type = CommType::TcpClient;
    // This setting is the number of requests that may leave in one write on TCP. The registers are
    // 0, 20, 40 up to 380, which leaves 38 unused bytes between neighbours, too many to merge.
    c.settings["concurrentRequests"] = concurrent;
    for (int i = 0; i < 20; ++i)
        c.variables.push_back(var("r" + std::to_string(i), "UInt16 LittleEndian", 16, "HoldingRegister",
                                  std::to_string(i * 20)));
    return c;
}

TEST(ModbusSessionTest, PipelinesBatchesAndMatchesRepliesInAnyOrder) {
    auto o = open_scripted(twenty_spans(8));
    o.script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        auto reqs = requests_in(bytes);
        // The replies come back to front.
        for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) s.push(register_reply(*it));
    };
    auto values = run_task([&] { return o.session->poll(); });
    ASSERT_EQ(o.script->writes.size(), 3u);
    std::vector<std::size_t> batch_sizes;
    // Ids run on from one batch to the next, so the three writes together must carry 0 to 19
    // without a gap or a repeat.
    std::uint16_t expected_id = 0;
    for (const auto& w : o.script->writes) {
        auto reqs = requests_in(w);
        batch_sizes.push_back(reqs.size());
        for (const auto& r : reqs) EXPECT_EQ(r.id, expected_id++);
    }
    EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{8, 8, 4}));
    ASSERT_EQ(values.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        // The scripted device keeps only the low byte of an address. Variable 13 sits on register
        // 260, which becomes 4, so its value is 0x0404.
        const int r = (i * 20) & 0xFF;
        EXPECT_EQ(values[i].value, r * 0x0101) << values[i].name << " " << values[i].error;
    }
    // A poll counts once, however many requests and batches it took.
    EXPECT_EQ(o.session->stats().reads_good, 1u);
}

TEST(ModbusSessionTest, PipelinedBatchWithMissingReplies) {
    struct Case {
        // Chooses how the missing replies end: the link closes after the two answers, or stays
        // open until the deadline passes.
        bool close_instead_of_timeout;
        const char* error;
    };
    const Case cases[] = {
        {false, "protocol error: comm error: no reply within 100 ms"},
        {true, "protocol error: connection closed by peer"},
    };
    for (const auto& c : cases) {
        auto o = open_scripted(twenty_spans(4), 100ms);
        const bool close = c.close_instead_of_timeout;
        o.script->on_write = [close](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
            // The first reply pushed carries the id just before this batch. It has to be skipped
            // without using up a place in the batch; for the very first batch the id wraps from 0
            // to 65535.
            auto reqs = requests_in(bytes);
            // A reply of an earlier batch first, then half of the batch.
            s.push(register_reply(MbapRequest{static_cast<std::uint16_t>(reqs[0].id - 1), 0, 3, {0, 0, 0, 1}}));
            s.push(register_reply(reqs[0]));
            s.push(register_reply(reqs[1]));
            // The end of the stream is queued behind the two good replies, so they can still be
            // read before the close is seen.
            if (close) s.push_eof();
        };
        auto values = run_task([&] { return o.session->poll(); });
        // Replies that arrived keep their values although the batch failed; only the unanswered
        // requests carry the error.
        EXPECT_TRUE(values[0].ok);
        EXPECT_TRUE(values[1].ok);
        EXPECT_FALSE(values[2].ok);
        EXPECT_EQ(values[2].error, c.error);
        EXPECT_EQ(values[3].error, c.error);
    }
}

TEST(ModbusSessionTest, ADeviceAnsweringNothingOfTheBatchCannotHoldThePoll) {
    // No timeout is given, so no deadline wrapper can end this poll. The session itself has to
    // stop reading after a limited number of foreign replies.
    auto o = open_scripted(twenty_spans(4));
    o.script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        auto reqs = requests_in(bytes);
        for (int i = 0; i < 40; ++i)
            s.push(register_reply(MbapRequest{static_cast<std::uint16_t>(reqs[0].id + 1000), 0, 3, {0, 0, 0, 1}}));
    };
    auto values = run_task([&] { return o.session->poll(); });
    ASSERT_EQ(values.size(), 20u);
    EXPECT_EQ(values[0].error, "protocol error: no response");
}

TEST(ModbusSessionTest, SerialLinesSendOneRequestAtATime) {
    // The setting still allows eight requests at once, but a serial line must override it: RTU
    // frames carry no transaction id to match replies by. Three variables therefore mean three
    // writes.
    IoConfig c = twenty_spans(8);
    c.comm_type = CommType::Serial;
    c.variables.resize(3);
    auto o = open_scripted(c);
    o.script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        // Unit 1 (the default on a serial line), function 3, one register.
        EXPECT_EQ(bytes.size(), 8u);
        EXPECT_EQ(bytes[0], 1);
        s.push(modbus_encode_frame(ModbusFraming::Rtu, 0, 1, 3, Bytes{2, 0x12, 0x34}));
    };
    auto values = run_task([&] { return o.session->poll(); });
    EXPECT_EQ(o.script->writes.size(), 3u);
    for (const auto& v : values) EXPECT_EQ(v.value, 0x1234) << v.error;
}

TEST(ModbusSessionTest, RegistersAreKeptLowByteFirstInTheImage) {
    IoConfig c;
    c.comm_type = CommType::TcpClient;
    c.variables = {var("le", "UInt16 LittleEndian", 16, "HoldingRegister", "0"),
                   var("be", "UInt16 BigEndian", 16, "HoldingRegister", "0"),
                   var("dword", "Int32 LittleEndian", 32, "HoldingRegister", "1")};
    auto o = open_scripted(c);
    o.script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        auto r = requests_in(bytes).at(0);
        // The device sends registers 0 to 2 as 0x1234, 0x0002 and 0x0001, high byte first. The
        // image swaps each pair, which gives 34 12 02 00 01 00. The little-endian variable then
        // reads 0x1234 and the big-endian one 0x3412 from the same two bytes.
        s.push(modbus_encode_frame(ModbusFraming::Mbap, r.id, 0, 3, Bytes{6, 0x12, 0x34, 0x00, 0x02, 0x00, 0x01}));
    };
    auto values = run_task([&] { return o.session->poll(); });
    EXPECT_EQ(find_value(values, "le")->value, 0x1234);
    EXPECT_EQ(find_value(values, "be")->value, 0x3412);
    EXPECT_EQ(find_value(values, "dword")->value, 0x00010002);  // register 1 is the low half
    auto image = o.session->memory();
    ASSERT_EQ(image.size(), 1u);
    // No unit was configured, and on TCP that gives unit 0, unlike the serial default of 1.
    EXPECT_EQ(image[0].key, "S0 HoldingRegister");
    EXPECT_EQ(image[0].blocks.at(0).bytes, (Bytes{0x34, 0x12, 0x02, 0x00, 0x01, 0x00}));
}

TEST(ModbusSessionTest, WritingOneCoilWritesItsNeighboursAsLastRead) {
    IoConfig c;
    c.comm_type = CommType::TcpClient;
    c.variables = {var("c3", "Bool", 1, "Coil", "3")};
    auto o = open_scripted(c);
    o.script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        auto r = requests_in(bytes).at(0);
        // The read answers eight coils, all on, so a neighbour that got lost in the later write
        // would show as a cleared bit.
        if (r.function == 1) s.push(modbus_encode_frame(ModbusFraming::Mbap, r.id, 0, 1, Bytes{1, 0xFF}));
        if (r.function == 15) s.push(modbus_encode_frame(ModbusFraming::Mbap, r.id, 0, 15, Bytes{0, 0, 0, 8}));
    };
    run_task([&]() -> Task<void> {
        // The poll has to come first: the seven neighbours sent with the write are taken from the
        // image it fills.
        auto values = co_await o.session->poll();
        EXPECT_EQ(values.at(0).value, true);
        std::vector<WriteRequest> writes = {write_request("c3", false)};
        auto written = co_await o.session->write_values(writes);
        CO_ASSERT_TRUE(written.has_value());
    });
    auto w = requests_in(o.script->writes.back()).at(0);
    EXPECT_EQ(w.function, 15);
    // Start 0, eight coils, one data byte. Clearing bit 3 of the 0xFF last read gives 0xF7.
    EXPECT_EQ(w.data, (Bytes{0, 0, 0, 8, 1, 0xF7}));
}

TEST(ModbusSessionTest, MemoryWritesCoverWholeRegisters) {
    IoConfig c;
    c.comm_type = CommType::TcpClient;
    c.variables = {var("a", "UInt16 LittleEndian", 16, "HoldingRegister", "0"),
                   var("b", "UInt16 LittleEndian", 16, "HoldingRegister", "1")};
    auto o = open_scripted(c);
    o.script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        auto r = requests_in(bytes).at(0);
        // Registers 0 and 1 arrive as 0xAABB and 0, so the image starts as BB AA 00 00.
        if (r.function == 3) s.push(modbus_encode_frame(ModbusFraming::Mbap, r.id, 0, 3, Bytes{4, 0xAA, 0xBB, 0, 0}));
        if (r.function == 16) s.push(modbus_encode_frame(ModbusFraming::Mbap, r.id, 0, 16, Bytes{0, 0, 0, 2}));
    };
    run_task([&]() -> Task<void> {
        (void)co_await o.session->poll();
        Bytes three = {1, 2, 3};
        // Area 0, byte offset 1, three bytes: the image becomes BB 01 02 03. The range starts in
        // the middle of register 0, so the write is widened to registers 0 and 1.
        auto ok = co_await o.session->write_memory(0, 1, three);
        CO_ASSERT_TRUE(ok.has_value());
        Bytes one = {1};
        // Only one area exists, so index 1 is refused. Nothing is sent for it, which is why the
        // last recorded write below is still the good one.
        auto none = co_await o.session->write_memory(1, 0, one);
        CO_ASSERT_FALSE(none.has_value());
        EXPECT_EQ(to_string(none.error()), "memory write: no area at index 1");
    });
    auto w = requests_in(o.script->writes.back()).at(0);
    EXPECT_EQ(w.function, 16);
    // Byte 0 (the low byte of register 0) kept from the image: 0xBB.
    EXPECT_EQ(w.data, (Bytes{0, 0, 0, 2, 4, 0x01, 0xBB, 0x03, 0x02}));
    // The image takes over the written bytes at once, with no further poll.
    EXPECT_EQ(o.session->memory().at(0).blocks.at(0).bytes, (Bytes{0xBB, 1, 2, 3}));
}

TEST(ModbusSessionTest, WriteOutcomeClasses) {
    // The class decides what happens to the write next. Faults of the connection are link faults.
    // Exceptions 5 (acknowledge) and 6 (busy) and lost, late or garbled replies may pass, so they
    // are retried. Exception 2 (illegal address) would come back each time, so it is given up.
    const std::pair<ModbusError, WriteErrorClass> cases[] = {
        {ModbusError::from_comm(CommError::io("x")), WriteErrorClass::LinkFault},
        {ModbusError::closed(), WriteErrorClass::LinkFault},
        {ModbusError::protocol("x"), WriteErrorClass::LinkFault},
        {ModbusError::exception(5), WriteErrorClass::Retry},
        {ModbusError::exception(6), WriteErrorClass::Retry},
        {ModbusError::exception(2), WriteErrorClass::GiveUp},
        {ModbusError::lost(), WriteErrorClass::Retry},
        {ModbusError::timeout(1, 1, true), WriteErrorClass::Retry},
        {ModbusError::garbled("x"), WriteErrorClass::Retry},
        {ModbusError::other("x"), WriteErrorClass::GiveUp},
    };
    for (const auto& [error, cls] : cases) {
        auto f = modbus_write_outcome({"v"}, error);
        EXPECT_EQ(f.error_class, cls) << to_string(error);
        EXPECT_EQ(f.message, to_string(error));
        // The numeric code is set for device exceptions alone; the other kinds have only their
        // message.
        EXPECT_EQ(f.code.has_value(), error.kind == ModbusError::Kind::Exception);
    }
    EXPECT_EQ(modbus_write_outcome({"v"}, ModbusError::exception(6)).code, 6u);
}

TEST(ModbusSessionTest, ReadOnlyAreasAreNeverWritten) {
    IoConfig c;
    c.comm_type = CommType::TcpClient;
    c.variables = {var("di", "Bool", 1, "DiscreteInput", "4"), var("ir", "UInt16 LittleEndian", 16, "InputRegister", "4")};
    auto o = open_scripted(c);
    o.script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        // Both reads are answered with zeros: one data byte for discrete inputs, two for the input
        // register.
        for (const auto& r : requests_in(bytes))
            s.push(modbus_encode_frame(ModbusFraming::Mbap, r.id, 0, r.function,
                                       r.function == 2 ? Bytes{1, 0} : Bytes{2, 0, 0}));
    };
    run_task([&]() -> Task<void> {
        (void)co_await o.session->poll();
        // The session refuses these itself and reports one failure per variable, with a class that
        // rules out a retry, since no Modbus function could carry them.
        std::vector<WriteRequest> writes = {write_request("di", true), write_request("ir", 5)};
        auto r = co_await o.session->write_values(writes);
        CO_ASSERT_FALSE(r.has_value());
        CO_ASSERT_TRUE(r.error().failures() != nullptr);
        const auto& failures = r.error().failures()->failures;
        CO_ASSERT_EQ(failures.size(), 2u);
        EXPECT_EQ(failures[1].message,
                  "InputRegister is read-only: Modbus has no request that writes discrete inputs or input registers");
        EXPECT_EQ(failures[1].error_class, WriteErrorClass::GiveUp);
    });
    for (const auto& w : o.script->writes) {
        const auto f = requests_in(w).at(0).function;
        EXPECT_TRUE(f == 2 || f == 4) << "function " << int(f) << " was sent";
    }
}

TEST(ModbusSessionTest, BadAddressesAreReportedAndMakeEveryPollBad) {
    IoConfig c;
    c.comm_type = CommType::TcpClient;
    // "Holding" is not an area name, so this variable never gets a span. It still takes a place in
    // the poll's values, marked as failed.
    c.variables = {var("ok", "UInt16 LittleEndian", 16, "HoldingRegister", "0"),
                   var("bad", "UInt16 LittleEndian", 16, "Holding", "0")};
    auto o = open_scripted(c);
    o.script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        s.push(register_reply(requests_in(bytes).at(0)));
    };
    auto values = run_task([&] { return o.session->poll(); });
    ASSERT_EQ(values.size(), 2u);
    EXPECT_TRUE(values[0].ok);
    EXPECT_EQ(values[1].name, "bad");
    EXPECT_FALSE(values[1].ok);
    // The one request succeeded, yet the poll counts as bad, so a wrong address stays visible in
    // the statistics.
    EXPECT_EQ(o.session->stats().reads_bad, 1u);
}

// The host watches its own simulator through an in-process link; on a serial connection both
// ends speak RTU and address unit 1.
TEST(ModbusSessionTest, OurClientAgainstOurSimulatorOnAMonitorLink) {
    // The empty string stands for TCP; the other two select the framing of a serial line. The same
    // configuration goes to both ends, so they agree on framing and unit.
    for (const char* framing : {"Rtu", "Ascii", ""}) {
        IoConfig c;
        c.comm_type = *framing ? CommType::Serial : CommType::TcpServer;
        if (*framing) c.settings["commSerialType"] = framing;
        // The variables overlap on purpose: flag is bit 15 of register 9, which reg also uses.
        // Writing -2 stores 0xFFFE, so flag must read true without being written itself. The text
        // spans registers 20 to 22, six bytes, and the shorter "abc" must come back without its
        // padding.
        c.variables = {var("coil", "Bool", 1, "Coil", "5"), var("reg", "Int16 LittleEndian", 16, "HoldingRegister", "9"),
                       var("text", "UTF-8", 48, "HoldingRegister", "20"),
                       var("flag", "Bool", 1, "HoldingRegister", "9", "15")};
        auto server = modbus_system().create_server(c, request_log_new());
        ASSERT_TRUE(server.has_value());
        run_task([&]() -> Task<void> {
            auto [ours, theirs] = virtual_pair();
            auto served = (*server)->serve(std::move(theirs), true);
            auto ex = co_await boost::asio::this_coro::executor;
            // The simulator runs detached on the same executor as the client and gets its turns
            // whenever the client waits for the link.
            boost::asio::co_spawn(ex, std::move(served), boost::asio::detached);
            auto opened = co_await modbus_system().open_session(std::move(ours), c);
            CO_ASSERT_TRUE(opened.has_value());
            IoSession& s = **opened;
            // These writes go out before any poll, so the session must manage without an image
            // read earlier.
            std::vector<WriteRequest> writes = {write_request("coil", true), write_request("reg", -2),
                                                write_request("text", "abc")};
            auto w = co_await s.write_values(writes);
            CO_ASSERT_TRUE(w.has_value());
            auto values = co_await s.poll();
            EXPECT_EQ(find_value(values, "coil")->value, true);
            EXPECT_EQ(find_value(values, "reg")->value, -2);
            EXPECT_EQ(find_value(values, "flag")->value, true);
            EXPECT_EQ(find_value(values, "text")->value, "abc");
        });
        // Reading the simulator directly shows that the values reached its memory and did not
        // merely come back from the client's own image.
        auto direct = (*server)->read_values();
        EXPECT_EQ(find_value(direct, "reg")->value, -2) << framing;
        EXPECT_EQ(find_value(direct, "text")->value, "abc") << framing;
    }
}

}  // namespace
}  // namespace wb::io::modbus
