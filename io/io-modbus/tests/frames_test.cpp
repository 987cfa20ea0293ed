// The wire layer: frame layouts, checksums, error texts, receiving replies in every framing and
// the transaction rules of stream, serial and datagram links.

#include "support.hpp"

#include "wirebench/core/deadline.hpp"
#include "wirebench/io/modbus/frames.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace wb::io::modbus {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using Bytes = std::vector<std::uint8_t>;

// Checks the wire layer from pure functions up to whole transactions. The first tests call the
// encoder, the checksums and the payload checks directly. The later ones put a scripted stream or
// a fake datagram endpoint under a ModbusLink, run its coroutines to completion, and compare the
// reply or the exact error text. Scripted replies have to carry the transaction id the link will
// use next, and a new link starts at 0. The error kind matters as well as the text, because the
// serial framings report damaged replies as Garbled.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ModbusFrameTest, EncodesEveryFraming) {
    // Start address 0 and count 10, the body of a read request with function 3.
    const Bytes data = {0x00, 0x00, 0x00, 0x0A};
    // The length field 0x0006 counts what follows it: unit, function and the four data bytes. The
    // transaction id goes out high byte first.
    EXPECT_EQ(modbus_encode_frame(ModbusFraming::Mbap, 0x0102, 1, 3, data),
              (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}));
    EXPECT_EQ(modbus_encode_frame(ModbusFraming::Udp, 7, 1, 3, data),
              (Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}));
    // The serial framings carry no transaction id, so the 0 passed here shows up nowhere in the
    // bytes. The CRC goes out low byte first: C5 CD on the wire is the value 0xCDC5.
    EXPECT_EQ(modbus_encode_frame(ModbusFraming::Rtu, 0, 1, 3, data),
              (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
    // The LRC is the negated sum of the bytes: 01 + 03 + 0A is 0E, and 100 - 0E in hex gives F2.
    // It covers the binary bytes, not the hex characters or the colon.
    EXPECT_EQ(modbus_encode_frame(ModbusFraming::Ascii, 0, 1, 3, data), text_bytes(":01030000000AF2\r\n"));
    // The bytes add up to 07, and 100 - 07 in hex is F9. The same frame returns in the ASCII
    // receive cases below.
    EXPECT_EQ(modbus_lrc(Bytes{0x01, 0x03, 0x02, 0x00, 0x01}), 0xF9);
}

TEST(ModbusFrameTest, ErrorTextsAndExceptionNames) {
    EXPECT_EQ(to_string(ModbusError::from_comm(CommError::io("broken pipe"))), "comm error: i/o error: broken pipe");
    EXPECT_EQ(to_string(ModbusError::closed()), "connection closed by peer");
    EXPECT_EQ(to_string(ModbusError::protocol("empty reply")), "protocol error: empty reply");
    EXPECT_EQ(to_string(ModbusError::exception(2)), "modbus exception 0x02: ILLEGAL DATA ADDRESS");
    EXPECT_EQ(to_string(ModbusError::exception(7)), "modbus exception 0x07: UNKNOWN ERROR");
    EXPECT_EQ(to_string(ModbusError::lost()), "no reply (lost)");
    EXPECT_EQ(to_string(ModbusError::other("plain")), "plain");
    // The arguments are milliseconds, slave and whether the request was skipped without being
    // sent; the last one only adds the suffix.
    EXPECT_EQ(to_string(ModbusError::timeout(500, 3, false)), "no reply from slave 3 within 500 ms");
    EXPECT_EQ(to_string(ModbusError::timeout(500, 3, true)), "no reply from slave 3 within 500 ms (skipped)");
    // A garbled error prints its bare text, while a protocol error puts "protocol error: " in
    // front. Tests below tell the two apart by this prefix.
    EXPECT_EQ(to_string(ModbusError::garbled("RTU CRC mismatch")), "RTU CRC mismatch");

    // The codes 0, 9 and 255 stand for the gaps and the far end of the range: a code without a
    // name still has to give a text, since it comes straight from the device.
    const std::pair<int, const char*> names[] = {
        {0, "UNKNOWN ERROR"},     {1, "ILLEGAL FUNCTION"},  {2, "ILLEGAL DATA ADDRESS"},
        {3, "ILLEGAL DATA VALUE"}, {4, "SLAVE DEVICE FAILURE"}, {5, "ACKNOWLEDGE"},
        {6, "SLAVE DEVICE BUSY"}, {8, "MEMORY PARITY ERROR"}, {9, "UNKNOWN ERROR"},
        {10, "GATEWAY PATH UNAVAILABLE"}, {11, "GATEWAY TARGET DEVICE FAILED TO RESPOND"}, {255, "UNKNOWN ERROR"},
    };
    for (const auto& [code, name] : names) EXPECT_EQ(modbus_exception_name(static_cast<std::uint8_t>(code)), name);
}

TEST(ModbusFrameTest, ReadPayloadAndWriteEchoChecks) {
    // The first byte is the reply's own byte count. One register needs 2 bytes, which matches, so
    // the payload is cut to 12 34.
    auto ok = modbus_read_payload(Bytes{2, 0x12, 0x34, 0x99}, ModbusArea::HoldingRegister, 1, false);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (Bytes{0x12, 0x34}));  // bytes past the count are ignored

    // Nine coils need (9 + 7) / 8 = 2 bytes, so an announced count of 3 is refused although all
    // three bytes are there.
    auto wrong = modbus_read_payload(Bytes{3, 1, 2, 3}, ModbusArea::Coil, 9, false);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(to_string(wrong.error()), "protocol error: reply carries 3 data bytes, 2 expected for 9 bits");
    // The last argument marks a serial line. There the same kind of mismatch becomes Garbled and
    // loses its prefix. The missing byte count is reported as 0.
    auto on_serial = modbus_read_payload(Bytes{}, ModbusArea::InputRegister, 2, true);
    EXPECT_EQ(on_serial.error().kind, ModbusError::Kind::Garbled);
    EXPECT_EQ(to_string(on_serial.error()), "reply carries 0 data bytes, 4 expected for 2 registers");
    // The announced count of 4 is right for two registers, so the count check passes; only 2 bytes
    // follow it, which the separate length check has to catch.
    auto short_payload = modbus_read_payload(Bytes{4, 1, 2}, ModbusArea::HoldingRegister, 2, false);
    EXPECT_EQ(to_string(short_payload.error()), "protocol error: short read payload");
    // A reply without even its byte count is short too, also when no data is expected.
    auto no_count = modbus_read_payload(Bytes{}, ModbusArea::HoldingRegister, 0, false);
    ASSERT_FALSE(no_count.has_value());
    EXPECT_EQ(to_string(no_count.error()), "protocol error: short read payload");

    EXPECT_TRUE(modbus_check_write_echo("write_registers", Bytes{0x00, 0x0A, 0x00, 0x02}, 10, 2, false).has_value());
    // An echo of only the address is accepted as well: the count is compared only if the reply
    // holds it.
    EXPECT_TRUE(modbus_check_write_echo("write_registers", Bytes{0x00, 0x0A}, 10, 2, false).has_value());
    // The count 0x0010 is the 16 that was asked for; the address alone, 8 instead of 0, makes this
    // a mismatch. The text names both pairs so that the reader can see which one differs.
    auto mismatch = modbus_check_write_echo("write_coils", Bytes{0x00, 0x08, 0x00, 0x10}, 0, 16, true);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(to_string(mismatch.error()),
              "write_coils ack mismatch: expected addr=0x0000 count=16, got addr=0x0008 count=16");

    // Swapping works on whole registers of two bytes, so the odd fifth byte 0x9A has no partner
    // and stays as it is.
    Bytes regs = {0x12, 0x34, 0x56, 0x78, 0x9A};
    modbus_swap_register_bytes(ModbusArea::HoldingRegister, regs);
    EXPECT_EQ(regs, (Bytes{0x34, 0x12, 0x78, 0x56, 0x9A}));
    // Coils are packed bits without a register byte order, so the same call must leave them alone.
    Bytes bits = {0x12, 0x34};
    modbus_swap_register_bytes(ModbusArea::Coil, bits);
    EXPECT_EQ(bits, (Bytes{0x12, 0x34}));
}

// --- Receiving ---------------------------------------------------------------------------------

struct ReceiveCase {
    // One scripted arrival and its expected outcome. The pieces are fed to the link in order,
    // which lets a case split a frame at an awkward place.
    ModbusFraming framing;
    std::vector<Bytes> arriving;  // one read each
    std::string error;            // empty: a reply is expected
    // Only compared when a reply is expected; failing cases leave it and the data at their
    // defaults.
    std::uint8_t function = 0;
    Bytes data;
};

class ModbusReceiveTest : public ::testing::TestWithParam<ReceiveCase> {};

// Runs one receive on a fresh link, without a request before it, so framing and checksum faults
// are seen as receive_frame reports them. The end of stream after the extra byte makes a receiver
// that wants too much fail with a closed connection instead of waiting forever.
TEST_P(ModbusReceiveTest, ReadsExactlyOneReply) {
    const ReceiveCase& c = GetParam();
    auto [comm, script] = testing::scripted_comm();
    for (const auto& piece : c.arriving) script->push(piece);
    script->push(Bytes{0xEE});  // what follows the reply stays for later
    script->push_eof();
    ModbusLink link(std::move(comm), c.framing);
    auto reply = run_task([&]() -> Task<ModbusResult<ModbusReply>> { co_return co_await link.receive_frame(); });
    if (!c.error.empty()) {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(to_string(reply.error()), c.error);
        // A failed receive holds no reply, so the comparisons below must not be reached.
        return;
    }
    ASSERT_TRUE(reply.has_value()) << to_string(reply.error());
    EXPECT_EQ(reply->function, c.function);
    EXPECT_EQ(reply->data, c.data);
}

// The whole text arrives in a single read.
std::vector<Bytes> ascii(std::string s) { return {text_bytes(s)}; }

ReceiveCase fails(ModbusFraming framing, std::vector<Bytes> arriving, std::string error) {
    ReceiveCase c;
    c.framing = framing;
    c.arriving = std::move(arriving);
    c.error = std::move(error);
    return c;
}

// The first MBAP case breaks between the two bytes of the length field; its length 5 covers unit,
// function, byte count and two data bytes. A length of 1 leaves only the unit, hence the empty
// reply. In the closed case 5 bytes are announced, but only the unit and the trailing 0xEE come
// before the stream ends. Among the ASCII faults, C3 A9 is valid UTF-8 but not hex, while FF FE is
// not even UTF-8, so the two give different errors.
INSTANTIATE_TEST_SUITE_P(
    Framings, ModbusReceiveTest,
    ::testing::Values(
        // MBAP, split over two reads.
        ReceiveCase{ModbusFraming::Mbap, {{0, 1, 0, 0, 0}, {5, 1, 3, 2, 0x12, 0x34}}, "", 3, {2, 0x12, 0x34}},
        fails(ModbusFraming::Mbap, {{0, 1, 0, 0, 0, 1, 1}}, "protocol error: empty reply"),
        fails(ModbusFraming::Mbap, {{0, 1, 0, 0, 0x01, 0x00}},
              "protocol error: reply length 256 is more than the 254 bytes of a Modbus frame"),
        fails(ModbusFraming::Mbap, {{0, 1, 0, 0, 0, 5, 1}}, "connection closed by peer"),
        // RTU: a write echo is exactly 8 bytes, an exception 5.
        ReceiveCase{ModbusFraming::Rtu, {{0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x10, 0x08}}, "", 16, {0, 1, 0, 2}},
        ReceiveCase{ModbusFraming::Rtu, {{0x01, 0x83, 0x02, 0xC0, 0xF1}}, "", 0x83, {2}},
        ReceiveCase{ModbusFraming::Rtu, {{0x01, 0x03, 0x02, 0x00, 0x01, 0x79, 0x84}}, "", 3, {2, 0, 1}},
        fails(ModbusFraming::Rtu, {{0x01, 0x03, 0x02, 0x00, 0x01, 0x00, 0x00}},
              "protocol error: RTU CRC mismatch: received 0x0000, calculated 0x8479"),
        // ASCII.
        ReceiveCase{ModbusFraming::Ascii, ascii("junk:0103020001F9\r\n"), "", 3, {2, 0, 1}},
        fails(ModbusFraming::Ascii, ascii(":01\r\n"), "protocol error: invalid ASCII frame terminator"),
        fails(ModbusFraming::Ascii, ascii(":0103020001F\r\n"), "protocol error: ASCII frame hex length is odd"),
        fails(ModbusFraming::Ascii, ascii(":0103020001\xC3\xA9\r\n"), "protocol error: ASCII hex decode failed"),
        fails(ModbusFraming::Ascii, ascii(":0103020001\xFF\xFE\r\n"), "protocol error: ASCII frame not valid UTF-8"),
        fails(ModbusFraming::Ascii, ascii(":0103\r\n"), "protocol error: ASCII frame payload too short"),
        fails(ModbusFraming::Ascii, ascii(":0103020001F8\r\n"),
              "protocol error: ASCII LRC mismatch: received 0xf8, calculated 0xf9"),
        fails(ModbusFraming::Ascii, ascii(":" + std::string(601, '0')), "protocol error: ASCII frame too long"),
        fails(ModbusFraming::Ascii, ascii(std::string(2000, 'x')), "protocol error: no ASCII frame start in 1025 bytes")));

// The lower side of the limit whose upper side, 601 characters, is in the table above.
TEST(ModbusReceiveTest, AsciiGivesUpAtTheSixHundredAndFirstCharacter) {
    auto [comm, script] = testing::scripted_comm();
    // No end of stream is scripted here. It would end the receive by itself, and the test could
    // not show that the receiver is still waiting when the 50 ms run out.
    script->push_text(":" + std::string(600, '0'));
    ModbusLink link(std::move(comm), ModbusFraming::Ascii);
    run_task([&]() -> Task<void> {
        // 600 characters are not yet too many: the receiver waits for more.
        auto waiting = co_await with_timeout(link.receive_frame(), 50ms);
        EXPECT_FALSE(waiting.has_value());
    });
}

// --- Transactions ------------------------------------------------------------------------------

// Answers every request on a stream with a reply built from it.
void respond(testing::CommScript& script, std::function<Bytes(std::span<const std::uint8_t>)> reply) {
    // The hook runs on each write and queues the answer before the link starts to read. An empty
    // result queues nothing, which leaves the request unanswered.
    script.on_write = [reply = std::move(reply)](std::span<const std::uint8_t> request, testing::CommScript& s) {
        Bytes r = reply(request);
        if (!r.empty()) s.push(std::move(r));
    };
}

TEST(ModbusTransactionTest, TransactionIdsRunThroughAllSixteenBitsAndWrap) {
    auto [comm, script] = testing::scripted_comm();
    // Copying the first two request bytes returns the transaction id, so the reply matches
    // whatever id the link has chosen. Length 4 covers unit, function, byte count 1 and one data
    // byte.
    respond(*script, [](std::span<const std::uint8_t> req) {
        return Bytes{req[0], req[1], 0, 0, 0, 4, 1, 3, 1, 0};
    });
    ModbusLink link(std::move(comm), ModbusFraming::Mbap);
    // This uses up the ids 0 to 65534. The two transactions below then get 65535, sent as FF FF,
    // and 0 after the wrap.
    for (int i = 0; i < 65535; ++i) (void)link.take_transaction_id();
    const Bytes request = {0, 0, 0, 0};
    run_task([&]() -> Task<void> {
        for (int i = 0; i < 2; ++i) {
            auto r = co_await link.transaction(1, 3, request);
            CO_ASSERT_TRUE(r.has_value());
        }
    });
    ASSERT_EQ(script->writes.size(), 2u);
    EXPECT_EQ(script->writes[0][0], 0xFF);
    EXPECT_EQ(script->writes[0][1], 0xFF);
    EXPECT_EQ(script->writes[1][0], 0x00);
    EXPECT_EQ(script->writes[1][1], 0x00);
}

TEST(ModbusTransactionTest, ExceptionAndWrongFunctionReplies) {
    auto [comm, script] = testing::scripted_comm();
    // The three replies carry the ids 0, 1 and 2, in the order in which the requests below take
    // them.
    script->push(Bytes{0, 0, 0, 0, 0, 3, 1, 0x83, 0x06});
    script->push(Bytes{0, 1, 0, 0, 0, 2, 1, 0x83});
    script->push(Bytes{0, 2, 0, 0, 0, 4, 1, 0x04, 1, 0});
    ModbusLink link(std::move(comm), ModbusFraming::Mbap);
    const Bytes request = {0, 0, 0, 1};
    run_task([&]() -> Task<void> {
        auto busy = co_await link.transaction(1, 3, request);
        CO_ASSERT_FALSE(busy.has_value());
        EXPECT_EQ(to_string(busy.error()), "modbus exception 0x06: SLAVE DEVICE BUSY");
        // Length 2 leaves room for the unit and function 0x83 but no exception code. It is still
        // an exception, reported with code 0.
        auto no_code = co_await link.transaction(1, 3, request);
        EXPECT_EQ(to_string(no_code.error()), "modbus exception 0x00: UNKNOWN ERROR");
        // Function 0x04 lacks the high bit 0x80 that marks an exception, so it is an answer to
        // some other request and not a refusal of this one.
        auto other = co_await link.transaction(1, 3, request);
        EXPECT_EQ(to_string(other.error()), "protocol error: unexpected function 0x04 in reply (wanted 0x03)");
    });
}

// RTU has no transaction id, so the slave number and the function are all that ties a reply to its
// request.
TEST(ModbusTransactionTest, SerialLineChecksTheSlaveAndDrainsAfterAFault) {
    auto [comm, script] = testing::scripted_comm();
    const Bytes request = {0, 0, 0, 1};
    ModbusLink link(std::move(comm), ModbusFraming::Rtu);
    run_task([&]() -> Task<void> {
        // Slave 2 answers whatever is asked. The frame comes from the encoder, so its CRC is right
        // and only the slave number can be the reason for a refusal.
        script->on_write = [](std::span<const std::uint8_t>, testing::CommScript& s) {
            s.push(modbus_encode_frame(ModbusFraming::Rtu, 0, 2, 3, Bytes{2, 0, 7}));
        };
        auto foreign = co_await link.transaction(1, 3, request);
        CO_ASSERT_FALSE(foreign.has_value());
        EXPECT_EQ(foreign.error().kind, ModbusError::Kind::Garbled);
        EXPECT_EQ(to_string(foreign.error()), "reply from slave 2 to a request for slave 1");
        // Slave 0 takes the answer of whoever is on the line.
        auto any = co_await link.transaction(0, 3, request);
        CO_ASSERT_TRUE(any.has_value());
        EXPECT_EQ(*any, (Bytes{2, 0, 7}));
    });
    // Every request discards stale input first; the fault drained the line once more.
    EXPECT_EQ(script->discards, 3);
}

TEST(ModbusTransactionTest, SerialTimeoutSkipsTheSlaveForTheRestOfTheCall) {
    auto [comm, script] = testing::scripted_comm();
    // The link is given no timeout of its own; the 30 ms in the error texts below come from this
    // wrapper.
    CommPtr wrapped = std::make_unique<DeadlineComm>(std::move(comm), 30ms, true);
    ModbusLink link(std::move(wrapped), ModbusFraming::Rtu);
    const Bytes request = {0, 0, 0, 1};
    run_task([&]() -> Task<void> {
        auto first = co_await link.transaction(5, 3, request);
        CO_ASSERT_FALSE(first.has_value());
        EXPECT_EQ(to_string(first.error()), "no reply from slave 5 within 30 ms");
        // After one timeout the slave is marked, and later requests to it fail at once. Otherwise
        // each further request to a dead slave would cost the full wait again.
        auto again = co_await link.transaction(5, 3, request);
        EXPECT_EQ(to_string(again.error()), "no reply from slave 5 within 30 ms (skipped)");
        EXPECT_EQ(script->writes.size(), 1u);  // the skipped request was never sent
        EXPECT_TRUE(link.is_connected());      // a serial line stays open
        // Removes the marks, as at the start of a new call. Without this the slave would stay
        // skipped even after it came back.
        link.clear_skipped_slaves();
        auto next_call = co_await link.transaction(5, 3, request);
        EXPECT_EQ(to_string(next_call.error()), "no reply from slave 5 within 30 ms");
        EXPECT_EQ(script->writes.size(), 2u);
    });
}

// In the receive table this frame gives a protocol error. Through a transaction on a serial line
// the same fault comes back as Garbled, with the prefix gone.
TEST(ModbusTransactionTest, SerialReceiveFaultBecomesGarbled) {
    auto [comm, script] = testing::scripted_comm();
    script->on_write = [](std::span<const std::uint8_t>, testing::CommScript& s) {
        s.push_text(":0103020001F8\r\n");
    };
    ModbusLink link(std::move(comm), ModbusFraming::Ascii);
    const Bytes request = {0, 0, 0, 1};
    auto r = run_task([&]() -> Task<ModbusResult<Bytes>> { co_return co_await link.transaction(1, 3, request); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ModbusError::Kind::Garbled);
    EXPECT_EQ(to_string(r.error()), "ASCII LRC mismatch: received 0xf8, calculated 0xf9");
    // The request bytes add up to 05, so the LRC is FB.
    EXPECT_EQ(text_bytes(":010300000001FB\r\n"), script->writes.at(0));
}

// --- Datagrams ---------------------------------------------------------------------------------

// A datagram endpoint whose replies are scripted; an empty script times out at once.
class FakeDatagram final : public Datagram {
public:
    // The sender travels with the bytes, because the link also compares where a datagram came
    // from.
    struct Reply {
        Bytes bytes;
        Endpoint from;
    };
    // Shared, because the link takes ownership of the datagram: a test copies the pointers first
    // and can then still add replies and count what was sent.
    std::shared_ptr<std::vector<Bytes>> sent = std::make_shared<std::vector<Bytes>>();
    std::shared_ptr<std::deque<Reply>> replies = std::make_shared<std::deque<Reply>>();

    // Hands out one scripted reply per call. The duration is ignored: an empty optional, which
    // stands for a timeout, is returned immediately, so tests of lost replies need no real
    // waiting.
    Task<CommResult<std::optional<Received>>> recv_from(std::span<std::uint8_t> buf, Duration) override {
        if (replies->empty()) co_return std::optional<Received>();
        Reply r = std::move(replies->front());
        replies->pop_front();
        std::copy(r.bytes.begin(), r.bytes.end(), buf.begin());
        Received got;
        got.count = r.bytes.size();
        got.from = r.from;
        co_return std::optional<Received>(got);
    }
    // Each send is recorded as one entry, so retries can be counted; the destination is not
    // recorded.
    Task<CommResult<void>> send_to(std::span<const std::uint8_t> bytes, const Endpoint&) override {
        sent->emplace_back(bytes.begin(), bytes.end());
        co_return CommResult<void>{};
    }
    Endpoint local_endpoint() const override { return IpEndpoint{}; }
    bool is_connected() const override { return true; }
    void close() override {}
};

// The address is the same for all endpoints, so two senders in these tests differ only by port.
Endpoint endpoint(std::uint16_t port) {
    IpEndpoint e;
    e.address = boost::asio::ip::make_address("127.0.0.1");
    e.port = port;
    return e;
}

TEST(ModbusDatagramTest, SkipsForeignRepliesAndCountsLostOnes) {
    auto datagram = std::make_unique<FakeDatagram>();
    // Both pointers must be taken before the datagram is moved into the link.
    auto sent = datagram->sent;
    auto replies = datagram->replies;
    // Transaction id 0 and length 5: the frame ends after 6 + 5 = 11 bytes, and 0xAA is the
    // twelfth.
    const Bytes good = {0, 0, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34, 0xAA};
    replies->push_back({Bytes{0, 9, 0, 0, 0, 5, 1, 3, 2, 0, 0}, endpoint(502)});  // another transaction
    replies->push_back({good, endpoint(503)});                                   // another sender
    replies->push_back({good, endpoint(502)});
    // Waits up to one second per attempt and repeats an unanswered request once.
    ModbusLink link(std::move(datagram), endpoint(502), Duration(1s), 1);
    const Bytes request = {0, 0, 0, 1};
    run_task([&]() -> Task<void> {
        auto r = co_await link.transaction(1, 3, request);
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, (Bytes{2, 0x12, 0x34}));  // the byte after the announced length is ignored
        // The first transaction has used up the whole script, including the two replies it passed
        // over, so both attempts here find nothing.
        auto lost = co_await link.transaction(1, 3, request);
        EXPECT_EQ(to_string(lost.error()), "no reply (lost)");
    });
    EXPECT_EQ(sent->size(), 3u);  // one, then the lost request twice (one retry)
    // The counter goes up once per failed transaction, not once per attempt.
    EXPECT_EQ(link.lost_replies(), 1u);
}

TEST(ModbusDatagramTest, MalformedMatchingReplies) {
    // All three have transaction id 0 and come from the right port, so they are not skipped as
    // foreign. The first stops before the function byte. The second has that byte, but its length
    // 1 covers only the unit. The third announces 6 bytes after the length field and brings 4.
    const std::pair<Bytes, const char*> cases[] = {
        {Bytes{0, 0, 0, 0, 0, 5, 1}, "protocol error: short MBAP reply"},
        {Bytes{0, 0, 0, 0, 0, 1, 1, 3}, "protocol error: empty reply"},
        {Bytes{0, 0, 0, 0, 0, 6, 1, 3, 2, 0}, "protocol error: truncated MBAP body"},
    };
    for (const auto& [reply, text] : cases) {
        auto datagram = std::make_unique<FakeDatagram>();
        datagram->replies->push_back({reply, endpoint(502)});
        // A new link for each case restarts the transaction ids at 0, which is the id in the
        // scripted bytes.
        ModbusLink link(std::move(datagram), endpoint(502), Duration(1s), 0);
        const Bytes request = {0, 0, 0, 1};
        auto r = run_task([&]() -> Task<ModbusResult<Bytes>> { co_return co_await link.transaction(1, 3, request); });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(to_string(r.error()), text);
    }
}

}  // namespace
}  // namespace wb::io::modbus
