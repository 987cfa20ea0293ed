// The S7 simulator: its answers to requests, its memory cap, the ISO-on-TCP stream it serves, and
// our client against it over TCP loopback and over H1 on an in-memory datagram pair.

#include "support.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/io/siemens/codec.hpp"
#include "wirebench/io/siemens/server.hpp"
#include "wirebench/io/siemens/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/tasks.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace wb::io::siemens {
namespace {

using namespace std::chrono_literals;
using test::shown;
using test::var;
using test::write_request;
using testing::run_task;
using Bytes = std::vector<std::uint8_t>;

// Wraps parameters and data as a Job PDU with the fixed reference 9. The reference is what the
// checks on replies look for, since a reply must carry back the one it was asked with.
S7Pdu job(Bytes params, Bytes data = {}) {
    S7Pdu p;
    p.type = Rosctr::Job;
    p.pdu_ref = 9;
    p.params = std::move(params);
    p.data = std::move(data);
    return p;
}

Bytes read_params(std::vector<S7VariableItem> items) { return s7_var_job_params(kS7ReadVar, items); }

// The address counts bits for byte and bit items: 0x10 is byte 2, bit 0 and 0x13 is byte 2, bit 3.
// For the timer area 0x1D it is the element number instead, so 3 means the third timer after
// element 0, not a bit offset.
S7VariableItem item(std::uint8_t area, std::uint16_t db, std::uint32_t address, std::uint16_t count, std::uint8_t ts) {
    S7VariableItem i;
    i.area = area;
    i.db = db;
    i.address = address;
    i.count = count;
    i.transport_size = ts;
    return i;
}

// Takes the PDU size by value, so a size negotiated inside the call is lost on return and each
// call starts from its own argument. Checks on the negotiated size have to call s7_sim_respond
// with a variable of their own.
std::optional<S7Pdu> respond(S7SimMemory& memory, const S7Pdu& request, CpuType cpu = CpuType::S71500,
                             std::uint16_t pdu = 480) {
    return s7_sim_respond(request, memory, cpu, pdu);
}

TEST(S7Sim, AnswersReadsAndWritesFromOneMemory) {
    S7SimMemory memory;
    // Fresh memory reads 0.
    auto r = respond(memory, job(read_params({item(0x84, 1, 0x10, 4, kTsByte)})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, Rosctr::AckData);
    EXPECT_EQ(r->pdu_ref, 9);
    EXPECT_EQ(r->params, (Bytes{0x04, 0x01}));
    // The length after transport code 0x04 is in bits: 0x0020 is 32 bits, the four zero bytes that
    // follow.
    EXPECT_EQ(r->data, (Bytes{0xFF, 0x04, 0x00, 0x20, 0, 0, 0, 0}));

    // Two items stored, one refused for its missing data: each item reports its own result.
    Bytes write_items = s7_var_job_params(kS7WriteVar, std::vector<S7VariableItem>{
        item(0x84, 1, 0x10, 2, kTsByte), item(0x83, 0, 0x13, 1, kTsBit), item(0x1D, 0, 3, 1, 0x1D), item(0x84, 2, 0, 4, kTsByte)});
    // Three data items for four addresses, which leaves the last one without data. Lengths follow
    // the transport code: 0x04 with 0x0010 is 16 bits, 0x03 with 0x0001 is one bit, and 0x09 with
    // 0x0002 is two bytes. The single bit value is followed by a 0x00 pad so that the next item
    // starts on an even offset.
    Bytes write_data{0x00, 0x04, 0x00, 0x10, 0xAB, 0xCD, 0x00, 0x03, 0x00, 0x01, 0x01, 0x00,
                     0x00, 0x09, 0x00, 0x02, 0x12, 0x34};
    auto w = respond(memory, job(write_items, write_data));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->params, (Bytes{0x05, 0x04}));
    // One result byte per item in request order: three stored, then 0x07 for the item that had no
    // data. A failing item does not undo those before it.
    EXPECT_EQ(w->data, (Bytes{0xFF, 0xFF, 0xFF, 0x07}));
    // Memory is read back by byte offset, not by the bit address of the request: 0x10 / 8 = 2.
    EXPECT_EQ(memory.read(1, 0x84, 2, 2), (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(memory.read(0, 0x83, 2, 1), (Bytes{0x08}));  // only bit 3 of byte 2
    // Timer elements take two bytes, so element 3 starts at byte 3 × 2 = 6.
    EXPECT_EQ(memory.read(0, 0x1D, 6, 2), (Bytes{0x12, 0x34}));  // Timer element 3
    EXPECT_EQ(memory.read(2, 0x84, 0, 4), (Bytes{0, 0, 0, 0}));

    // Every item of a multi-item read gets its own data item; odd ones are padded.
    auto multi = respond(memory, job(read_params({item(0x84, 1, 0x10, 1, kTsByte), item(0x1D, 0, 3, 3, 0x1D),
                                                 item(0x99, 1, 0x18, 1, kTsByte), item(0x83, 0, 0x13, 1, kTsBit)})));
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->params, (Bytes{0x04, 0x04}));
    EXPECT_EQ(multi->data, (Bytes{0xFF, 0x04, 0x00, 0x08, 0xAB, 0x00,                    // DB1.2, padded
                                  0xFF, 0x09, 0x00, 0x06, 0x12, 0x34, 0, 0, 0, 0,        // Timer 3..5
                                  0xFF, 0x04, 0x00, 0x08, 0xCD, 0x00,                    // unknown area: DB
                                  0xFF, 0x03, 0x00, 0x01, 0x01}));                       // one bit
    // Reads the same bytes back through the client's parser, so that both ends agree on padding.
    // If the parser missed a pad byte, the fourth item would come out shifted.
    auto items = s7_parse_response_item_list(multi->data, 4);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[3].data, Bytes{0x01});

    // A reply that would not fit the client's PDU is refused in its header.
    auto big = respond(memory, job(read_params({item(0x84, 1, 0, 500, kTsByte)})), CpuType::S71500, 480);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->error_class, 0x85);
    EXPECT_TRUE(big->data.empty());
}

TEST(S7Sim, SetupSzlAndTheRest) {
    S7SimMemory memory;
    std::uint16_t pdu = 480;
    // Calls the simulator directly because the size is handed back through the last argument: pdu
    // goes in as 480 and comes out as the 240 the client asked for. The last two parameter bytes
    // of the reply, 0x00F0, are the same 240.
    auto setup = s7_sim_respond(s7_setup_request(1, 1, 1, 240), memory, CpuType::S71500, pdu);
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->params, (Bytes{0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xF0}));
    EXPECT_EQ(pdu, 240);
    // Larger asks are granted at most 960, so that no reply overflows a length field.
    s7_sim_respond(s7_setup_request(1, 1, 1, 0xFFFF), memory, CpuType::S71500, pdu);
    EXPECT_EQ(pdu, 960);

    // One SZL request is sent to two CPU types, because the form of the answer depends on the
    // type: the S7-1500 replies with Userdata, the S7-300 with a plain AckData of eight parameter
    // bytes.
    S7Pdu szl;
    szl.type = Rosctr::Userdata;
    szl.params = {0x00, 0x01, 0x12, 0x04, 0x11, 0x44, 0x01, 0x00};
    szl.data = {0xFF, 0x09, 0x00, 0x04, 0x04, 0x24, 0x00, 0x00};
    auto long_form = respond(memory, szl, CpuType::S71500);
    ASSERT_TRUE(long_form);
    EXPECT_EQ(long_form->type, Rosctr::Userdata);
    // The reply's parameters mirror the request with 0x44 turned into 0x84, the request type into
    // the response type, and four more bytes at the end.
    EXPECT_EQ(long_form->params, (Bytes{0x00, 0x01, 0x12, 0x04, 0x11, 0x84, 0x01, 0x01, 0, 0, 0, 0}));
    EXPECT_EQ(long_form->data.size(), 32u);
    auto short_form = respond(memory, szl, CpuType::S7300);
    ASSERT_TRUE(short_form);
    EXPECT_EQ(short_form->type, Rosctr::AckData);
    EXPECT_EQ(short_form->params.size(), 8u);

    // No reply at all is the outcome for an empty parameter block, for function 0x28 and for a PDU
    // that is an Ack. Callers must therefore check the optional before they use it.
    EXPECT_FALSE(respond(memory, job({})));
    EXPECT_FALSE(respond(memory, job({0x28})));
    EXPECT_EQ(respond(memory, job({0x00}))->params, (Bytes{0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x02, 0x00}));
    S7Pdu ack;
    ack.type = Rosctr::Ack;
    EXPECT_FALSE(respond(memory, ack));
}

TEST(S7Sim, MemoryIsCappedAt64MiB) {
    S7SimMemory memory;
    const Bytes one{1};
    // One byte in every page of 32 areas of 2 MiB each: 16384 pages, the cap.
    for (std::uint16_t db = 0; db < 32; ++db)
        for (std::uint64_t page = 0; page < 512; ++page)
            ASSERT_TRUE(memory.write(db, 0x84, page * S7SimMemory::kPageSize, one));
    EXPECT_EQ(memory.pages(), 16384u);
    // DB 40 has no page yet, so this write would need page 16385. The cap limits new pages and not
    // writes, which is why the next write, into a page DB 3 already holds, still succeeds.
    EXPECT_FALSE(memory.write(40, 0x84, 0, one));
    EXPECT_TRUE(memory.write(3, 0x84, 5, one));  // within a page it has
    // Over the protocol the cap appears as the item's result 0x05, distinct from the 0x07 given
    // for missing data. The request still gets a normal reply.
    auto refused = respond(memory, job(s7_var_job_params(kS7WriteVar, std::vector<S7VariableItem>{item(0x84, 41, 0, 1, kTsByte)}),
                                       Bytes{0x00, 0x04, 0x00, 0x08, 0x55}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->data, Bytes{0x05});
}

// The nesting on the wire, from the outside in: TPKT frame, COTP TPDU, then the S7 PDU for data.
Bytes frame_of(const Tpdu& t) { return tpkt_encode(tpdu_encode(t)); }

Bytes dt_request(const S7Pdu& pdu) {
    Tpdu dt;
    dt.kind = TpduKind::DT;
    // In a COTP DT the top bit of this byte marks the end of the data, so the request is complete
    // in one frame and the server need not wait for more.
    dt.number = 0x80;
    dt.payload = s7_encode_header(pdu);
    return frame_of(dt);
}

// A header announcing less than itself is cut as a bare 4-byte frame, the rule our client reads
// by: it goes unanswered, and a request behind it in the same read is still served.
TEST(S7Sim, AShortTpktHeaderIsABareFrameAndTheStreamGoesOn) {
    IoConfig config;
    config.comm_type = CommType::TcpServer;
    auto server = s7_create_server(config, request_log_new()).value();
    auto [comm, script] = testing::scripted_comm();
    Tpdu cr;
    cr.kind = TpduKind::CR;
    cr.src_ref = 0x4444;
    // The announced length 2 is smaller than the 4-byte header itself. Cutting after 2 bytes would
    // make the leftover 0x00 0x02 look like the start of the next frame, and the connection
    // request behind it would be lost.
    Bytes stream{0x03, 0x00, 0x00, 0x02};
    const Bytes request = frame_of(cr);
    stream.insert(stream.end(), request.begin(), request.end());
    script->push(stream);
    // The end of the stream lets serve() return; run_task waits for that.
    script->push_eof();
    // The connection is moved into the server, while script stays here and still holds what was
    // written once the task is over. The lambda is mutable because a const capture could not be
    // moved on.
    run_task([&, c = std::move(comm)]() mutable { return server->serve(std::move(c), false); });
    // A single write means that the short frame got no answer of its own.
    ASSERT_EQ(script->writes.size(), 1u);
    EXPECT_EQ(cotp_parse(tpkt_parse(script->writes[0]).value()).value().kind, TpduKind::CC);
}

TEST(S7Sim, ServesTheIsoStreamAndTracesIt) {
    IoConfig config;
    config.comm_type = CommType::TcpServer;
    auto log = request_log_new();
    auto server = s7_create_server(config, log).value();
    auto [comm, script] = testing::scripted_comm();

    Tpdu cr;
    cr.kind = TpduKind::CR;
    cr.src_ref = 0x4444;
    cr.class_option = 0x00;
    cr.params = {TpduParam{0xC0, {0x0A}}, TpduParam{0xC1, {0x01, 0x00}}, TpduParam{0xC2, {0x01, 0x01}},
                 TpduParam{0xC3, {0x00, 0x00}}};
    // Two frames in one read are answered one after the other, in one write.
    Bytes both = frame_of(cr);
    const Bytes setup = dt_request(s7_setup_request(1, 1, 1, 480));
    both.insert(both.end(), setup.begin(), setup.end());
    script->push(both);
    script->push(Bytes{0x03, 0x00, 0x00, 0x02});  // announces less than a header: dropped
    script->push_eof();
    run_task([&, c = std::move(comm)]() mutable { return server->serve(std::move(c), false); });
    ASSERT_EQ(script->writes.size(), 1u);
    const Bytes& answers = script->writes[0];
    // Both answers sit in one buffer, so the first frame's length decides where the second begins.
    // The check that the rest is complete at exactly its own size rules out stray bytes after it.
    const FrameCut first = tpkt_cut(answers);
    ASSERT_EQ(first.status, FrameCut::Status::Complete);
    const Bytes cc_frame(answers.begin(), answers.begin() + static_cast<std::ptrdiff_t>(first.length));
    const Bytes data_frame(answers.begin() + static_cast<std::ptrdiff_t>(first.length), answers.end());
    EXPECT_EQ(tpkt_cut(data_frame), FrameCut::complete(data_frame.size()));
    auto cc = cotp_parse(tpkt_parse(cc_frame).value()).value();
    EXPECT_EQ(cc.kind, TpduKind::CC);
    // The confirm swaps the references: the client's source 0x4444 comes back as the destination,
    // next to the server's own 0x0001. Of the four parameters sent three return, with 0xC2 last.
    EXPECT_EQ(cc.dst_ref, 0x4444);
    EXPECT_EQ(cc.src_ref, 0x0001);
    ASSERT_EQ(cc.params.size(), 3u);
    EXPECT_EQ(cc.params[2].code, 0xC2);
    EXPECT_EQ(tpdu_kind_name(cotp_parse(tpkt_parse(data_frame).value()).value()), "Data");
    // The short frame is not counted as a request, so only the connection request and the setup
    // show up.
    EXPECT_EQ(log->requests.load(), 2u);
    auto rows = log->rows();
    ASSERT_EQ(rows.size(), 2u);
    // Rows run from newest to oldest, which puts the connection request, the first frame, at index
    // 1. Its 26 bytes are 4 of TPKT, 7 fixed bytes of COTP and 3 + 4 + 4 + 4 of parameters; the
    // confirm lacks one 4-byte parameter and is 22.
    EXPECT_EQ(rows[1].cells, (std::vector<std::string>{"ReqLen", "26", "RespLen", "22"}));

    // Replies off: traced, not answered. The quiet link is answered and not traced.
    log->enabled = false;
    auto [comm2, script2] = testing::scripted_comm();
    script2->push(frame_of(cr));
    script2->push_eof();
    run_task([&, c = std::move(comm2)]() mutable { return server->serve(std::move(c), false); });
    EXPECT_TRUE(script2->writes.empty());
    EXPECT_EQ(log->rows()[0].cells.back(), "true");
    auto [comm3, script3] = testing::scripted_comm();
    script3->push(frame_of(cr));
    script3->push_eof();
    // Replies are still switched off in the log here, so an answer on this link shows that the
    // quiet flag bypasses that switch as well as the trace.
    run_task([&, c = std::move(comm3)]() mutable { return server->serve(std::move(c), true); });
    EXPECT_EQ(script3->writes.size(), 1u);
    // Two requests from the first stream and one from the unanswered link; the quiet one adds
    // nothing.
    EXPECT_EQ(log->requests.load(), 3u);
}

// Client and simulator are both built from this table, so names, types and addresses match at both
// ends. The arguments after the bit length are area, address, DB number and bit: speed is at byte
// 2 of DB1 and flag is bit 4 of memory byte 10. Timers and counters are addressed by element.
IoConfig plc_config() {
    IoConfig config;
    config.variables = {var("speed", "Int16 BigEndian", 16, "DataBlock", "2", "1"),
                        var("flag", "Bool", 1, "Memory", "10", "", "4"),
                        var("t5", "UInt16 BigEndian", 16, "Timer", "5"),
                        var("c2", "UInt16 BigEndian", 16, "Counter", "2"),
                        var("text", "UTF-8", 64, "DataBlock", "100", "1")};
    config.settings["cpuType"] = "S7300";
    config.settings["slot"] = 2;
    config.settings["timeoutMs"] = 5000;
    return config;
}

TEST(S7Sim, OurClientOverTcpLoopback) {
    IoConfig config = plc_config();
    config.comm_type = CommType::TcpServer;
    auto server = siemens_system().create_server(config, request_log_new()).value();
    // The values are set on the device side first, so the first poll can show them only if they
    // crossed the link. flag is left alone and must read as false.
    ASSERT_TRUE(server->write_value(write_request("speed", -300)));
    ASSERT_TRUE(server->write_value(write_request("t5", 4660)));

    run_task([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The client
        // asks the listener for the number below.
        auto listener = co_await CommTcpServerConnector::bind(0, CommLog::make());
        CO_ASSERT_TRUE(listener.has_value());
        testing::Tasks tasks;
        // The accept lambda holds a plain pointer to the listener, which must therefore outlive
        // the tasks. Since tasks is declared after the listener, it is also destroyed first when
        // an assertion leaves the coroutine early.
        testing::serve_each_client(tasks, ex, [l = listener->get()]() { return l->accept(); }, server);

        nlohmann::json settings = nlohmann::json::object();
        settings["hostname"] = "127.0.0.1";
        settings["port"] = (*listener)->port();
        auto connector = tcp_client_factory().create_connector(settings, CommLog::make());
        CO_ASSERT_TRUE(connector.has_value());
        auto link = co_await (*connector)->connect();
        CO_ASSERT_TRUE(link.has_value());
        IoConfig client = plc_config();
        client.comm_type = CommType::TcpClient;
        auto opened = co_await siemens_system().open_session(std::move(*link), client);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;

        auto values = co_await session.poll();
        EXPECT_EQ(shown(values, "speed"), "-300");
        EXPECT_EQ(shown(values, "t5"), "4660");
        EXPECT_EQ(shown(values, "flag"), "false");

        std::vector<WriteRequest> writes{write_request("flag", true), write_request("c2", 99),
                                         write_request("text", "PLC-1")};
        auto written = co_await session.write_values(writes);
        EXPECT_TRUE(written.has_value());
        // Read from the server and not through the session, so a write that merely updated the
        // client's own view would not pass.
        const auto device = server->read_values();
        EXPECT_EQ(shown(device, "flag"), "true");
        EXPECT_EQ(shown(device, "c2"), "99");
        // The text variable is 64 bits, 8 bytes, for five characters. Comparing the opening quote
        // and those five, 6 in all, leaves out how the unused tail is shown.
        EXPECT_EQ(shown(device, "text").substr(0, 6), "\"PLC-1");

        // The memory view and a raw memory write: area 0 is DB1.
        const auto areas = session.memory();
        CO_ASSERT_TRUE(!areas.empty());
        EXPECT_EQ(areas[0].key, "DB1");
        // Big-endian 0x002A is 42. Written at offset 2 of DB1 it lands exactly on speed, replacing
        // the -300 set at the start.
        std::vector<std::uint8_t> raw{0x00, 0x2A};
        auto mem = co_await session.write_memory(0, 2, raw);
        EXPECT_TRUE(mem.has_value());
        EXPECT_EQ(shown(server->read_values(), "speed"), "42");
        EXPECT_TRUE(session.is_connected());

        (*listener)->close();
        co_await tasks.stop();
    });
}

// --- H1 on an in-memory datagram pair -----------------------------------------------------------

struct Mailbox {
    std::mutex mutex;
    std::deque<std::pair<MacAddress, Bytes>> queue;
    Notify more;
};

// A datagram endpoint that takes from one mailbox and puts into another; two of them with the
// mailboxes crossed form a link. The send counter is shared with the creator, who can still read
// it after the endpoint itself has been moved into a session.
class MemoryDatagram final : public Datagram {
public:
    MemoryDatagram(MacAddress self, std::shared_ptr<Mailbox> in, std::shared_ptr<Mailbox> out, std::shared_ptr<std::atomic<int>> sent)
        : self_(self), in_(std::move(in)), out_(std::move(out)), sent_(std::move(sent)) {}

    // Returns the oldest datagram, or an empty optional on timeout or after close, but no error.
    // The queue is looked at before the deadline, so a waiting datagram is delivered even with a
    // timeout of zero. One longer than the buffer is cut to fit and its rest is gone, as it has
    // left the queue.
    Task<CommResult<std::optional<Received>>> recv_from(std::span<std::uint8_t> buf, Duration timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                // The inner block releases the lock before the wait below. Held across the
                // suspension, it would block the sender whose datagram this call is waiting for.
                std::lock_guard lock(in_->mutex);
                if (!in_->queue.empty()) {
                    auto [from, bytes] = std::move(in_->queue.front());
                    in_->queue.pop_front();
                    const std::size_t n = std::min(bytes.size(), buf.size());
                    std::copy_n(bytes.begin(), n, buf.begin());
                    Received r;
                    r.count = n;
                    r.from = from;
                    co_return std::optional<Received>(r);
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || closed_) co_return std::optional<Received>{};
            // The outcome of the wait is ignored, because the loop checks queue and deadline
            // again. The wait covers just the time left: woken after 2 s of 5 s with nothing in
            // the queue, it goes on for 3 s and not another 5.
            co_await run_with_timeout(in_->more.wait(), std::chrono::duration_cast<Duration>(deadline - now));
        }
    }
    // The destination is ignored, since the outgoing mailbox already fixes who receives. Sending
    // succeeds even if nobody ever reads the mailbox, so a missing peer shows up as silence and
    // not as a send error.
    Task<CommResult<void>> send_to(std::span<const std::uint8_t> bytes, const Endpoint&) override {
        {
            std::lock_guard lock(out_->mutex);
            out_->queue.emplace_back(self_, Bytes(bytes.begin(), bytes.end()));
        }
        sent_->fetch_add(1);
        // Signalled after the lock is released, so that the woken receiver does not run straight
        // into it.
        out_->more.notify_one();
        co_return CommResult<void>{};
    }
    Endpoint local_endpoint() const override { return self_; }
    bool is_connected() const override { return !closed_; }
    void close() override { closed_ = true; }

private:
    MacAddress self_;
    std::shared_ptr<Mailbox> in_;
    std::shared_ptr<Mailbox> out_;
    std::shared_ptr<std::atomic<int>> sent_;
    std::atomic<bool> closed_{false};
};

constexpr MacAddress kPlcMac{0x00, 0x1B, 0x1B, 0x01, 0x02, 0x03};
constexpr MacAddress kPcMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Holds the two mailboxes and hands out endpoints with them crossed: what the client sends to
// to_plc is what the PLC side receives. The mailboxes exist from the start, so datagrams sent
// before the other side runs wait for it. client_sent leaves out the PLC's sends, which go to a
// counter nobody keeps.
struct DatagramPair {
    std::shared_ptr<std::atomic<int>> client_sent = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Mailbox> to_plc = std::make_shared<Mailbox>();
    std::shared_ptr<Mailbox> to_pc = std::make_shared<Mailbox>();
    DatagramPtr client() { return std::make_unique<MemoryDatagram>(kPcMac, to_pc, to_plc, client_sent); }
    DatagramPtr plc() { return std::make_unique<MemoryDatagram>(kPlcMac, to_plc, to_pc, std::make_shared<std::atomic<int>>(0)); }
};

IoConfig h1_config() {
    IoConfig config = plc_config();
    config.comm_type = CommType::RawEther;
    // The same address as kPlcMac, written as text.
    config.connection["mac"] = "00-1B-1B-01-02-03";
    config.settings["destTsap"] = "0302";
    return config;
}

TEST(SiemensH1Session, PollsAndWritesOurSimulator) {
    auto log = request_log_new();
    auto server = siemens_system().create_server(h1_config(), log).value();
    ASSERT_TRUE(server->write_value(write_request("speed", 1234)));
    DatagramPair pair;
    run_task([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The lambda below is not mutable, so its captures are const. Going through an outer
        // shared_ptr still lets it move the datagram out into the server, which can happen once.
        auto plc_side = std::make_shared<DatagramPtr>(pair.plc());
        auto serving = TaskHandle::spawn(ex, [server, plc_side]() -> Task<void> {
            co_await server->serve_datagram(std::move(*plc_side));
        });
        auto opened = co_await siemens_system().open_datagram_session(pair.client(), h1_config());
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;
        auto values = co_await session.poll();
        EXPECT_EQ(shown(values, "speed"), "1234");
        std::vector<WriteRequest> writes{write_request("t5", 77), write_request("flag", true)};
        auto written = co_await session.write_values(writes);
        EXPECT_TRUE(written.has_value());
        EXPECT_EQ(shown(server->read_values(), "t5"), "77");
        EXPECT_TRUE(session.is_connected());
        // The responder is cancelled and joined before the coroutine ends, so nothing writes to
        // the log any more when it is read below.
        serving.cancel();
        co_await serving.join();
    });
    auto rows = log->rows();
    ASSERT_FALSE(rows.empty());
    // The last row is the oldest one. Its source is kPcMac, which the server learned from the
    // sender stored with the datagram.
    EXPECT_EQ(rows.back().cells[0], "Src");
    EXPECT_EQ(rows.back().cells[1], "02:00:00:00:00:01");
}

TEST(SiemensH1Session, NoPeerMeansOneRequestPerAttempt) {
    DatagramPair pair;
    IoConfig config = h1_config();
    // With no retries and 50 ms to wait, a single connection request goes out before the attempt
    // fails. The pair outlives the failed session, so the counter can still be read.
    config.settings["retries"] = 0;
    config.settings["timeoutMs"] = 50;
    auto opened = run_task([&]() { return siemens_system().open_datagram_session(pair.client(), config); });
    ASSERT_FALSE(opened);
    EXPECT_EQ(to_string(opened.error()), "protocol error: TP4 connection request timed out");
    EXPECT_EQ(pair.client_sent->load(), 1);

    // Five bytes instead of six: the address is refused and the error repeats the text as it was
    // entered.
    config.connection["mac"] = "00:1b:1b:01:02";
    auto bad = run_task([&]() { return siemens_system().open_datagram_session(pair.client(), config); });
    EXPECT_EQ(to_string(bad.error()), "invalid MAC address: '00:1b:1b:01:02'");
}

TEST(S7Sim, H1ResponderAcknowledgesFromTheSecondRequestOn) {
    auto server = siemens_system().create_server(h1_config(), request_log_new()).value();
    DatagramPair pair;
    run_task([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto plc_side = std::make_shared<DatagramPtr>(pair.plc());
        auto serving = TaskHandle::spawn(ex, [server, plc_side]() -> Task<void> {
            co_await server->serve_datagram(std::move(*plc_side));
        });
        auto pc = pair.client();
        std::vector<std::uint8_t> buf(9216);
        const Endpoint plc(kPlcMac);
        // The next TPDU from the responder.
        auto next = [&]() -> Task<std::optional<Tp4Tpdu>> {
            auto got = co_await pc->recv_from(buf, 5s);
            if (!got || !*got) co_return std::nullopt;
            auto tpdu = h1_parse_frame(std::span<const std::uint8_t>(buf).first((*got)->count));
            if (!tpdu) co_return std::nullopt;
            co_return tp4_parse(*tpdu);
        };
        const Bytes src{0x01, 0x00};
        const Bytes dst{0x03, 0x02};
        auto cr = h1_encode_frame(tp4_connection_request(0x0100, src, dst));
        co_await pc->send_to(cr, plc);
        auto cc = co_await next();
        CO_ASSERT_TRUE(cc.has_value());
        EXPECT_EQ(cc->kind, Tp4Tpdu::Kind::CC);
        EXPECT_EQ(cc->params.size(), 5u);

        // A request in two DTs: the first is acknowledged, the whole answered by DTs alone.
        const Bytes setup = s7_encode_header(s7_setup_request(1, 3, 3, 960));
        // Sequence number 0 without the end mark. The AK names the next number expected, hence 1
        // and not 0.
        auto first = h1_encode_frame(tp4_encode_dt(0x0100, 0, false, std::span<const std::uint8_t>(setup).first(5)));
        co_await pc->send_to(first, plc);
        auto ak = co_await next();
        CO_ASSERT_TRUE(ak.has_value());
        EXPECT_EQ(ak->kind, Tp4Tpdu::Kind::AK);
        EXPECT_EQ(ak->number, 1u);
        auto second = h1_encode_frame(tp4_encode_dt(0x0100, 1, true, std::span<const std::uint8_t>(setup).subspan(5)));
        co_await pc->send_to(second, plc);
        // The first TPDU after the closing part is already the reply: this first request gets no
        // separate AK for its last DT.
        auto reply = co_await next();
        CO_ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->kind, Tp4Tpdu::Kind::DT);
        EXPECT_TRUE(reply->eot);

        // A DT out of sequence: acknowledged with the unchanged number, its data dropped.
        const Bytes read = s7_encode_header(s7_read_job(2, 0x84, 1, 0, 4));
        // The responder has taken 0 and 1 and expects 2. Number 7 must leave that unchanged, so
        // the AK repeats 2 and the read it carried is not executed.
        auto stray = h1_encode_frame(tp4_encode_dt(0x0100, 7, true, read));
        co_await pc->send_to(stray, plc);
        auto stray_ak = co_await next();
        CO_ASSERT_TRUE(stray_ak.has_value());
        EXPECT_EQ(stray_ak->kind, Tp4Tpdu::Kind::AK);
        EXPECT_EQ(stray_ak->number, 2u);

        // The next request: an AK first, then the reply.
        auto in_order = h1_encode_frame(tp4_encode_dt(0x0100, 2, true, read));
        co_await pc->send_to(in_order, plc);
        auto ak2 = co_await next();
        CO_ASSERT_TRUE(ak2.has_value());
        EXPECT_EQ(ak2->kind, Tp4Tpdu::Kind::AK);
        auto reply2 = co_await next();
        CO_ASSERT_TRUE(reply2.has_value());
        EXPECT_EQ(reply2->kind, Tp4Tpdu::Kind::DT);
        // The responder numbers its own DTs separately from the client's: the setup reply was 0,
        // this one is 1.
        EXPECT_EQ(reply2->number, 1u);
        serving.cancel();
        co_await serving.join();
    });
}


// A scripted H1 PLC: CC to the CR, then for each request DT the TPDUs `answer` gives.
TEST(SiemensH1Session, JoinsReplyPartsAcknowledgesEachAndHearsDisconnects) {
    DatagramPair pair;
    auto plc = std::shared_ptr<Datagram>(pair.plc());
    auto seen_aks = std::make_shared<std::vector<std::uint32_t>>();
    run_task([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::function<Task<void>()> script = [plc, seen_aks]() -> Task<void> {
            std::vector<std::uint8_t> buf(9216);
            const Endpoint pc(kPcMac);
            // The PLC's own sequence number. It advances with the regular DTs and not with the
            // stray one, so the client sees 0, 1, 2 without a gap.
            std::uint32_t sent = 0;
            int requests = 0;
            for (;;) {
                auto got = co_await plc->recv_from(buf, 5s);
                if (!got || !*got) co_return;
                auto tpdu = tp4_parse(*h1_parse_frame(std::span<const std::uint8_t>(buf).first((*got)->count)));
                if (!tpdu) continue;
                std::vector<Bytes> out;
                if (tpdu->kind == Tp4Tpdu::Kind::CR) out.push_back(tp4_connection_confirm(*tpdu, 0x0100));
                if (tpdu->kind == Tp4Tpdu::Kind::AK) seen_aks->push_back(tpdu->number);
                if (tpdu->kind == Tp4Tpdu::Kind::DT) {
                    const S7Pdu request = s7_parse_pdu(tpdu->data).value();
                    ++requests;
                    S7Pdu reply;
                    reply.type = Rosctr::AckData;
                    reply.pdu_ref = request.pdu_ref;
                    // The requests are told apart by their order: the first is the setup, answered
                    // with its own parameters and thus accepted as proposed, the second a read,
                    // the third is met with a disconnect.
                    if (requests == 1) {
                        reply.params = request.params;
                    } else {
                        reply.params = {0x04, 0x01};
                        // 0x0010 is 16 bits of data, and 0x1234 is the 4660 expected by the first
                        // poll.
                        reply.data = {0xFF, 0x04, 0x00, 0x10, 0x12, 0x34};
                    }
                    const Bytes bytes = s7_encode_header(reply);
                    const auto whole = std::span<const std::uint8_t>(bytes);
                    if (requests == 2) {
                        // A stray DT first, then the reply in two parts.
                        out.push_back(tp4_encode_dt(0x0100, 99, true, whole));
                        // Six bytes end inside the S7 header, so the client cannot parse anything
                        // until both parts are joined.
                        out.push_back(tp4_encode_dt(0x0100, sent++, false, whole.first(6)));
                        out.push_back(tp4_encode_dt(0x0100, sent++, true, whole.subspan(6)));
                    } else if (requests == 3) {
                        out.push_back(Bytes{0x06, 0x80, 0x01, 0x00, 0x01, 0x00, 0x00});  // DR
                    } else {
                        out.push_back(tp4_encode_dt(0x0100, sent++, true, whole));
                    }
                }
                for (const auto& t : out) co_await plc->send_to(h1_encode_frame(t), pc);
            }
        };
        auto serving = TaskHandle::spawn(ex, std::move(script));
        IoConfig config = h1_config();
        // With a single variable a poll takes one request, which keeps the polls in step with the
        // script's count: the first is request 2, the second request 3.
        config.variables = {var("w", "UInt16 BigEndian", 16, "DataBlock", "0", "1")};
        auto opened = co_await siemens_system().open_datagram_session(pair.client(), config);
        CO_ASSERT_TRUE(opened.has_value());
        auto values = co_await (*opened)->poll();
        EXPECT_EQ(shown(values, "w"), "4660");
        auto closed = co_await (*opened)->poll();
        // The disconnect does not make the poll itself fail; its reason appears in place of the
        // variable's value.
        EXPECT_EQ(shown(closed, "w"), "connection closed by peer");
        EXPECT_FALSE((*opened)->is_connected());
        serving.cancel();
        co_await serving.join();
    });
    // The setup reply, then the stray DT (unchanged number 1) and the two parts (2 and 3).
    EXPECT_EQ(*seen_aks, (std::vector<std::uint32_t>{1, 1, 2, 3}));
}

TEST(S7Sim, H1ResponderCapsItsPeersAndReassembly) {
    auto server = siemens_system().create_server(h1_config(), request_log_new()).value();
    DatagramPair pair;
    run_task([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto plc_side = std::make_shared<DatagramPtr>(pair.plc());
        auto serving = TaskHandle::spawn(ex, [server, plc_side]() -> Task<void> {
            co_await server->serve_datagram(std::move(*plc_side));
        });
        const Endpoint plc(kPlcMac);
        const Bytes tsap{0x01, 0x00};
        const auto cr = h1_encode_frame(tp4_connection_request(0x0100, tsap, tsap));
        // 65 stations each send a CR: the first 64 are answered, the 65th is not.
        for (int i = 0; i < 65; ++i) {
            MacAddress mac = kPcMac;
            // Gives the stations distinct addresses from 0x10 to 0x50, none of them equal to
            // kPcMac, which ends in 0x01. The responder tells its peers apart by this address.
            mac[5] = static_cast<std::uint8_t>(0x10 + i);
            MemoryDatagram station(mac, pair.to_pc, pair.to_plc, pair.client_sent);
            co_await station.send_to(cr, plc);
        }
        // The responder has one outgoing mailbox, so a single endpoint collects the answers meant
        // for all the stations. 500 ms of silence ends the count.
        auto pc = pair.client();
        std::vector<std::uint8_t> buf(9216);
        int confirms = 0;
        for (;;) {
            auto got = co_await pc->recv_from(buf, 500ms);
            if (!got || !*got) break;
            ++confirms;
        }
        EXPECT_EQ(confirms, 64);

        // A request that grows past 64 KiB without an end cuts the station off: what follows
        // is not answered.
        MacAddress first = kPcMac;
        first[5] = 0x10;
        MemoryDatagram station(first, pair.to_pc, pair.to_plc, pair.client_sent);
        const Bytes chunk(1400, 0x00);
        // 46 chunks are 64400 bytes, 47 are 65800 and pass the limit of 65536. The 48th is there
        // to show that the station stays cut off. As no chunk has the end mark, acknowledgements
        // are the only answers to expect.
        for (std::uint32_t n = 0; n < 48; ++n) {
            auto dt = h1_encode_frame(tp4_encode_dt(0x0100, n, false, chunk));
            co_await station.send_to(dt, plc);
        }
        int acks = 0;
        for (;;) {
            auto got = co_await pc->recv_from(buf, 500ms);
            if (!got || !*got) break;
            ++acks;
        }
        EXPECT_EQ(acks, 46);  // 46 × 1400 bytes fit in 64 KiB, the 47th does not
        serving.cancel();
        co_await serving.join();
    });
}

}  // namespace
}  // namespace wb::io::siemens
