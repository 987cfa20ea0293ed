// The PCCC client session against scripted devices: what goes on the wire, reply checks, DF1
// recovery after timeouts and bad frames, word swap, and the classes of failed writes.

#include "abx_session.hpp"
#include "support.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/io/abx/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/session_steps.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace wb::io::abx {
namespace {

using test::concat;
using test::hex;
using test::var;
using test::write_request;
using testing::run_task;
using testing::value_of;

// What the scripted device answers to one PCCC command; nullopt: nothing at all.
using Answer = std::function<std::optional<Bytes>(const Bytes& command)>;

// Shared between the scripted handlers, which fill it while a task runs, and the test, which reads
// it afterwards. Commands are stored without CSP or DF1 framing, so both transports can be checked
// with the same byte positions: CMD, STS, two TNS bytes, then the function.
struct Device {
    std::shared_ptr<testing::CommScript> script;
    std::vector<Bytes> commands;  // every PCCC command received, in order
    std::vector<Bytes> controls;  // DF1 link replies the client sent (DLE ACK, DLE NAK)
};

// A CSP device: registers with handle 0x11223344 and answers PCCC commands with `answer`.
void csp_device(const std::shared_ptr<Device>& d, Answer answer) {
    // The device owns the script and the script owns this handler, so a shared_ptr captured here
    // would form a cycle and neither would be freed.
    std::weak_ptr<Device> weak = d;
    d->script->on_write = [weak, answer](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        auto dev = weak.lock();
        const CspMessage m = csp_parse_header(bytes);
        // Submode 1 is the registration. It is answered with the handle and the request's own
        // context, and it is not recorded, so commands[0] is the first real PCCC command.
        if (m.submode == 1) {
            s.push(csp_encode_header(2, 1, 0x11223344, 0, m.context, {}));
            return;
        }
        const auto payload = csp_pccc_payload(m.data);
        Bytes command(payload.begin(), payload.end());
        if (dev) dev->commands.push_back(command);
        // The reply is built from the request's message. With nullopt nothing is pushed and the
        // client is left waiting.
        if (auto reply = answer(command)) s.push(csp_pccc_reply(m, *reply));
    };
}

// A DF1 device: every frame's PCCC command goes to `answer`, whose reply is sent as the device
// would send it (DLE ACK, then the frame); `raw` replaces that with bytes of the test's choosing.
void df1_device(const std::shared_ptr<Device>& d, bool crc, Answer answer,
                std::function<std::optional<Bytes>(const Bytes&)> raw = {}) {
    std::weak_ptr<Device> weak = d;
    // The receiver keeps parsing state from one write to the next. Holding it by pointer lets the
    // handler, whose call operator is const, change it, and lets copies of the handler share that
    // state.
    auto receiver = std::make_shared<Df1Receiver>(crc);
    d->script->on_write = [weak, answer, raw, receiver, crc](std::span<const std::uint8_t> bytes,
                                                             testing::CommScript& s) {
        auto dev = weak.lock();
        // A two-byte write starting with DLE is a link reply, not a frame. It is recorded and kept
        // away from the receiver, and the device sends nothing back, not even after a DLE NAK.
        if (bytes.size() == 2 && bytes[0] == kDle) {
            if (dev) dev->controls.emplace_back(bytes.begin(), bytes.end());
            return;
        }
        for (const auto& e : receiver->receive(bytes)) {
            if (e.kind != Df1EventKind::Frame) continue;
            // Drops the two address bytes ahead of the command: 00 00 0F 00 01 00 is stored as 0F
            // 00 01 00, the same layout as over CSP.
            Bytes command(e.data.begin() + 2, e.data.end());
            if (dev) dev->commands.push_back(command);
            // Tests that pass raw leave answer empty, and calling an empty std::function throws,
            // so this branch must not fall through to the normal reply.
            if (raw) {
                if (auto bytes_out = raw(command)) s.push(*bytes_out);
                continue;
            }
            if (auto reply = answer(command)) s.push(concat(hex("10 06"), df1_encode(concat(hex("00 00"), *reply), crc)));
        }
    };
}

// The OK reply with `data` to a command.
Bytes ok(const Bytes& command, const Bytes& data = {}) {
    // A reply's CMD is the command's with bit 0x40 set, so 0F becomes 4F. Status 0 means success,
    // and the TNS is echoed from bytes 2 and 3 because the client checks it. The command must have
    // at least four bytes.
    return concat({static_cast<std::uint8_t>(command[0] | 0x40), 0, command[2], command[3]}, data);
}

// Members are destroyed in reverse order, so this reference to the device goes before the session
// does. The handlers therefore test the locked weak pointer before they record anything.
struct Opened {
    std::unique_ptr<AbxSession> session;
    std::shared_ptr<Device> device;
};

Opened open(IoConfig config, const std::function<void(const std::shared_ptr<Device>&)>& setup) {
    auto [comm, script] = testing::scripted_comm();
    auto device = std::make_shared<Device>();
    device->script = script;
    // The handler has to be in place before the session opens, because over CSP the opening itself
    // writes a registration and waits for its reply.
    setup(device);
    CommPtr link = std::move(comm);
    auto opened = run_task([&]() -> Task<SessionResult<IoSessionPtr>> {
        co_return co_await abx_system().open_session(std::move(link), config);
    });
    Opened o;
    // A failed opening marks the test as failed but does not stop it; the session pointer then
    // stays null.
    if (!opened) ADD_FAILURE() << to_string(opened.error());
    else o.session.reset(static_cast<AbxSession*>(opened->release()));
    o.device = device;
    return o;
}

// With no settings given the session speaks to an SLC 500: the reads below use function A2, and
// address errors name Slc500.
IoConfig config(CommType type, std::vector<VariableDef> vars, nlohmann::json settings = nlohmann::json::object()) {
    IoConfig c;
    c.comm_type = type;
    c.variables = std::move(vars);
    c.settings = std::move(settings);
    return c;
}

TEST(AbxSession, CspRegistersThenReadsWithTheHandleAndTns) {
    auto o = open(config(CommType::TcpClient, {var("n", "short", 16, "N7:1"), var("f", "float", 32, "F8:2")}),
                  [](const auto& d) {
                      csp_device(d, [](const Bytes& c) {
                          // Byte 7 of an SLC read is the file type, 89 for integer and 8A for
                          // float. Data is low byte first: 34 12 is 0x1234, and 00 00 C0 3F is
                          // 0x3FC00000, which is 1.5.
                          return c[7] == 0x89 ? ok(c, hex("3412")) : ok(c, hex("0000C03F"));
                      });
                  });
    ASSERT_TRUE(o.session);
    EXPECT_EQ(o.session->client().session_handle(), 0x11223344u);
    EXPECT_EQ(o.device->script->writes[0], csp_register_request());
    auto values = run_task([&] { return o.session->poll(); });
    EXPECT_EQ(value_of(values, "n"), 0x1234);
    EXPECT_EQ(value_of(values, "f"), 1.5);
    ASSERT_EQ(o.device->commands.size(), 2u);
    // After the TNS come function A2, byte count 02, file 07, type 89, element 01 and sub-element
    // 00. The next command differs in its TNS, which has moved on from 1 to 2.
    EXPECT_EQ(o.device->commands[0], hex("0F 00 01 00 A2 02 07 89 01 00"));
    EXPECT_EQ(o.device->commands[1], hex("0F 00 02 00 A2 04 08 8A 02 00"));
    // The first write was the registration, so the second is the first read, and it must carry the
    // handle the device gave out.
    const CspMessage sent = csp_parse_header(o.device->script->writes[1]);
    EXPECT_EQ(sent.session, 0x11223344u);
    EXPECT_EQ(sent.context[0], 0xEE);
    EXPECT_EQ(sent.context[3], 0x01);
}

TEST(AbxSession, Plc5ReadsWithLevelAddresses) {
    std::vector<VariableDef> vars;
    for (int i = 0; i < 5; ++i) vars.push_back(var("n" + std::to_string(i), "short", 16, "N7:" + std::to_string(i)));
    auto o = open(config(CommType::TcpClient, vars, {{"plcFamily", "PLC-5"}}),
                  [](const auto& d) { csp_device(d, [](const Bytes& c) { return ok(c, hex("01000200030004000500")); }); });
    auto values = run_task([&] { return o.session->poll(); });
    EXPECT_EQ(value_of(values, "n4"), 5);
    ASSERT_EQ(o.device->commands.size(), 1u);
    // Function 01 addresses by levels: mask 07 says three levels follow, here 0, file 7 and
    // element 0. The last byte, 0A, asks for 10 bytes, so the five neighbouring words travel in
    // one read.
    EXPECT_EQ(o.device->commands[0], hex("0F 00 01 00 01 07 00 07 00 0A"));
    run_task([&]() -> Task<void> {
        std::vector<WriteRequest> writes = {write_request("n1", 9)};
        auto w = co_await o.session->write_values(std::move(writes));
        EXPECT_TRUE(w.has_value());
    });
    // The write uses function 00 with the same level form, now at element 1, then the length 02
    // and the value 9 low byte first.
    EXPECT_EQ(o.device->commands.back(), hex("0F 00 02 00 00 07 00 07 01 02 0900"));
}

TEST(AbxSession, CspReplyErrors) {
    struct Case {
        std::string name;
        Bytes reply_head;  // CMD STS, then the rest after the TNS
        std::string text;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"ext status", hex("4F F0 10"), "PCCC status 0xf0/0x10: No access", false},
        {"status", hex("4F 10"), "PCCC status 0x10/0x00: Illegal command or format", false},
        {"unknown status", hex("4F 11"), "PCCC status 0x11/0x00: Unknown PCCC status", false},
    };
    for (const auto& c : cases) {
        auto o = open(config(CommType::TcpClient, {var("n", "short", 16, "N7:0")}), [&](const auto& d) {
            csp_device(d, [&](const Bytes& cmd) {
                // The TNS is put between status and the remaining bytes. For the first case 4F F0
                // 10 becomes 4F F0 01 00 10, where the final 10 is the extended status.
                Bytes r = {c.reply_head[0], c.reply_head[1], cmd[2], cmd[3]};
                r.insert(r.end(), c.reply_head.begin() + 2, c.reply_head.end());
                return r;
            });
        });
        auto values = run_task([&] { return o.session->poll(); });
        // A status error means the device understood and refused, so only the value fails and the
        // link stays up.
        EXPECT_FALSE(values[0].ok) << c.name;
        EXPECT_EQ(values[0].error, c.text) << c.name;
        EXPECT_TRUE(o.session->is_connected()) << c.name;
    }
    // A reply to another transaction: the stream is out of step, so the link goes.
    auto o = open(config(CommType::TcpClient, {var("n", "short", 16, "N7:0")}),
                  [](const auto& d) { csp_device(d, [](const Bytes&) { return hex("4F 00 05 00 0000"); }); });
    auto values = run_task([&] { return o.session->poll(); });
    // The TNS is read low byte first, so 05 00 is 0x0005; the client's first transaction is
    // 0x0001.
    EXPECT_EQ(values[0].error, "protocol error: reply for TNS 0x0005, expected 0x0001");
    EXPECT_FALSE(o.session->is_connected());
}

TEST(AbxSession, CspRegistrationFailureEndsTheOpening) {
    auto [comm, script] = testing::scripted_comm();
    // Only the first four bytes of a registration reply arrive before the stream ends, so the
    // client is cut off inside the header. The opening has to return an error and not wait for the
    // rest.
    script->push(hex("02 01 00 00"));
    script->push_eof();
    CommPtr link = std::move(comm);
    auto opened = run_task([&]() -> Task<SessionResult<IoSessionPtr>> {
        IoConfig none = config(CommType::TcpClient, {});
        co_return co_await abx_system().open_session(std::move(link), none);
    });
    ASSERT_FALSE(opened);
    EXPECT_EQ(to_string(opened.error()), "connection closed by peer");
}

TEST(AbxSession, SwappedWordsReachTheDecoderInHostOrder) {
    auto o = open(config(CommType::TcpClient, {var("f", "float", 32, "F8:0")}, {{"swapWords", true}}),
                  [](const auto& d) { csp_device(d, [](const Bytes& c) { return ok(c, hex("803F0000")); }); });
    auto values = run_task([&] { return o.session->poll(); });
    // 1.0 is 0x3F800000, normally sent as 00 00 80 3F. The device sends the two words the other
    // way round, 80 3F 00 00, and the session must swap them back before decoding.
    EXPECT_EQ(value_of(values, "f"), 1.0);
    run_task([&]() -> Task<void> {
        std::vector<WriteRequest> writes = {write_request("f", 1.0)};
        (void)co_await o.session->write_values(std::move(writes));
    });
    // Writes swap too, so the same four bytes go out after the header. Function AA is the write
    // that matches the A2 read.
    EXPECT_EQ(o.device->commands.back(), hex("0F 00 02 00 AA 04 08 8A 00 00 803F0000"));
}

TEST(AbxSession, ElementAlignedSpansAndBadAddresses) {
    // T4:1.ACC is bytes 10..11: the span starts at element 1 (byte 6) and the reply is placed
    // from there.
    auto o = open(config(CommType::TcpClient, {var("acc", "short", 16, "T4:1.ACC"), var("bad", "short", 16, "N:1")}),
                  [](const auto& d) { csp_device(d, [](const Bytes& c) { return ok(c, hex("0000 0000 2A00")); }); });
    auto values = run_task([&] { return o.session->poll(); });
    // The reply starts at the element, so ACC, the third word of the timer, sits at offset 4: 2A
    // 00 is 42.
    EXPECT_EQ(value_of(values, "acc"), 42);
    // The request asks for all 6 bytes of element 1 with sub-element 0, although only ACC is
    // wanted.
    EXPECT_EQ(o.device->commands[0], hex("0F 00 01 00 A2 06 04 86 01 00"));
    // Found by name, so the test does not depend on where an unreadable address lands in the
    // results. The bad address, which has no file number, costs only its own variable.
    const auto bad = std::find_if(values.begin(), values.end(), [](const ValueUpdate& v) { return v.name == "bad"; });
    ASSERT_NE(bad, values.end());
    EXPECT_EQ(bad->error, "AbxAddress: \"N:1\" is not a valid Slc500 data-table address");
}

// --- DF1 --------------------------------------------------------------------------------------

IoConfig df1_two_spans(nlohmann::json settings = nlohmann::json::object()) {
    // The short timeout keeps the tests with a silent device quick, and it is the 100 ms that the
    // expected error texts quote.
    settings["timeoutMs"] = 100;
    // The variables lie in different files, so one poll needs two commands. That lets the tests
    // see what becomes of the second after the first has failed.
    return config(CommType::Serial, {var("a", "short", 16, "N7:0"), var("b", "short", 16, "N9:0")}, settings);
}

TEST(AbxSessionDf1, ReadsFramesAndAcknowledgesThem) {
    auto o = open(df1_two_spans({{"df1Crc", true}}),
                  [](const auto& d) { df1_device(d, true, [](const Bytes& c) { return ok(c, hex("0700")); }); });
    auto values = run_task([&] { return o.session->poll(); });
    EXPECT_EQ(value_of(values, "a"), 7);
    EXPECT_EQ(value_of(values, "b"), 7);
    // Serial has no registration, so the very first write is already the read, with two zero
    // address bytes in front and a CRC at the end.
    EXPECT_EQ(o.device->script->writes[0], df1_encode(hex("00 00 0F 00 01 00 A2 02 07 89 00 00"), true));
    // The client owes one DLE ACK for each good reply frame, and this poll has two.
    EXPECT_EQ(o.device->controls, (std::vector<Bytes>{hex("1006"), hex("1006")}));
}

TEST(AbxSessionDf1, ATimeoutSkipsTheRestOfThePollAndTheNextPollRecovers) {
    // Captured by reference down to the device's answer, so flipping it later brings the same
    // device back to life without opening a new session.
    bool silent = true;
    auto o = open(df1_two_spans(), [&](const auto& d) {
        df1_device(d, false, [&](const Bytes& c) -> std::optional<Bytes> {
            if (silent) return std::nullopt;
            return ok(c, hex("0500"));
        });
    });
    auto values = run_task([&] { return o.session->poll(); });
    EXPECT_EQ(values[0].error, "no reply within 100 ms");
    EXPECT_EQ(values[1].error, "no reply within 100 ms (skipped)");
    // The second span was reported as skipped without being sent, so a dead line costs one timeout
    // per poll and not one per span.
    EXPECT_EQ(o.device->commands.size(), 1u);
    EXPECT_TRUE(o.session->is_connected());

    // The next cycle's writes run before its poll: they fail at once, as retries.
    auto written = run_task([&] { return o.session->write_values({write_request("a", 1)}); });
    ASSERT_FALSE(written);
    EXPECT_NE(to_string(written.error()).find("no reply within 100 ms (skipped)"), std::string::npos);
    // Still one command: the write was refused locally and never reached the wire.
    EXPECT_EQ(o.device->commands.size(), 1u);
    // The second argument marks the timeout as skipped, which gives the same class as a real one.
    const auto outcome = abx_write_outcome({"a"}, AbxError::timeout(100, true));
    EXPECT_EQ(outcome.error_class, WriteErrorClass::Retry);

    silent = false;
    values = run_task([&] { return o.session->poll(); });
    EXPECT_EQ(value_of(values, "a"), 5);
    EXPECT_EQ(value_of(values, "b"), 5);
    // One command from the poll that timed out and two from the poll that recovered; the refused
    // write adds none.
    EXPECT_EQ(o.device->commands.size(), 3u);
}

TEST(AbxSessionDf1, BadReplies) {
    struct Case {
        std::string name;
        std::function<std::optional<Bytes>(const Bytes&)> raw;
        std::string text;
        Bytes control;  // the link reply the client sent
    };
    const std::vector<Case> cases = {
        {"bad check",
         [](const Bytes& c) {
             Bytes f = df1_encode(concat(hex("0000"), ok(c, hex("0100"))), false);
             // The last byte of the frame is its BCC. XOR with a non-zero value always changes it,
             // so the check is sure to fail.
             f.back() ^= 0x55;
             return concat(hex("1006"), f);
         },
         "DF1 reply checksum failed", hex("1015")},
        {"other TNS", [](const Bytes&) { return concat(hex("1006"), df1_encode(hex("0000 4F 00 05 00 0100"), false)); },
         "reply for TNS 0x0005, expected 0x0001", hex("1006")},
        {"too short", [](const Bytes&) { return df1_encode(hex("0000 4F 00 01"), false); }, "PCCC reply too short",
         hex("1006")},
        {"ack then nothing", [](const Bytes&) { return hex("1006"); }, "no reply within 100 ms", {}},
    };
    for (const auto& c : cases) {
        auto o = open(df1_two_spans(), [&](const auto& d) { df1_device(d, false, {}, c.raw); });
        auto values = run_task([&] { return o.session->poll(); });
        EXPECT_EQ(values[0].error, c.text) << c.name;
        // No control bytes are expected when no frame arrives: there is nothing to acknowledge. A
        // bare DLE ACK does not count as an answer, so this case ends as a timeout and the second
        // span is skipped.
        if (c.control.empty()) {
            EXPECT_TRUE(o.device->controls.empty()) << c.name;
            EXPECT_EQ(values[1].error, c.text + " (skipped)") << c.name;
        } else {
            // Both spans meet the same bad reply. A failed checksum draws DLE NAK, while a wrong
            // TNS or a short reply draws DLE ACK, because those frames are sound at link level and
            // fail only as PCCC.
            EXPECT_EQ(o.device->controls, (std::vector<Bytes>{c.control, c.control})) << c.name;
            // A line error does not skip the rest of the poll.
            EXPECT_EQ(o.device->commands.size(), 2u) << c.name;
        }
        // Over CSP a reply with the wrong TNS ends the link; over DF1 the session stays connected.
        EXPECT_TRUE(o.session->is_connected()) << c.name;
    }
}

TEST(AbxSessionDf1, ChatterCannotHoldAnExchangeOpen) {
    // A device that answers every request with nothing but DLE ENQ, over and over: one deadline
    // covers the whole exchange, so the poll ends long before the chatter does.
    auto o = open(df1_two_spans(), [](const auto& d) { df1_device(d, false, {}, [](const Bytes&) { return hex("1005"); }); });
    // At 5 ms apart the chatter lasts at least 2.5 seconds, far beyond the 100 ms timeout.
    constexpr int kChatter = 500;
    int sent = 0;
    std::vector<ValueUpdate> values;
    run_task([&]() -> Task<void> {
        auto script = o.device->script;
        // A coroutine lambda reaches its captures through the closure object, so the closure is
        // kept in a local that lives until the task has been joined.
        std::function<Task<void>()> chatter = [script, &sent]() -> Task<void> {
            for (; sent < kChatter; ++sent) {
                script->push(hex("1005"));
                // The gap is much shorter than the timeout, so a deadline restarted by incoming
                // bytes would not expire while the chatter lasts.
                co_await sleep_for(std::chrono::milliseconds(5));
            }
        };
        auto task = TaskHandle::spawn(co_await boost::asio::this_coro::executor, chatter);
        values = co_await o.session->poll();
        // The task must be finished before this body returns, since it still uses the script and
        // the counter.
        co_await task.abort_and_join();
    });
    EXPECT_EQ(values[0].error, "no reply within 100 ms");
    EXPECT_EQ(values[1].error, "no reply within 100 ms (skipped)");
    // The counter stopping short of its limit shows that the poll ended by its own deadline and
    // not because the chatter ran out.
    EXPECT_LT(sent, kChatter);
}

TEST(AbxSession, LongSpansAreSplitAtItemsAndNeverCut) {
    // 150 words of N7 (300 bytes): no request carries more than 240 bytes.
    std::vector<VariableDef> vars;
    for (int i = 0; i < 150; ++i) vars.push_back(var("w" + std::to_string(i), "short", 16, "N7:" + std::to_string(i)));
    auto o = open(config(CommType::TcpClient, vars), [](const auto& d) {
        csp_device(d, [](const Bytes& c) {
            Bytes data;
            for (int i = 0; i < c[5] / 2; ++i) {
                // Each word holds its own element number: byte 5 is the length in bytes, byte 8
                // the first element. The highest is 149, so the low byte is enough and the high
                // byte stays 0.
                data.push_back(static_cast<std::uint8_t>(c[8] + i));
                data.push_back(0);
            }
            return ok(c, data);
        });
    });
    auto values = run_task([&] { return o.session->poll(); });
    for (const auto& v : values) EXPECT_TRUE(v.ok) << v.name << ": " << v.error;
    // Words 120 and 149 are the first and last of the second reply, so a chunk placed at the wrong
    // offset would show here.
    EXPECT_EQ(value_of(values, "w149"), 149);
    EXPECT_EQ(value_of(values, "w120"), 120);
    ASSERT_EQ(o.device->commands.size(), 2u);
    // F0 is 240 bytes, elements 0 to 119. The second request takes the other 60 bytes (3C) from
    // element 120 (78), giving 300 in all.
    EXPECT_EQ(o.device->commands[0], hex("0F 00 01 00 A2 F0 07 89 00 00"));
    EXPECT_EQ(o.device->commands[1], hex("0F 00 02 00 A2 3C 07 89 78 00"));
}

TEST(AbxSession, WriteOutcomes) {
    struct Case {
        AbxError error;
        WriteErrorClass want;
    };
    // Errors that leave the link unusable are link faults. Timeouts, line errors and some status
    // codes may pass, so they are retried. A refused format, denied access or a bad address would
    // fail the same way again, so the write is given up.
    const std::vector<Case> cases = {
        {AbxError::from_comm(CommError::io("reset")), WriteErrorClass::LinkFault},
        {AbxError::closed(), WriteErrorClass::LinkFault},
        {AbxError::protocol("x"), WriteErrorClass::LinkFault},
        {AbxError::status(0x20, 0), WriteErrorClass::Retry},
        {AbxError::status(0x30, 0), WriteErrorClass::Retry},
        {AbxError::status(0x90, 0), WriteErrorClass::Retry},
        {AbxError::status(0xA0, 0), WriteErrorClass::Retry},
        {AbxError::status(0xB0, 0), WriteErrorClass::Retry},
        {AbxError::status(0xC0, 0), WriteErrorClass::Retry},
        {AbxError::status(0x10, 0), WriteErrorClass::GiveUp},
        {AbxError::status(0xF0, 0x10), WriteErrorClass::GiveUp},
        {AbxError::timeout(1000, false), WriteErrorClass::Retry},
        {AbxError::line("DF1 reply checksum failed"), WriteErrorClass::Retry},
        {AbxError::address("far"), WriteErrorClass::GiveUp},
    };
    for (const auto& c : cases) {
        const auto f = abx_write_outcome({"v"}, c.error);
        EXPECT_EQ(f.error_class, c.want) << to_string(c.error);
        EXPECT_EQ(f.message, to_string(c.error));
    }
}

TEST(AbxSystemTest, Descriptor) {
    const auto& s = abx_system();
    EXPECT_EQ(s.io_type(), "ABx");
    EXPECT_EQ(s.settings_view_id(), "io.abx.settings");
    EXPECT_EQ(s.supported_comm_types(),
              (std::vector<CommType>{CommType::TcpClient, CommType::TcpServer, CommType::Serial, CommType::WebSerial}));
    const IoSettings d = s.default_settings();
    // nlohmann::json keeps object keys sorted by default, so the dumped text is stable. There is
    // no timeoutMs among the defaults; when it is missing, reply_timeout supplies 1000 ms.
    EXPECT_EQ(d.settings().dump(),
              R"({"commNetHostname":"","commNetPort":2222,"df1Crc":false,"plcFamily":"Slc500","swapWords":false})");
    const auto fields = s.settings_fields();
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].label, "PLC family");
    EXPECT_EQ(fields[1].label, "DF1 CRC (vs BCC)");
    EXPECT_EQ(fields[2].label, "Swap 32-bit word order");
    EXPECT_EQ(fields[3].key, "timeoutMs");
    EXPECT_EQ(s.variable_fields()[0].key, "AbxAddress");
    IoConfig serial;
    serial.comm_type = CommType::Serial;
    // This goes with the DF1 tests above, where a timeout leaves the session connected.
    EXPECT_TRUE(s.keep_comm_on_timeout(serial));
    EXPECT_FALSE(s.keep_comm_on_timeout(IoConfig{}));
    EXPECT_EQ(s.reply_timeout(IoConfig{}), std::chrono::milliseconds(1000));
    serial.settings["timeoutMs"] = 0;
    // A timeout of 0 means no deadline at all, not one that expires at once.
    EXPECT_EQ(s.reply_timeout(serial), std::nullopt);
}

}  // namespace
}  // namespace wb::io::abx
