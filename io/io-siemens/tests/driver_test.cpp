// The S7 driver: addresses, spans within the negotiated PDU, the ISO-on-TCP connect sequence and
// exchange against a scripted PLC, and the shared driver conformance suite.

#include "s7_link.hpp"
#include "s7_poller.hpp"
#include "support.hpp"

#include "wirebench/io/siemens/server.hpp"
#include "wirebench/io/siemens/system.hpp"
#include "wirebench/testing/driver_conformance.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace wb::io::siemens {
namespace {

using test::shown;
using test::var;
using test::write_request;
using testing::run_task;
using Bytes = std::vector<std::uint8_t>;

// Runs a table of single-variable definitions through s7_variable_address and checks the exact
// error text, so rewording a message in the parser breaks this test. Below the table, one more
// variable pins the values stored for an area that has no data block.
TEST(S7Address, ParsesFieldsAndReportsEachFault) {
    struct Case {
        VariableDef v;
        std::string error;  // empty: parses
    };
    // Erasing the key covers a definition without the parameter, while the table also has one that
    // is present but blank. Both must give the same "missing" message.
    VariableDef no_area = var("a", "Int16 BigEndian", 16, "", "0");
    no_area.parameters.erase("SiemensDataType");
    VariableDef no_address = var("a", "Int16 BigEndian", 16, "DataBlock", "0", "1");
    no_address.parameters.erase("SiemensAddress");
    // The first two rows show that the area name is matched without regard to case or surrounding
    // blanks. The bit rows fail at two different checks: "-1" is refused as a number in 0..=255,
    // while 8 passes that check and then fails the narrower 0..=7.
    const std::vector<Case> cases = {
        {var("a", "Int16 BigEndian", 16, "datablock", "4", "1"), ""},
        {var("a", "Int16 BigEndian", 16, "  Input ", "4"), ""},
        {no_area, "missing SiemensDataType"},
        {var("a", "Int16 BigEndian", 16, "   ", "4"), "missing SiemensDataType"},
        {var("a", "Int16 BigEndian", 16, "DB", "4"),
         "unknown SiemensDataType \"DB\" (expected one of Counter, Timer, Peripheral, Input, Output, Memory, "
         "DataBlock, InstanceDataBlock, LocalData)"},
        {var("a", "Int16 BigEndian", 16, "DataBlock", "4", "x1"), "SiemensDb \"x1\" is not a number in 0..=65535"},
        {var("a", "Int16 BigEndian", 16, "DataBlock", "65536", "1"), "SiemensAddress \"65536\" is not a number in 0..=65535"},
        {no_address, "missing SiemensAddress"},
        {var("a", "Bool", 1, "Memory", "4", "", "8"), "SiemensBit 8 is out of range (0..=7)"},
        {var("a", "Bool", 1, "Memory", "4", "", "-1"), "SiemensBit \"-1\" is not a number in 0..=255"},
        {var("a", "Int16", 0, "Memory", "4"), "no size: the variable is 0 bits wide, so there is nothing to read; set its size"},
    };
    for (const auto& c : cases) {
        // One variable per call, so errors[0] can belong to no other row.
        auto parsed = s7_variable_address({c.v});
        if (c.error.empty()) {
            EXPECT_EQ(parsed.addresses.size(), 1u);
        } else {
            ASSERT_EQ(parsed.errors.size(), 1u) << c.error;
            EXPECT_EQ(parsed.errors[0].error, c.error);
        }
    }
    // Input has no data block, so the parsed address must carry db 0 along with the Input area
    // code.
    auto input = s7_variable_address({var("a", "Int16 BigEndian", 16, "Input", "4")});
    ASSERT_EQ(input.addresses.size(), 1u);
    EXPECT_EQ(input.addresses[0].db, 0);
    EXPECT_EQ(input.addresses[0].area, 0x81);
}

// A span in comparable form, with its key turned into text such as DB1, so that whole lists of
// spans can be compared with one EXPECT_EQ.
struct SpanView {
    std::string key;
    std::uint64_t start;
    std::uint64_t length;
    friend bool operator==(const SpanView&, const SpanView&) = default;
};

// Takes the same path as a real poll plan: parse the addresses, then let the poller group them for
// the given PDU size. The spans keep the order the poller gives them, and the tests compare that
// order too.
std::vector<SpanView> spans_of(const std::vector<VariableDef>& vars, std::uint16_t pdu = 480) {
    S7Poller p = s7_poller_new(s7_variable_address(vars), pdu);
    std::vector<SpanView> out;
    for (const auto& s : p.spans()) out.push_back({p.core().key_text(s.key), s.start, s.length});
    return out;
}

// Four rules decide where a span ends: its total length, the gap to the next variable, a change of
// area or data block, and the room in the PDU. Each block below is built so that one of them makes
// the cut.
TEST(S7Spans, FollowTheLimitsKeysAndElements) {
    std::vector<VariableDef> dense;
    // Single bytes at 0, 8, 16 up to 192 leave gaps of 7 unused bytes, small enough to be read
    // along. That way the span grows to its length limit without a gap ending it.
    for (int at = 0; at < 199; at += 8) dense.push_back(var("d" + std::to_string(at), "Int8", 8, "DataBlock", std::to_string(at), "1"));
    // Byte 199 fills the span to exactly 200 bytes and still fits. Byte 200 would make it 201 and
    // so opens a second span, although a PDU of 480 would have room for it.
    dense.push_back(var("at199", "Int8", 8, "DataBlock", "199", "1"));
    dense.push_back(var("at200", "Int8", 8, "DataBlock", "200", "1"));
    EXPECT_EQ(spans_of(dense), (std::vector<SpanView>{{"DB1", 0, 200}, {"DB1", 200, 1}}));
    // Variable a ends at byte 1, so b at 11 leaves 9 unused bytes and joins: 0 to 11 is 12 bytes.
    // From there c at 22 leaves 10 unused bytes, one too many, and gets a span of its own.
    EXPECT_EQ(spans_of({var("a", "Int16 BigEndian", 16, "DataBlock", "0", "1"), var("b", "Int8", 8, "DataBlock", "11", "1"),
                        var("c", "Int8", 8, "DataBlock", "22", "1")}),
              (std::vector<SpanView>{{"DB1", 0, 12}, {"DB1", 22, 1}}));
    // Nearly equal offsets do not merge across keys. An instance data block is written DI7 and a
    // plain one DB12, while Input shows no block number.
    EXPECT_EQ(spans_of({var("a", "Int8", 8, "InstanceDataBlock", "0", "7"), var("b", "Int8", 8, "DataBlock", "0", "12"),
                        var("c", "Int8", 8, "Input", "3")}),
              (std::vector<SpanView>{{"DI7", 0, 1}, {"DB12", 0, 1}, {"Input", 3, 1}}));
    // Timer element 5 is bytes 10..11; Counter elements 1 and 3 share a span of whole elements.
    EXPECT_EQ(spans_of({var("t", "UInt16 BigEndian", 16, "Timer", "5"), var("c1", "UInt16 BigEndian", 16, "Counter", "1"),
                        var("c3", "UInt8", 8, "Counter", "3")}),
              (std::vector<SpanView>{{"Timer", 10, 2}, {"Counter", 2, 6}}));
    // A PDU of 100 bytes carries at most 82 bytes of a read: the 160 bytes are cut to fit.
    std::vector<VariableDef> many;
    // Eighty adjacent two-byte values fill bytes 0 to 159 without a gap and stay below the
    // 200-byte limit, so here the PDU size alone forces the cut.
    for (int i = 0; i < 80; ++i) many.push_back(var("v" + std::to_string(i), "Int16 BigEndian", 16, "DataBlock", std::to_string(2 * i), "1"));
    auto small = spans_of(many, 100);
    ASSERT_EQ(small.size(), 2u);
    // The limit is the PDU less 18 bytes of overhead: 100 - 18 = 82.
    for (const auto& s : small) EXPECT_LE(s.length, 82u);
    // The lengths add up to exactly the 160 bytes asked for, so the cut loses nothing and reads no
    // byte twice.
    EXPECT_EQ(small[0].length + small[1].length, 160u);
}

// --- a scripted PLC ----------------------------------------------------------------------------

Bytes dt_frame(const S7Pdu& pdu, bool eot = true, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    // The offsets from and to count bytes of the encoded S7 PDU, header included, so a test can
    // spread one PDU over several DTs by calling this twice. The end is clamped to the PDU, which
    // lets the default SIZE_MAX mean "to the end".
    const Bytes all = s7_encode_header(pdu);
    Tpdu dt;
    dt.kind = TpduKind::DT;
    // The top bit marks the last data unit of a PDU and the low seven bits hold the unit's number.
    // Frames from the scripted PLC all use number 0.
    dt.number = eot ? 0x80 : 0x00;
    dt.payload.assign(all.begin() + static_cast<std::ptrdiff_t>(from),
                      all.begin() + static_cast<std::ptrdiff_t>(std::min(to, all.size())));
    return tpkt_encode(tpdu_encode(dt));
}

// A frame with the kind set and the other TPDU fields at their defaults, enough for the CC that
// accepts a connection and for the DR that refuses one.
Bytes tpdu_frame(TpduKind kind) {
    Tpdu t;
    t.kind = kind;
    return tpkt_encode(tpdu_encode(t));
}

// Answers CR with CC and S7 jobs from a simulator memory unless `hook` gives frames of its own.
struct FakePlc {
    // The PLC's end of the scripted link: whatever is pushed here is what the driver reads next.
    std::shared_ptr<testing::CommScript> script;
    S7SimMemory memory;
    // The PDU size put into the setup reply. Set it before connecting, as the link takes its size
    // from that reply.
    std::uint16_t granted = 480;
    std::vector<S7Pdu> requests;
    std::vector<Bytes> dt_headers;  // the first three TPDU bytes of every DT sent to the PLC
    // Returning nullopt passes the request on to the simulator memory. Returning an empty list
    // sends nothing, which leaves the hook free to push an error or an end of stream itself. A
    // hook set before connecting sees the Setup Communication request as well.
    std::function<std::optional<std::vector<Bytes>>(const S7Pdu&)> hook;
    // A complete TPKT frame sent in place of the CC, so it may be malformed on purpose.
    std::optional<Bytes> cr_reply;

    // Expects one whole TPKT frame per write, since nothing is buffered between calls. The subspan
    // skips the 4-byte TPKT header.
    void on_frame(std::span<const std::uint8_t> frame) {
        auto tpdu = cotp_parse(frame.subspan(4)).value();
        // The connection request is answered here and not recorded, so requests[0] and
        // dt_headers[0] belong to Setup Communication.
        if (tpdu.kind == TpduKind::CR) {
            script->push(cr_reply ? *cr_reply : tpdu_frame(TpduKind::CC));
            return;
        }
        // Recorded before the hook runs, so requests that a hook answers or drops are counted too.
        dt_headers.emplace_back(frame.begin() + 4, frame.begin() + 7);
        S7Pdu request = s7_parse_pdu(tpdu.payload).value();
        requests.push_back(request);
        if (hook) {
            if (auto frames = hook(request)) {
                for (auto& f : *frames) script->push(std::move(f));
                return;
            }
        }
        // The simulator works on a copy, so granted keeps the value chosen by the test whatever
        // the call does with its argument.
        std::uint16_t pdu = granted;
        auto reply = s7_sim_respond(request, memory, CpuType::S71500, pdu);
        // The last two setup parameters carry the PDU size with the high byte first. They are
        // overwritten so that the reply grants the test's size: 240 becomes 0x00 0xF0.
        if (request.params[0] == kS7SetupCommunication) {
            reply->params[6] = static_cast<std::uint8_t>(granted >> 8);
            reply->params[7] = static_cast<std::uint8_t>(granted);
        }
        script->push(dt_frame(*reply));
    }
};

// Wires the script to the PLC so that each write by the driver is answered at once, inside the
// write call. Callers must hold on to the returned PLC, because with it gone the writes get no
// reply.
std::pair<CommPtr, std::shared_ptr<FakePlc>> fake_plc() {
    auto [comm, script] = testing::scripted_comm();
    auto plc = std::make_shared<FakePlc>();
    plc->script = script;
    // The PLC owns the script and the script owns this callback, so a shared_ptr here would form a
    // cycle and neither would be freed.
    script->on_write = [weak = std::weak_ptr<FakePlc>(plc)](std::span<const std::uint8_t> bytes, testing::CommScript&) {
        if (auto p = weak.lock()) p->on_frame(bytes);
    };
    return {std::move(comm), plc};
}

IoConfig config_with(std::vector<VariableDef> vars) {
    IoConfig config;
    config.variables = std::move(vars);
    config.comm_type = CommType::TcpClient;
    config.settings["cpuType"] = "S71500";
    config.settings["slot"] = 1;
    return config;
}

// Turns both outcomes into text, so that success and failure can be checked the same way. The
// lambda moves comm out and so may run just once.
std::string open_error(CommPtr comm, IoConfig config) {
    auto session = run_task([&]() { return siemens_system().open_session(std::move(comm), config); });
    return session ? std::string("opened") : to_string(session.error());
}

// The first block pins the bytes of a connect that succeeds. The table then breaks the sequence at
// one step per row and checks the error that reaches the caller of open_session.
TEST(S7IsoLink, ConnectSequenceAndItsRefusals) {
    {
        auto [comm, plc] = fake_plc();
        // The comm is moved away below, but plc stays in scope and keeps the script alive, so the
        // raw pointer remains valid.
        auto* script = plc->script.get();
        EXPECT_EQ(open_error(std::move(comm), config_with({})), "opened");
        // Two writes in all, the connection request and then Setup Communication. With no
        // variables configured, opening a session reads nothing.
        ASSERT_EQ(script->writes.size(), 2u);
        EXPECT_EQ(script->writes[0], (Bytes{0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC0,
                                            0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x01}));
        EXPECT_EQ(plc->dt_headers[0], (Bytes{0x02, 0xF0, 0x80}));
        EXPECT_EQ(plc->requests[0].pdu_ref, 1);
        // The last two bytes propose a PDU size of 0x01E0 = 480, in the place where the PLC puts
        // its granted size.
        EXPECT_EQ(plc->requests[0].params, (Bytes{0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0xE0}));
    }
    struct Case {
        std::string name;
        std::function<void(FakePlc&)> setup;
        std::string error;
    };
    // The first three rows fail at the connection reply, before any S7 request is sent. The others
    // get past it and fail at Setup Communication, which is the first request their hooks see.
    const std::vector<Case> cases = {
        {"DR to the CR", [](FakePlc& p) { p.cr_reply = tpdu_frame(TpduKind::DR); },
         "protocol error: expected COTP Connection Confirm, got DisconnectRequest"},
        {"unknown TPDU to the CR", [](FakePlc& p) { p.cr_reply = tpkt_encode(Bytes{0x01, 0x30}); },
         "protocol error: expected COTP Connection Confirm, got Unknown(3)"},
        {"empty TPKT", [](FakePlc& p) { p.cr_reply = Bytes{0x03, 0x00, 0x00, 0x02}; },
         "protocol error: COTP packet must be at least 2 bytes"},
        {"setup refused by class",
         [](FakePlc& p) {
             p.hook = [](const S7Pdu& r) -> std::optional<std::vector<Bytes>> {
                 // After the reference come the error class and code. A class other than 0 must be
                 // reported as such, even though the reply has no parameters to look at.
                 S7Pdu reply{Rosctr::AckData, r.pdu_ref, 0x81, 0x04, {}, {}};
                 return std::vector<Bytes>{dt_frame(reply)};
             };
         },
         "S7 error class 0x81 code 0x04: application relationship error"},
        {"setup answered by another function",
         [](FakePlc& p) {
             p.hook = [](const S7Pdu& r) -> std::optional<std::vector<Bytes>> {
                 // The header reports no error here, so the function code is the one thing that
                 // shows the reply is not for a setup.
                 S7Pdu reply{Rosctr::AckData, r.pdu_ref, 0, 0, {0x04, 0x01}, {}};
                 return std::vector<Bytes>{dt_frame(reply)};
             };
         },
         "protocol error: Setup Communication refused: reply function 0x04"},
        {"no reply",
         [](FakePlc& p) {
             // The empty list matters: with nullopt the simulator would still answer after the
             // timeout was queued. Capturing p by reference is sound because the hook is stored
             // inside p.
             p.hook = [&p](const S7Pdu&) -> std::optional<std::vector<Bytes>> {
                 p.script->push_error(CommError::timeout(1000));
                 return std::vector<Bytes>{};
             };
         },
         "comm error: no reply within 1000 ms"},
        {"peer closes",
         [](FakePlc& p) {
             p.hook = [&p](const S7Pdu&) -> std::optional<std::vector<Bytes>> {
                 p.script->push_eof();
                 return std::vector<Bytes>{};
             };
         },
         "connection closed by peer"},
    };
    for (const auto& c : cases) {
        // A new link and PLC for each row, so no hook or queued frame carries over to the next.
        auto [comm, plc] = fake_plc();
        c.setup(*plc);
        EXPECT_EQ(open_error(std::move(comm), config_with({})), c.error) << c.name;
    }
}

// One link goes through four exchanges in a row, and the order matters: the references in the last
// error message depend on how many requests were sent before it.
TEST(S7IsoLink, ExchangesJoinDataUnitsAndGuardTheirReferences) {
    auto [comm, plc] = fake_plc();
    plc->granted = 240;
    auto* script = plc->script.get();
    const Bytes ab{0xAB, 0xCD};
    ASSERT_TRUE(plc->memory.write(1, 0x84, 2, ab));
    auto link = run_task([&]() { return S7IsoLink::connect(std::move(comm), config_with({}).settings); });
    ASSERT_TRUE(link);
    // The driver proposes 480 and the PLC grants 240. The granted size is the one that must count
    // from here on.
    EXPECT_EQ(link->pdu_size(), 240);

    // A reply in two DTs, the first without EOT.
    plc->hook = [](const S7Pdu& r) -> std::optional<std::vector<Bytes>> {
        // The item's length field counts bits: 0x0010 is 16 bits, hence the two bytes AB CD.
        // Cutting at byte 10 falls inside the 12-byte reply header, so the link has to join the
        // units before it parses anything.
        S7Pdu reply{Rosctr::AckData, r.pdu_ref, 0, 0, {0x04, 0x01}, {0xFF, 0x04, 0x00, 0x10, 0xAB, 0xCD}};
        return std::vector<Bytes>{dt_frame(reply, false, 0, 10), dt_frame(reply, true, 10)};
    };
    auto read = run_task([&]() { return s7_read_span_job(*link, 0x84, 1, 2, 2); });
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(*read, ab);

    // Anything but a DT fails the exchange.
    plc->hook = [](const S7Pdu&) -> std::optional<std::vector<Bytes>> {
        return std::vector<Bytes>{tpdu_frame(TpduKind::DR)};
    };
    auto refused = run_task([&]() { return s7_read_span_job(*link, 0x84, 1, 2, 2); });
    EXPECT_EQ(to_string(refused.error()), "protocol error: expected COTP Data, got DisconnectRequest");

    // Nothing larger than the PDU is sent.
    plc->hook = nullptr;
    const std::size_t sent_before = script->writes.size();
    // The overhead of 18 bytes leaves 240 - 18 = 222 bytes for data, so 223 is the smallest read
    // that must be refused.
    auto too_big = run_task([&]() { return s7_read_span_job(*link, 0x84, 1, 0, 223); });
    EXPECT_EQ(to_string(too_big.error()), "protocol error: a request of 223 bytes does not fit the PDU size 240");
    EXPECT_EQ(script->writes.size(), sent_before);

    // A reply to another reference closes the link.
    plc->hook = [](const S7Pdu& r) -> std::optional<std::vector<Bytes>> {
        // Length and data match the one-byte read, so the reference is the one thing wrong with
        // this reply.
        S7Pdu reply{Rosctr::AckData, static_cast<std::uint16_t>(r.pdu_ref + 1), 0, 0, {0x04, 0x01}, {0xFF, 0x04, 0x00, 0x08, 1}};
        return std::vector<Bytes>{dt_frame(reply)};
    };
    auto mismatch = run_task([&]() { return s7_read_span_job(*link, 0x84, 1, 2, 1); });
    // Setup used reference 1 and the two reads above used 2 and 3. The oversized read took none
    // because it was not sent, so this request has 4 and the altered reply 5.
    EXPECT_EQ(to_string(mismatch.error()), "protocol error: reply for PDU reference 5, expected 4");
    EXPECT_EQ(script->closes, 1);
}

// The number has seven bits. Setup takes 0, the first 127 reads take 1 to 127, and the 128th read
// starts again at 0. With the end mark 0x80 added, 127 shows as 0xFF and the wrapped 0 as 0x80.
TEST(S7IsoLink, DataUnitNumbersWrapAfter128) {
    auto [comm, plc] = fake_plc();
    auto link = run_task([&]() { return S7IsoLink::connect(std::move(comm), config_with({}).settings); });
    ASSERT_TRUE(link);
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(run_task([&]() { return s7_read_span_job(*link, 0x84, 1, 0, 1); }));
    ASSERT_EQ(plc->dt_headers.size(), 129u);
    EXPECT_EQ(plc->dt_headers[1], (Bytes{0x02, 0xF0, 0x81}));
    EXPECT_EQ(plc->dt_headers[127], (Bytes{0x02, 0xF0, 0xFF}));
    EXPECT_EQ(plc->dt_headers[128], (Bytes{0x02, 0xF0, 0x80}));
}

// Runs a whole session with good, misconfigured and refused variables side by side, to show that a
// fault in one leaves the values and writes of the others intact.
TEST(SiemensIsoSession, PollsWritesAndClassifiesRefusals) {
    auto [comm, plc] = fake_plc();
    const Bytes timer{0x12, 0x34};
    ASSERT_TRUE(plc->memory.write(0, 0x1D, 10, timer));  // Timer element 5
    // The bit of "bad" fails when its address is parsed, and "missing" is refused by the PLC when
    // it is read. Neither may stop the session from opening.
    auto config = config_with({var("w", "Int16 BigEndian", 16, "DataBlock", "2", "1"), var("t5", "UInt16 BigEndian", 16, "Timer", "5"),
                               var("m3", "Bool", 1, "Memory", "0", "", "3"), var("bad", "Int16 BigEndian", 16, "Memory", "0", "", "9"),
                               var("missing", "Int16 BigEndian", 16, "DataBlock", "0", "9")});
    auto session = run_task([&]() { return siemens_system().open_session(std::move(comm), config); });
    ASSERT_TRUE(session);
    IoSession& s = **session;
    // Set after the session is open: the hook parses request items, which a Setup Communication
    // request does not have.
    plc->hook = [](const S7Pdu& r) -> std::optional<std::vector<Bytes>> {
        const auto items = s7_parse_request_items(r.params).value();
        // Blocks other than 9 go on to the simulator memory, so the remaining variables behave
        // normally.
        if (items[0].db != 9) return std::nullopt;
        const bool write = r.params[0] == kS7WriteVar;
        S7Pdu reply{Rosctr::AckData, r.pdu_ref, 0, 0, {r.params[0], 0x01}, {0x0A, 0x00, 0x00, 0x00}};
        // A refused read returns a full item header that starts with the error code. A write reply
        // has just the one code byte per item.
        if (write) reply.data = {0x05};
        return std::vector<Bytes>{dt_frame(reply)};
    };
    auto values = run_task([&]() { return s.poll(); });
    EXPECT_EQ(shown(values, "w"), "0");
    // The timer is a plain 16-bit number to the driver: 0x1234 is 4660.
    EXPECT_EQ(shown(values, "t5"), "4660");
    EXPECT_EQ(shown(values, "m3"), "false");
    EXPECT_EQ(shown(values, "bad"), "SiemensBit 9 is out of range (0..=7)");
    EXPECT_EQ(shown(values, "missing"), "S7 item 0x0A: object does not exist");

    std::vector<WriteRequest> writes{write_request("w", -2), write_request("m3", true), write_request("t5", 7)};
    auto written = run_task([&]() { return s.write_values(writes); });
    ASSERT_TRUE(written) << to_string(written.error());
    // The writes arrive as raw bytes: -2 as FF FE, bit 3 of the memory byte as 0x08, and the timer
    // value 7 as 00 07.
    EXPECT_EQ(plc->memory.read(1, 0x84, 2, 2), (Bytes{0xFF, 0xFE}));
    EXPECT_EQ(plc->memory.read(0, 0x83, 0, 1), (Bytes{0x08}));
    EXPECT_EQ(plc->memory.read(0, 0x1D, 10, 2), (Bytes{0x00, 0x07}));

    std::vector<WriteRequest> refused{write_request("missing", 1)};
    auto failed = run_task([&]() { return s.write_values(refused); });
    ASSERT_FALSE(failed);
    const auto* multiple = failed.error().failures();
    ASSERT_NE(multiple, nullptr);
    ASSERT_EQ(multiple->failures.size(), 1u);
    // The PLC's refusal of the item is final, so the write must not be repeated. The item's own
    // code, 0x05, is passed on as the numeric code.
    EXPECT_EQ(multiple->failures[0].error_class, WriteErrorClass::GiveUp);
    EXPECT_EQ(multiple->failures[0].message, "S7 item 0x05: address out of range");
    EXPECT_EQ(multiple->failures[0].code, 5u);

    const S7Driver driver;
    // Header errors depend on their class: 0x83 may be tried again. Class and code combine into
    // one number, with 0x85 and 0x04 giving 0x8504, and a closed connection counts as a fault of
    // the link and not of the write.
    EXPECT_EQ(driver.classify_write_error({"x"}, S7Error::header(0x83, 0x01)).error_class, WriteErrorClass::Retry);
    EXPECT_EQ(driver.classify_write_error({"x"}, S7Error::header(0x85, 0x04)).code, 0x8504u);
    EXPECT_EQ(driver.classify_write_error({"x"}, S7Error::closed()).error_class, WriteErrorClass::LinkFault);
}

// Pins the names, keys and defaults that other code looks up by text, so renaming one shows up
// here.
TEST(SiemensSystem, Descriptor) {
    const auto& sys = siemens_system();
    EXPECT_EQ(sys.io_type(), "Siemens S7");
    EXPECT_EQ(sys.settings_view_id(), "io.siemens.settings");
    EXPECT_EQ(sys.supported_comm_types(), (std::vector<CommType>{CommType::TcpClient, CommType::TcpServer, CommType::RawEther}));
    const auto defaults = sys.default_settings().settings();
    // The JSON object sorts its keys, so the dump has a fixed order. It has no timeoutMs, although
    // that is among the settings fields.
    EXPECT_EQ(defaults.dump(), R"({"commNetHostname":"","commNetPort":102,"commType":"TcpClient","cpuType":"S71500","destTsap":"0100","rack":0,"slot":0,"sourceTsap":"0100"})");
    std::vector<std::string> keys;
    for (const auto& f : sys.settings_fields()) keys.push_back(f.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cpuType", "rack", "slot", "sourceTsap", "destTsap", "timeoutMs"}));
    keys.clear();
    for (const auto& f : sys.variable_fields()) keys.push_back(f.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"SiemensDataType", "SiemensDb", "SiemensAddress", "SiemensBit"}));
    IoConfig config;
    // With no timeoutMs in the settings, the reply timeout falls back to 1000 ms.
    EXPECT_EQ(sys.reply_timeout(config), std::optional<Duration>(std::chrono::milliseconds(1000)));
}

// Supplies the shared suite with one variable in each of three areas, two of them named below as
// the input and the output.
testing::DriverCase siemens_case() {
    IoConfig config;
    config.variables = {var("setpoint", "Int16 BigEndian", 16, "DataBlock", "20", "1"), var("sensor", "UInt16 BigEndian", 16, "Input", "4"),
                        var("alarm", "Bool", 1, "Memory", "3", "", "2")};
    config.comm_type = CommType::TcpClient;
    testing::DriverCase c;
    // Captured by value because the rig is built after this function has returned, and each call
    // builds a new one from the same config.
    c.rig = [config] { return testing::simulator_rig(siemens_system(), config); };
    c.input = write_request("sensor", 1234);
    c.output = write_request("setpoint", 777);
    return c;
}

WB_DRIVER_CONFORMANCE(SiemensS7, siemens_case);

}  // namespace
}  // namespace wb::io::siemens
