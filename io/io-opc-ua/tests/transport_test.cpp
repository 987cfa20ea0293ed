// The secure channel against a small scripted server: what the client writes is parsed and
// answered from a table of replies.

#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/transport.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include "ua_fake_server.hpp"

#include <gtest/gtest.h>

using namespace wb;
using namespace wb::io::opcua;
using wb::testing::run_task;
using namespace wb::io::opcua::fake;

namespace {

// Sends one request with type id 631 and runs the coroutine to its end before returning. The body
// is only a view, so a temporary such as Bytes(70000, 7) may be passed: it lives until the call is
// over. The result is the joined service bytes of the answer, or the first error met.
UaResult<Bytes> request(SecureChannel& ch, std::span<const std::uint8_t> body = {}) {
    return run_task([&]() -> Task<UaResult<Bytes>> { co_return co_await opcua_send_request(ch, 631, body); });
}

// Takes a result of whatever value type, so hello and request outcomes share it. Success becomes a
// fixed text, which lets a table hold accepted and refused cases in one column.
std::string error_text(const auto& r) { return r ? std::string("(success)") : opcua_error_text(r.error()); }

}  // namespace

// The limits come from the ACK, with a floor: 4096 announced in both directions is raised to 8192,
// while 1048576 and 65536 are taken as they stand. The first ack argument ends up as the send
// limit, the second as the receive limit.
TEST(OpcUaChannel, HelloBytesAndAckLimits) {
    struct Row {
        Bytes reply;
        std::uint32_t send_limit, receive_limit;
    };
    const Row rows[] = {
        {ack(4096, 4096), 8192, 8192},
        {ack(1048576, 65536), 1048576, 65536},
    };
    for (const auto& row : rows) {
        // The link is moved into the channel, while the script handle stays with the test to feed
        // replies and to inspect the writes.
        auto [comm, script] = wb::testing::scripted_comm();
        script->push(row.reply);
        CommPtr link = std::move(comm);
        auto ch = run_task([&]() -> Task<UaResult<SecureChannel>> {
            co_return co_await opcua_send_hello(std::string(kUrl), std::move(link));
        });
        ASSERT_TRUE(ch.has_value());
        EXPECT_EQ(ch->send_limit, row.send_limit);
        EXPECT_EQ(ch->receive_limit, row.receive_limit);
        ASSERT_EQ(script->writes.size(), 1u);
        const auto& hel = script->writes[0];
        // 4 bytes of type and chunk flag, 4 of size, five 32-bit fields (20) and a 4-byte string
        // length make 32, which leaves 24 for the characters of kUrl.
        ASSERT_EQ(hel.size(), 56u);
        EXPECT_EQ(std::string(hel.begin(), hel.begin() + 4), "HELF");
        UaReader r{std::span(hel).subspan(4)};
        // The size field counts the whole message, its own 8-byte header included.
        EXPECT_EQ(*r.read_u32(), 56u);
        // In the order of the Hello message: protocol version, receive and send buffer sizes,
        // largest message, largest chunk count. The last two are the limits that
        // JoinsChunksAndAppliesLimits sees enforced on answers.
        EXPECT_EQ(*r.read_u32(), 0u);
        EXPECT_EQ(*r.read_u32(), 65535u);
        EXPECT_EQ(*r.read_u32(), 65535u);
        EXPECT_EQ(*r.read_u32(), 16777216u);
        EXPECT_EQ(*r.read_u32(), 5000u);
        EXPECT_EQ(*r.read_string(), std::string(kUrl));
    }
}

// Each way an answer to the Hello can be unusable has its own text, so a change in where the
// client detects a problem shows up here.
TEST(OpcUaChannel, HelloRefusals) {
    struct Row {
        std::vector<Bytes> replies;
        const char* text;
    };
    // An ERR whose one-byte body is too short for a code falls back to 0x80000000 with an empty
    // reason, and a null reason string also reads as empty. The frame that announces 28 bytes
    // promises 20 after the header but delivers 1, so it fails in the body read. The ACK with 4
    // body bytes yields its first field and runs dry at the second.
    const Row rows[] = {
        {{err(0x80820000, "x")}, "protocol error: server ERR 0x80820000 (BadTcpInternalError): x"},
        {{err(0x80820000, std::nullopt)}, "protocol error: server ERR 0x80820000 (BadTcpInternalError): "},
        {{message("ERR", 'F', Bytes{1})}, "protocol error: server ERR 0x80000000 (Bad): "},
        {{message("OPN", 'F', Bytes{})}, "protocol error: expected ACK, got OPN"},
        {{Bytes{'A', 'C', 'K', 'F', 7, 0, 0, 0}}, "protocol error: frame size 7 < header"},
        {{Bytes{'A', 'C', 'K', 'F'}}, "protocol error: connection closed during header read"},
        {{Bytes{'A', 'C', 'K', 'F', 28, 0, 0, 0, 1}}, "protocol error: connection closed during body read"},
        {{message("ACK", 'F', Bytes{0, 0, 0, 0})}, "decode error: unexpected end of buffer (need 4, have 0)"},
    };
    for (const auto& row : rows) {
        auto [comm, script] = wb::testing::scripted_comm();
        for (const auto& r : row.replies) script->push(r);
        // The end of the stream turns a short reply into a "connection closed" error; the rows
        // with half a header or half a body depend on it.
        script->push_eof();
        CommPtr link = std::move(comm);
        auto ch = run_task([&]() -> Task<UaResult<SecureChannel>> {
            co_return co_await opcua_send_hello(std::string(kUrl), std::move(link));
        });
        EXPECT_EQ(error_text(ch), row.text);
    }
}

// Sequence numbers and request ids are counted per channel, not per message type: OPN takes 1, MSG
// 2 and CLO 3. The Hello at index 0 takes no number.
TEST(OpcUaChannel, NumberingAcrossOpnMsgAndClo) {
    auto rig = open_rig([](FakeServer& s) {
        s.on_msg = [](FakeServer& srv, const Written& req) {
            return std::vector<Bytes>{srv.chunk('F', req.request_id, response_header(634, 10))};
        };
    });
    ASSERT_TRUE(rig->channel);
    auto& ch = *rig->channel;
    // Both ids were assigned by the scripted server in its OPN reply; the MSG below has to carry
    // them back.
    EXPECT_EQ(ch.channel_id, 7u);
    EXPECT_EQ(ch.token_id, 9u);
    auto body = request(ch);
    ASSERT_TRUE(body.has_value()) << error_text(body);
    // The caller gets the service bytes exactly as the server encoded them, response header
    // included, with the chunk framing removed.
    EXPECT_EQ(*body, response_header(634, 10));

    run_task([&]() -> Task<void> { co_await opcua_close_channel(ch); });
    const auto& w = rig->server.written;
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[1].type, "OPN");
    EXPECT_EQ(w[1].sequence, 1u);
    EXPECT_EQ(w[1].request_id, 1u);
    EXPECT_EQ(w[1].request_handle, 1u);
    // 0 asks for a new token; a renewal sends 1, as the token lifetime test checks.
    EXPECT_EQ(w[1].request_type, 0u);
    EXPECT_EQ(w[2].type, "MSG");
    EXPECT_EQ(w[2].chunk_type, 'F');
    EXPECT_EQ(w[2].sequence, 2u);
    EXPECT_EQ(w[2].request_id, 2u);
    EXPECT_EQ(w[2].channel_id, 7u);
    EXPECT_EQ(w[2].token_id, 9u);
    EXPECT_EQ(w[2].service[0], 0x01);  // four-byte NodeId 631 in front of the body
    EXPECT_EQ(w[3].type, "CLO");
    EXPECT_EQ(w[3].sequence, 3u);
    EXPECT_EQ(w[3].request_id, 3u);
    // Closing the channel also drops the link, once the CLO has been written.
    EXPECT_FALSE(rig->server.script->connected);
}

TEST(OpcUaChannel, JoinsChunksAndAppliesLimits) {
    // `chunks` intermediate chunks of `size` service bytes each, then a final one.
    auto answer = [](std::size_t chunks, std::size_t size, char last = 'F') {
        // Captured by copy because the handler is stored in the server and runs after answer() has
        // returned, when its parameters are gone.
        return [=](FakeServer& srv, const Written& req) {
            std::vector<Bytes> out;
            const Bytes slice(size, 0xAB);
            // srv.chunk moves the server's sequence number on with each call, so the chunks have
            // to be built in the order in which they are sent.
            for (std::size_t i = 0; i < chunks; ++i) out.push_back(srv.chunk('C', req.request_id, slice));
            out.push_back(srv.chunk(last, req.request_id, Bytes{1, 2}));
            return out;
        };
    };
    {
        auto rig = open_rig([&](FakeServer& s) { s.on_msg = answer(1, 3); });
        auto body = request(*rig->channel);
        ASSERT_TRUE(body.has_value()) << error_text(body);
        EXPECT_EQ(*body, (Bytes{0xAB, 0xAB, 0xAB, 1, 2}));
    }
    struct Row {
        std::size_t chunks, size;
        char last;
        const char* text;
    };
    // The final chunk counts too: 4999 + 1 = 5000 is accepted and 5000 + 1 is refused. Sixteen
    // chunks of 1 MiB fill the 16777216 bytes exactly, so the seventeenth goes past the limit.
    // 0x58 is the character 'X'.
    const Row rows[] = {
        {4999, 1, 'F', "(success)"},
        {5000, 1, 'F', "protocol error: too many response chunks"},
        {17, 1024 * 1024, 'F', "protocol error: response larger than 16777216 bytes"},
        {0, 0, 'X', "protocol error: unknown chunk type 0x58"},
    };
    for (const auto& row : rows) {
        auto rig = open_rig([&](FakeServer& s) { s.on_msg = answer(row.chunks, row.size, row.last); });
        EXPECT_EQ(error_text(request(*rig->channel)), row.text) << row.chunks;
    }
}

// Each of the first four rows changes one field of an otherwise fitting chunk, so the text proves
// which check refused it. The others send a frame that is too short or of another type.
TEST(OpcUaChannel, RefusesChunksThatDoNotBelong) {
    struct Row {
        std::function<Bytes(FakeServer&, const Written&)> reply;
        const char* text;
    };
    // The request under test is the second on its channel, after the OPN, hence RequestId 2. The
    // server's last sequence number was 101, so 102 is due and sequence + 2 gives 103. The 15 zero
    // bytes hold three 32-bit ids and 3 bytes of the fourth: the decode error comes first,
    // although a channel id of 0 would not match either.
    const Row rows[] = {
        {[](FakeServer& s, const Written& r) { return s.chunk('F', r.request_id, Bytes{}, std::nullopt, std::nullopt, 8); },
         "protocol error: chunk carries SecureChannelId 8 (expected 7)"},
        {[](FakeServer& s, const Written& r) { return s.chunk('F', r.request_id, Bytes{}, std::nullopt, 10); },
         "protocol error: chunk carries TokenId 10 (expected 9)"},
        {[](FakeServer& s, const Written& r) { return s.chunk('F', r.request_id + 1, Bytes{}); },
         "protocol error: chunk carries RequestId 3 (expected 2)"},
        {[](FakeServer& s, const Written& r) { return s.chunk('F', r.request_id, Bytes{}, s.sequence + 2); },
         "protocol error: chunk carries SequenceNumber 103 (expected 102)"},
        {[](FakeServer&, const Written&) { return message("MSG", 'F', Bytes(15, 0)); },
         "decode error: unexpected end of buffer (need 4, have 3)"},
        {[](FakeServer&, const Written&) { return message("OPN", 'F', Bytes{}); },
         "protocol error: expected MSG chunk, got OPN"},
        {[](FakeServer&, const Written&) { return err(0x80820000, "x"); },
         "protocol error: server ERR 0x80820000 (BadTcpInternalError): x"},
    };
    for (const auto& row : rows) {
        auto rig = open_rig([&](FakeServer& s) {
            s.on_msg = [&](FakeServer& srv, const Written& req) { return std::vector<Bytes>{row.reply(srv, req)}; };
        });
        EXPECT_EQ(error_text(request(*rig->channel)), row.text);
    }
    // A chunk that fails the check closes the link.
    auto rig = open_rig([&](FakeServer& s) {
        s.on_msg = [](FakeServer& srv, const Written& r) {
            return std::vector<Bytes>{srv.chunk('F', r.request_id, Bytes{}, srv.sequence + 2)};
        };
    });
    (void)request(*rig->channel);
    EXPECT_FALSE(rig->server.script->connected);
}

TEST(OpcUaChannel, AbortChunkAndSequenceWrap) {
    auto rig = open_rig([](FakeServer& s) {
        s.on_msg = [](FakeServer& srv, const Written& r) {
            // An abort carries a status code and a reason. The code becomes a service fault, the
            // byte of the earlier 'C' chunk is discarded, and the reason "gone" does not appear in
            // the error text.
            ByteWriter w;
            write_u32(w, 0x80340000);
            write_string(w, std::string_view("gone"));
            return std::vector<Bytes>{srv.chunk('C', r.request_id, Bytes{1}), srv.chunk('A', r.request_id, w.data())};
        };
    });
    EXPECT_EQ(error_text(request(*rig->channel)), "service fault: BadNodeIdUnknown (0x80340000)");

    // The server's counter wraps after 4294966271 (its OPN reply) to a number below 1024.
    auto wrap = open_rig([](FakeServer& s) {
        // Set before the channel opens, so that the OPN reply already uses the next number,
        // 4294966271.
        s.sequence = 4294966270u;
        s.on_msg = [](FakeServer& srv, const Written& r) {
            // After the wrap the strict rule applies again: 5 is accepted as a new start below
            // 1024, and 6 because it follows 5.
            return std::vector<Bytes>{srv.chunk('C', r.request_id, Bytes{1}, 5), srv.chunk('F', r.request_id, Bytes{2}, 6)};
        };
    });
    auto body = request(*wrap->channel);
    EXPECT_EQ(error_text(body), "(success)");
}

TEST(OpcUaChannel, FrameBodyLimit) {
    // With the receive limit at 8192 a chunk body of 16 MiB is read; one byte more is refused,
    // also when the server announced a send buffer far larger than that (the body is allocated
    // before it arrives, so the announced size must not decide it).
    for (std::uint32_t body : {16777216u, 16777217u}) {
        auto rig = open_rig([&](FakeServer& s) {
            s.ack_reply = ack(8192, 8192);
            s.on_msg = [=](FakeServer& srv, const Written& r) {
                // The frame body includes 16 bytes of channel id, token id, sequence number and
                // request id, so the service part is that much shorter than the size under test.
                return std::vector<Bytes>{srv.chunk('F', r.request_id, Bytes(body - 16, 0))};
            };
        });
        // The negotiated limit is far below the frames that follow, which shows that it does not
        // bound what the client reads.
        ASSERT_EQ(rig->channel->receive_limit, 8192u);
        auto result = request(*rig->channel);
        if (body == 16777216u) {
            EXPECT_TRUE(result.has_value()) << error_text(result);
        } else {
            EXPECT_EQ(error_text(result), "protocol error: frame body 16777217 too large");
        }
    }
    auto huge = open_rig([](FakeServer& s) {
        s.ack_reply = ack(8192, 0x74746800u);
        s.on_msg = [](FakeServer& srv, const Written& r) {
            return std::vector<Bytes>{srv.chunk('F', r.request_id, Bytes(16777217u - 16, 0))};
        };
    });
    EXPECT_EQ(huge->channel->receive_limit, 0x74746800u);
    EXPECT_EQ(error_text(request(*huge->channel)), "protocol error: frame body 16777217 too large");
}

// A request is cut to the server's chunk size, and its total is checked against the server's
// message limit before anything is written.
TEST(OpcUaChannel, SplitsLargeRequestsAndRefusesWhatTheServerCannotTake) {
    auto rig = open_rig([](FakeServer& s) {
        // The third argument is the message limit of 20000 bytes. The fourth, 0, sets no limit on
        // chunks, as the three sent below show.
        s.ack_reply = ack(8192, 8192, 20000, 0);
        s.on_msg = [](FakeServer& srv, const Written& r) {
            return std::vector<Bytes>{srv.chunk('F', r.request_id, Bytes{})};
        };
    });
    auto& ch = *rig->channel;
    // A 4-byte type NodeId and 2 * (8192 - 24) request bytes: two full chunks and one of 4 bytes.
    const Bytes big(2 * (8192 - 24), 0x5A);
    auto ok = request(ch, big);
    ASSERT_TRUE(ok.has_value()) << error_text(ok);
    const auto& w = rig->server.written;
    ASSERT_EQ(w.size(), 5u);  // HEL, OPN, three chunks
    EXPECT_EQ(w[2].chunk_type, 'C');
    EXPECT_EQ(w[3].chunk_type, 'C');
    EXPECT_EQ(w[4].chunk_type, 'F');
    // The raw write, header included, fills the limit to the byte.
    EXPECT_EQ(rig->server.script->writes[2].size(), 8192u);
    Bytes joined;
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(w[i].request_id, 2u);
        // The chunks share request id 2 but each takes its own sequence number: 2, 3 and 4 after
        // the OPN's 1, which here equal the index.
        EXPECT_EQ(w[i].sequence, static_cast<std::uint32_t>(i));
        joined.insert(joined.end(), w[i].service.begin(), w[i].service.end());
    }
    EXPECT_EQ(joined.size(), 4 + big.size());

    // Beyond the server's MaxMessageSize: refused, nothing sent, no numbers used.
    const Bytes huge(20000, 1);
    // The size compared is that of the message on the wire: 20000 bytes and the 4-byte type id
    // need three chunks, and 3 * 24 bytes of framing bring 20004 to 20076.
    EXPECT_EQ(error_text(request(ch, huge)),
              "request (20076 bytes) exceeds the server's message limit (20000 bytes)");
    EXPECT_EQ(rig->server.written.size(), 5u);
    auto next = request(ch);
    ASSERT_TRUE(next.has_value());
    // Numbering goes on right after the last chunk sent, 4, and request id 2. Had the refused
    // request used up numbers, the server would see a gap.
    EXPECT_EQ(rig->server.written.back().sequence, 5u);
    EXPECT_EQ(rig->server.written.back().request_id, 3u);
}

TEST(OpcUaChannel, RenewsTheTokenAfterThreeQuartersOfItsLifetime) {
    // A clock moved by hand, shared with the channel's now(), makes the boundary exact: of a 1000
    // ms lifetime, 749 ms is too early and 750 ms is due.
    auto clock = std::make_shared<SecureChannel::Clock::time_point>(SecureChannel::Clock::time_point{});
    auto rig = open_rig([](FakeServer& s) {
        s.lifetime_ms = 1000;
        s.on_msg = [](FakeServer& srv, const Written& r) {
            return std::vector<Bytes>{srv.chunk('F', r.request_id, Bytes{})};
        };
    });
    auto& ch = *rig->channel;
    ch.now = [clock] { return *clock; };
    // The token was issued under the channel's former clock. Its issue time has to be put on the
    // same time base, or the age computed from it would mean nothing.
    ch.token_issued_at = *clock;

    *clock += std::chrono::milliseconds(749);
    ASSERT_TRUE(request(ch).has_value());
    EXPECT_EQ(rig->server.written.back().type, "MSG");
    EXPECT_EQ(rig->server.written.size(), 3u);

    // The server answers with the token before the renewal until it has seen the new one.
    rig->server.on_msg = [](FakeServer& srv, const Written& r) {
        // Token 9 is given explicitly, because the server's chunks carry the new token by default
        // once it has renewed.
        return std::vector<Bytes>{srv.chunk('F', r.request_id, Bytes{}, std::nullopt, 9)};
    };
    *clock += std::chrono::milliseconds(1);
    auto renewed = request(ch);
    ASSERT_TRUE(renewed.has_value()) << error_text(renewed);
    const auto& w = rig->server.written;
    // The renewal goes out ahead of the request that found it due: HEL, OPN and MSG from before,
    // then OPN and MSG.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[3].type, "OPN");
    EXPECT_EQ(w[3].request_type, 1u);
    // A renewal keeps the channel and replaces only the token. The client uses token 10 at once
    // for sending while it still accepts 9 in answers.
    EXPECT_EQ(w[3].channel_id, 7u);
    EXPECT_EQ(w[4].type, "MSG");
    EXPECT_EQ(w[4].token_id, 10u);
    EXPECT_EQ(ch.token_id, 10u);

    // The first chunk with the new token ends the old one.
    rig->server.on_msg = [](FakeServer& srv, const Written& r) {
        return std::vector<Bytes>{srv.chunk('F', r.request_id, Bytes{})};
    };
    // The clock has not moved since the renewal, so neither this request nor the next one renews
    // again; only the token in the answers differs.
    EXPECT_TRUE(request(ch).has_value());
    rig->server.on_msg = [](FakeServer& srv, const Written& r) {
        return std::vector<Bytes>{srv.chunk('F', r.request_id, Bytes{}, std::nullopt, 9)};
    };
    EXPECT_EQ(error_text(request(ch)), "protocol error: chunk carries TokenId 9 (expected 10)");
}

namespace {

// A stand-in for the protection of a secured channel: a 4-byte trailer "SIGN" after the plain
// symmetric chunk, checked and removed on receipt.
struct TrailerSecurity final : ChannelSecurity {
    int renewals = 0;
    int protected_chunks = 0;

    // Header, ids and trailer are taken off the limit, so that a protected chunk still fits it as
    // a whole.
    std::size_t max_chunk_payload(std::uint32_t limit) const override { return limit - 8 - 16 - 4; }
    UaResult<Bytes> protect_chunk(const SecureChannel& ch, std::string_view type, char chunk_type, std::uint32_t seq,
                                  std::uint32_t rid, std::span<const std::uint8_t> service) override {
        ++protected_chunks;
        ByteWriter body;
        // The trailer comes last, after the service bytes; message() puts the 8-byte header in
        // front.
        body.u32le(ch.channel_id).u32le(ch.token_id).u32le(seq).u32le(rid).bytes(service).text("SIGN");
        return message(type, chunk_type, body.data());
    }
    UaResult<OpenedChunkView> unprotect_chunk_in_place(const SecureChannel&, std::span<std::uint8_t> chunk) override {
        const std::string_view tail(reinterpret_cast<const char*>(chunk.data()) + chunk.size() - 4, 4);
        if (chunk.size() < 8 + 16 + 4 || tail != "SIGN") return ua_fail(OpcUaError::protocol("bad signature"));
        // Cuts off the 8-byte header and the 4-byte trailer. A chunk with one service byte is 29
        // bytes long; 17 remain, 16 of ids and the byte itself.
        UaReader r(chunk.subspan(8, chunk.size() - 12));
        OpenedChunkView c;
        c.channel_id = *r.read_u32();
        c.token_id = *r.read_u32();
        c.sequence_number = *r.read_u32();
        c.request_id = *r.read_u32();
        c.service = r.rest();
        return c;
    }
    // Sends nothing. Resetting the issue time is what ends the renewal: without it the token would
    // still count as due at the next request.
    Task<UaResult<void>> renew(SecureChannel& ch) override {
        ++renewals;
        ch.token_issued_at = ch.now();
        co_return UaResult<void>{};
    }
    // Counted by the same counter, so the test does not depend on which of the two entry points
    // the channel uses.
    Task<UaResult<void>> post_renewal(SecureChannel& ch) override { co_return co_await renew(ch); }
    // No renewal here is ever left half done, so a call to this is reported as an error and would
    // fail the request in the test.
    UaResult<void> finish_renewal(SecureChannel&, const RawMessage&) override {
        return ua_fail(OpcUaError::protocol("no renewal was left open"));
    }
};

// Appends the trailer to its own copy of the service bytes. srv.chunk puts header and ids in
// front, so the trailer ends up at the very end of the chunk, where unprotect_chunk_in_place looks
// for it.
Bytes signed_chunk(FakeServer& srv, char chunk_type, std::uint32_t rid, Bytes service) {
    service.insert(service.end(), {'S', 'I', 'G', 'N'});
    return srv.chunk(chunk_type, rid, service);
}

}  // namespace

TEST(OpcUaChannel, SecuredChannelsGoThroughTheirProtection) {
    auto rig = open_rig([](FakeServer& s) {
        s.on_msg = [](FakeServer& srv, const Written& r) {
            return std::vector<Bytes>{signed_chunk(srv, 'C', r.request_id, Bytes{1}),
                                      signed_chunk(srv, 'F', r.request_id, Bytes{2})};
        };
    });
    auto& ch = *rig->channel;
    auto security = std::make_shared<TrailerSecurity>();
    // Set only after the rig has opened the channel, so HEL and OPN went out plain. The test keeps
    // its own pointer to read the counters.
    ch.security = security;
    auto body = request(ch, Bytes(70000, 7));
    ASSERT_TRUE(body.has_value()) << error_text(body);
    EXPECT_EQ(*body, (Bytes{1, 2}));
    EXPECT_EQ(security->protected_chunks, 2);
    // Starts behind the HEL and OPN writes. The trailer has to be part of the chunk size, or a
    // full chunk would exceed the limit by 4 bytes.
    for (std::size_t i = 2; i < rig->server.script->writes.size(); ++i)
        EXPECT_LE(rig->server.script->writes[i].size(), ch.send_limit);

    // A due renewal goes to the protection, not to the unsecured exchange.
    auto clock = SecureChannel::Clock::now();
    ch.now = [&clock] { return clock; };
    ch.token_issued_at = clock;
    // A whole lifetime, well past the three quarters at which a renewal is due.
    clock += std::chrono::milliseconds(ch.revised_lifetime_ms);
    rig->server.on_msg = [](FakeServer& srv, const Written& r) {
        return std::vector<Bytes>{signed_chunk(srv, 'F', r.request_id, Bytes{3})};
    };
    const auto opn_before = std::count_if(rig->server.written.begin(), rig->server.written.end(),
                                          [](const Written& w) { return w.type == "OPN"; });
    ASSERT_TRUE(request(ch).has_value());
    EXPECT_EQ(security->renewals, 1);
    // An unchanged OPN count, together with the one renewal counted above, shows that the channel
    // left the exchange to its protection.
    EXPECT_EQ(std::count_if(rig->server.written.begin(), rig->server.written.end(),
                            [](const Written& w) { return w.type == "OPN"; }),
              opn_before);

    // An unsigned reply, and an abort, which a secured channel does not open.
    const std::pair<std::function<Bytes(FakeServer&, const Written&)>, const char*> rows[] = {
        {[](FakeServer& srv, const Written& r) { return srv.chunk('F', r.request_id, Bytes{2}); },
         "protocol error: bad signature"},
        {[](FakeServer& srv, const Written& r) { return srv.chunk('A', r.request_id, Bytes{0, 0, 0x34, 0x80}); },
         "protocol error: secure channel aborted by server"},
    };
    // The unsigned chunk is 25 bytes long, below the 28 of header, ids and trailer. The abort
    // carries 0x80340000 in little-endian order, but its code is not reported, whereas the plain
    // channel turns the same code into a service fault.
    for (const auto& [reply, text] : rows) {
        rig->server.on_msg = [&](FakeServer& srv, const Written& r) { return std::vector<Bytes>{reply(srv, r)}; };
        EXPECT_EQ(error_text(request(ch)), text);
    }
}

TEST(OpcUaChannel, LinkFailuresAreCommErrors) {
    auto rig = open_rig([](FakeServer& s) {
        // The server stays silent, so the queued error is the only thing the client can read.
        s.on_msg = [](FakeServer&, const Written&) { return std::vector<Bytes>{}; };
    });
    rig->server.script->push_error(CommError::io("connection reset"));
    EXPECT_EQ(error_text(request(*rig->channel)), "comm error: i/o error: connection reset");
    // This one strikes while the request is being written, the one before while waiting for the
    // answer. Both keep the link's own text as a comm error, unlike an orderly end of stream,
    // which HelloRefusals expects as a protocol error.
    rig->server.script->write_error = CommError::io("link closed");
    EXPECT_EQ(error_text(request(*rig->channel)), "comm error: i/o error: link closed");
}
