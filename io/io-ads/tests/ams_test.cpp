// The AMS/ADS message layer: net ids, error texts, frames byte for byte and one exchange against
// a scripted link (skipped packets, the request handler, error codes, short replies, lengths no
// frame can have, the invoke id's wrap and the exchange's own deadline).

#include "wirebench/io/ads/ams.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wb::io::ads {
namespace {

using Bytes = std::vector<std::uint8_t>;

AmsNetId net(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t e, std::uint8_t f) {
    AmsNetId id;
    id.bytes = {a, b, c, d, e, f};
    return id;
}

// The invoke id keeps its default. ads_read advances it before sending, so the first request of a
// fresh peer carries 1, and the replies below are scripted for that.
AmsPeer test_peer() {
    AmsPeer p;
    p.source = net(10, 0, 0, 1, 1, 1);
    p.target = net(5, 1, 2, 3, 1, 1);
    p.target_port = 851;
    p.source_port = 32905;
    return p;
}

TEST(AmsNetIdText, ParsesSixDecimalParts) {
    struct Case {
        std::string text;
        std::optional<AmsNetId> want;
    };
    // Spaces around a part are ignored and a sign is allowed as long as the value lies in 0..255:
    // "+7" is 7 and "-0" is 0, while -1 and 256 fail. Five parts, seven parts or an empty one fail
    // as well.
    const std::vector<Case> cases = {
        {"5.1.2.3.1.1", net(5, 1, 2, 3, 1, 1)},
        {" 5 . 1 .2. 3 .1 . 1 ", net(5, 1, 2, 3, 1, 1)},
        {"+7.-0.255.0.0.0", net(7, 0, 255, 0, 0, 0)},
        {"5.1.2.3.1", std::nullopt},
        {"5.1.2.3.1.1.1", std::nullopt},
        {"5.1.2.3.1.256", std::nullopt},
        {"5.1.2.3.1.-1", std::nullopt},
        {"5.1.2.3.1.x", std::nullopt},
        {"5..2.3.1.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ams_net_id(c.text), c.want) << c.text;
    }
    EXPECT_EQ(to_string(net(5, 12, 34, 56, 1, 1)), "5.12.34.56.1.1");
}

TEST(AdsErrorText, EveryVariant) {
    struct Case {
        AdsError error;
        std::string text;
    };
    // A known code shows its text and then the code, padded to three hex digits (12 becomes
    // 0x00C); an unknown one shows the code alone. A message gets the "ADS error:" prefix, a plain
    // failure gets none, and a link error keeps its own wording.
    const std::vector<Case> cases = {
        {AdsError::with_code(0x702), "ADS error: invalid index group (ADS error 0x702)"},
        {AdsError::with_code(0x710), "ADS error: device symbol not found (ADS error 0x710)"},
        {AdsError::with_code(0x745), "ADS error: timeout elapsed (ADS error 0x745)"},
        {AdsError::with_code(12), "ADS error: invalid AMS NetId (ADS error 0x00C)"},
        {AdsError::with_code(0x7FF), "ADS error: ADS error 0x7FF"},
        {AdsError::with_code(0x1234), "ADS error: ADS error 0x1234"},
        {AdsError::message("no matching ADS reply"), "ADS error: no matching ADS reply"},
        {AdsError::from_comm(CommError::timeout(1000)), "comm error: no reply within 1000 ms"},
        {AdsError::failure("plain"), "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
    // Every code of the table has its text.
    for (std::uint32_t code : {1u, 2u, 4u, 5u, 6u, 7u, 10u, 11u, 12u, 0x701u, 0x703u, 0x704u, 0x705u, 0x706u, 0x707u,
                               0x708u, 0x709u, 0x70Au, 0x70Cu, 0x711u, 0x712u, 0x714u, 0x716u, 0x718u, 0x71Au, 0x71Eu})
        EXPECT_TRUE(ads_code_text(code)) << code;
    // A code without an entry must come back empty, which is what lets the error text fall back to
    // the bare number.
    EXPECT_FALSE(ads_code_text(3));
}

TEST(AdsFrames, ReadRequestWithAndWithoutPrefix) {
    AmsPeer peer = test_peer();
    peer.invoke_id = 3;
    ByteWriter data;
    data.u32le(0x4020).u32le(0).u32le(2);
    ByteWriter header;
    // The header is written out by hand so the builder is checked against fixed bytes: target
    // before source, then command 2, the request flags, 12 data bytes, no error and invoke id 3.
    header.bytes(peer.target.bytes).u16le(851).bytes(peer.source.bytes).u16le(32905);
    header.u16le(2).u16le(0x0004).u32le(12).u32le(0).u32le(3);
    const Bytes expected_data = {0x20, 0x40, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0};
    EXPECT_EQ(data.data(), expected_data);
    Bytes packet = header.take();
    packet.insert(packet.end(), expected_data.begin(), expected_data.end());
    // The prefix is two zero bytes and the packet length in little-endian order: 32 header bytes +
    // 12 data bytes = 44.
    Bytes prefixed = {0, 0, 44, 0, 0, 0};
    prefixed.insert(prefixed.end(), packet.begin(), packet.end());

    EXPECT_EQ(ads_build_request(peer, kAdsRead, expected_data), prefixed);
    // A raw link carries the same packet without the 6-byte prefix.
    peer.raw_ams = true;
    EXPECT_EQ(ads_build_request(peer, kAdsRead, expected_data), packet);
}

TEST(AdsFrames, ResponseSwapsAddressesAndCopiesCommandAndInvokeId) {
    AmsPeer peer = test_peer();
    peer.invoke_id = 0x01020304;
    const Bytes request = ads_build_request(peer, kAdsReadState, {});
    const Bytes body = {0, 0, 0, 0, 5, 0, 0, 0};
    // The response builder takes a bare packet, so the prefix comes off first, just as the server
    // does with each frame.
    const Bytes packet(request.begin() + 6, request.end());
    const Bytes response = ads_sim_build_response(packet, body, false);
    ByteWriter want;
    // The length covers header and body, 32 + 8 = 40. Below it the peer's source stands in the
    // target's place, because the reply travels back.
    want.u16le(0).u32le(40);
    want.bytes(peer.source.bytes).u16le(32905).bytes(peer.target.bytes).u16le(851);
    want.u16le(4).u16le(0x0005).u32le(8).u32le(0).u32le(0x01020304).bytes(body);
    EXPECT_EQ(response, want.data());
    EXPECT_EQ(ads_sim_build_response(packet, body, true), Bytes(want.data().begin() + 6, want.data().end()));
    EXPECT_TRUE(is_ams_request(packet));
    // The flags tell the two apart: 0x0004 in the request, 0x0005 in the response. A client that
    // confused them could answer its own replies.
    EXPECT_FALSE(is_ams_request(std::span<const std::uint8_t>(response).subspan(6)));
}

// One cutter for the three AMS streams: the bytes given, and the frame it cuts (0: more bytes
// needed) or a broken stream.
TEST(AdsFrames, CutterFollowsEachStreamsLengthAndRefusesImpossibleOnes) {
    // The declared length and the number of bytes present are set separately, so a case can stop
    // short of its frame or run past it.
    auto prefixed = [](std::uint32_t length, std::size_t body) {
        ByteWriter w(6 + body);
        w.u16le(0).u32le(length);
        Bytes out = w.take();
        out.resize(6 + body, 0xAB);
        return out;
    };
    // A raw stream has no prefix; its length is the header field at byte 20 and counts the data
    // alone, so 8 data bytes make a 40-byte frame.
    auto raw = [](std::uint32_t data_length, std::size_t data) {
        Bytes out(32 + data, 0xCD);
        ByteWriter w(4);
        w.u32le(data_length);
        const Bytes field = w.take();
        std::copy(field.begin(), field.end(), out.begin() + 20);
        return out;
    };
    const FrameCut more = FrameCut::need_more();
    const FrameCut broken = FrameCut::broken();
    struct Case {
        const char* name;
        AmsStream stream;
        Bytes bytes;
        FrameCut want;
    };
    // Complete cuts count the prefix: a declared 44 gives 50, even with 6 more bytes waiting
    // behind it. Requests must declare at least the 32 header bytes, whereas replies need only be
    // non-empty. Lengths past the cap are refused from the prefix or header alone, before the body
    // arrives, while a length exactly at the cap just waits for more.
    const std::vector<Case> cases = {
        {"request prefix alone", AmsStream::TcpRequests, Bytes{0, 0, 32, 0, 0}, more},
        {"request header only", AmsStream::TcpRequests, prefixed(32, 32), FrameCut::complete(38)},
        {"request still coming", AmsStream::TcpRequests, prefixed(44, 40), more},
        {"request and more behind", AmsStream::TcpRequests, prefixed(44, 50), FrameCut::complete(50)},
        {"request shorter than a header", AmsStream::TcpRequests, prefixed(31, 31), broken},
        {"request past the cap", AmsStream::TcpRequests, prefixed(kAmsMaxPacket + 1, 0), broken},
        {"reply of any length", AmsStream::TcpReplies, prefixed(3, 3), FrameCut::complete(9)},
        {"reply of no length", AmsStream::TcpReplies, prefixed(0, 0), broken},
        {"reply at the cap", AmsStream::TcpReplies, prefixed(kAmsMaxPacket, 10), more},
        {"reply past the cap", AmsStream::TcpReplies, prefixed(kAmsMaxPacket + 1, 10), broken},
        {"raw header still coming", AmsStream::RawReplies, Bytes(31, 0), more},
        {"raw header without data", AmsStream::RawReplies, raw(0, 0), FrameCut::complete(32)},
        {"raw data still coming", AmsStream::RawReplies, raw(8, 7), more},
        {"raw data and more behind", AmsStream::RawReplies, raw(8, 9), FrameCut::complete(40)},
        {"raw data past the cap", AmsStream::RawReplies, raw(kAmsMaxPacket + 1, 0), broken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ams_cut(c.stream, c.bytes), c.want);
    }
}

TEST(AdsFrames, TextFieldHelpers) {
    // 0xE9 is "é" in Latin-1 and must come out as the two UTF-8 bytes C3 A9. The zero ends the
    // first field although it is 5 bytes wide.
    const Bytes bytes = {'A', 0xE9, 0, 'x', 'y'};
    EXPECT_EQ(latin1_text(std::span<const std::uint8_t>(bytes).first(2)), "A\xC3\xA9");
    EXPECT_EQ(read_c_string_field(bytes, 0, 5), "A\xC3\xA9");
    // A field reaching past the data is cut at its end, and one that starts beyond it is empty;
    // neither may read out of bounds.
    EXPECT_EQ(read_c_string_field(bytes, 3, 10), "xy");
    EXPECT_EQ(read_c_string_field(bytes, 9, 2), "");
}

// --- one exchange over a scripted link ------------------------------------------------------

struct Reply {
    std::uint16_t command = kAdsRead;
    std::uint16_t flags = kAmsStateResponse;
    std::uint16_t source_port = 851;
    std::uint32_t ams_error = 0;
    std::optional<std::uint32_t> invoke;  // the request's when absent
    Bytes body;
};

// Addresses are swapped as in a real reply: the peer's source is where the frame goes. The packet
// length and data length are computed from the body, so only the body's own fields can be made to
// disagree.
Bytes reply_frame(const AmsPeer& peer, std::uint32_t invoke, const Reply& r) {
    ByteWriter w;
    w.u16le(0).u32le(static_cast<std::uint32_t>(32 + r.body.size()));
    w.bytes(peer.source.bytes).u16le(peer.source_port).bytes(peer.target.bytes).u16le(r.source_port);
    w.u16le(r.command).u16le(r.flags).u32le(static_cast<std::uint32_t>(r.body.size())).u32le(r.ams_error);
    w.u32le(r.invoke.value_or(invoke)).bytes(r.body);
    return w.take();
}

// The body of a Read reply. `declared` is independent of the data's size, which is how short and
// overlong replies are made.
Bytes read_body(std::uint32_t result, std::uint32_t declared, Bytes data) {
    ByteWriter w;
    w.u32le(result).u32le(declared).bytes(data);
    return w.take();
}

// Counts its calls, so a test can tell a packet that was handed over from one that was skipped.
class FixedHandler final : public AmsRequestHandler {
public:
    std::optional<Bytes> handle(std::span<const std::uint8_t> packet) override {
        ++calls;
        (void)packet;
        return Bytes{0, 0, 0, 0};
    }
    int calls = 0;
};

struct Exchange {
    AdsResult<Bytes> result;
    std::shared_ptr<testing::CommScript> script;
};

// Runs one 4-byte read against a link whose incoming traffic is queued beforehand. `tail` runs
// after the frames are pushed, so an end of stream or an error comes behind them. The peer is a
// copy, so the advancing invoke id never leaks into the next exchange.
Exchange exchange(std::vector<Bytes> frames, AmsPeer peer, std::function<void(testing::CommScript&)> tail = {}) {
    auto [link, script] = testing::scripted_comm();
    for (auto& f : frames) script->push(std::move(f));
    if (tail) tail(*script);
    auto result = testing::run_task([&]() -> Task<AdsResult<Bytes>> {
        co_return co_await ads_read(peer, *link, 0x4020, 0, 4);
    });
    return {std::move(result), script};
}

TEST(AdsExchange, MatchesTheResponseAndSkipsOthers) {
    const AmsPeer peer = test_peer();
    const std::uint32_t id = 1;  // the first request of the peer
    Reply wrong_port;
    wrong_port.source_port = 852;
    wrong_port.body = read_body(0, 4, {9, 9, 9, 9});
    Reply notification;
    notification.command = kAdsDeviceNotification;
    notification.flags = kAmsStateRequest;
    notification.body = {0, 0, 0, 0};
    Reply other_invoke;
    other_invoke.invoke = 7;
    other_invoke.body = read_body(0, 4, {8, 8, 8, 8});
    Reply good;
    good.body = read_body(0, 4, {1, 2, 3, 4});
    // The good reply comes last, so the read succeeds only if the three before it are skipped:
    // wrong port, a notification, and an invoke id of 7 instead of 1. Their differing bytes show
    // which one was taken by mistake.
    auto ex = exchange({reply_frame(peer, id, wrong_port), reply_frame(peer, id, notification),
                        reply_frame(peer, id, other_invoke), reply_frame(peer, id, good)},
                       peer);
    ASSERT_TRUE(ex.result) << to_string(ex.result.error());
    EXPECT_EQ(*ex.result, (Bytes{1, 2, 3, 4}));
    // Just the request itself was written: with no handler set, the notification draws no answer.
    EXPECT_EQ(ex.script->writes.size(), 1u);
}

TEST(AdsExchange, HandlerAnswersControllerRequestsButNeverNotifications) {
    AmsPeer peer = test_peer();
    auto handler = std::make_shared<FixedHandler>();
    peer.handler = handler;
    Reply notification;
    notification.command = kAdsDeviceNotification;
    notification.flags = kAmsStateRequest;
    notification.body = {0, 0, 0, 0};
    Reply controller;
    controller.command = kAdsRead;
    controller.flags = kAmsStateRequest;
    // An id unlike the read's own 1, so the check below proves the answer copies the controller's
    // id.
    controller.invoke = 77;
    controller.body = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Reply good;
    good.body = read_body(0, 4, {1, 2, 3, 4});
    auto ex = exchange(
        {reply_frame(peer, 1, notification), reply_frame(peer, 1, controller), reply_frame(peer, 1, good)}, peer);
    ASSERT_TRUE(ex.result) << to_string(ex.result.error());
    // Both the notification and the controller's read carry request flags, but only the read may
    // reach the handler.
    EXPECT_EQ(handler->calls, 1);
    ASSERT_EQ(ex.script->writes.size(), 2u);
    // The first write is the read request, the second the handler's answer. Behind the 6-byte
    // prefix the header holds its flags at byte 18 and its invoke id at byte 28.
    const Bytes& answer = ex.script->writes[1];
    ByteReader flags(std::span<const std::uint8_t>(answer).subspan(6 + 18, 2));
    EXPECT_EQ(flags.u16le(), kAmsStateResponse);
    ByteReader invoke(std::span<const std::uint8_t>(answer).subspan(6 + 28, 4));
    EXPECT_EQ(invoke.u32le(), 77u);
}

TEST(AdsExchange, ErrorsAndLengths) {
    struct Case {
        std::string name;
        Reply reply;
        std::string text;  // empty: success with `data`
        Bytes data;
    };
    Reply ams_error;
    // 1793 is 0x701, yet the expected text shows it in decimal: an error in the AMS header is
    // reported differently from a result code in the body.
    ams_error.ams_error = 1793;
    ams_error.body = read_body(0, 0, {});
    Reply code;
    // The result code is little-endian, so the bytes 10 07 00 00 read as 0x710.
    code.body = {0x10, 0x07, 0, 0};
    Reply short_reply;
    short_reply.body = read_body(0, 4, {1, 2, 3});
    Reply long_reply;
    // Declares 4 bytes and carries 6; the 2 extra bytes must be dropped.
    long_reply.body = read_body(0, 4, {1, 2, 3, 4, 5, 6});
    Reply fewer_than_asked;
    fewer_than_asked.body = read_body(0, 0, {0, 0});
    Reply result_only;
    // A packet of 32 + 6 = 38 bytes has a result but no complete length field. With result 0 that
    // counts as success without data.
    result_only.body = {0, 0, 0, 0, 1, 2};
    Reply too_short;
    // At 32 + 2 = 34 bytes there isn't even room for the 4-byte result, so the packet can't count
    // as the reply.
    too_short.body = {0, 0};
    const std::vector<Case> cases = {
        {"ams error", ams_error, "ADS error: AMS error code 1793", {}},
        {"result code", code, "ADS error: device symbol not found (ADS error 0x710)", {}},
        {"short", short_reply, "ADS error: short reply: 3 of the 4 bytes it declares", {}},
        {"longer than declared", long_reply, "", {1, 2, 3, 4}},
        {"36 to 39 bytes", result_only, "", {}},
        // What the reply declares, not what was asked: the poller reports a span that came back short.
        {"declares fewer than asked", fewer_than_asked, "", {}},
        {"under 36 bytes", too_short, "ADS error: no matching ADS reply", {}},
    };
    const AmsPeer peer = test_peer();
    for (const auto& c : cases) {
        auto ex = exchange({reply_frame(peer, 1, c.reply)}, peer);
        // Each case gets its own exchange and a fresh copy of the peer, so the scripted invoke id
        // 1 fits all of them.
        if (c.text.empty()) {
            ASSERT_TRUE(ex.result) << c.name << ": " << to_string(ex.result.error());
            EXPECT_EQ(*ex.result, c.data) << c.name;
        } else {
            ASSERT_FALSE(ex.result) << c.name;
            EXPECT_EQ(to_string(ex.result.error()), c.text) << c.name;
        }
    }
}

TEST(AdsExchange, ImpossibleLengthsCloseTheLink) {
    const AmsPeer peer = test_peer();
    // The two impossible ends: nothing at all, and one byte more than 4 MiB (4194304).
    for (std::uint32_t length : {0u, 4194305u}) {
        ByteWriter prefix;
        prefix.u16le(0).u32le(length);
        auto ex = exchange({prefix.take()}, peer);
        ASSERT_FALSE(ex.result);
        EXPECT_EQ(to_string(ex.result.error()), "ADS error: no matching ADS reply");
        // After such a length there is no telling where the next frame starts, so the link has to
        // be closed rather than read further.
        EXPECT_EQ(ex.script->closes, 1) << length;
    }
    AmsPeer raw = peer;
    raw.raw_ams = true;
    ByteWriter header;
    // A full 32-byte raw header, 20 + 4 + 8, with the impossible data length at byte 20.
    header.zeros(20).u32le(4194305).zeros(8);
    auto ex = exchange({header.take()}, raw);
    ASSERT_FALSE(ex.result);
    EXPECT_EQ(ex.script->closes, 1);
}

TEST(AdsExchange, LinkEndsAndErrors) {
    const AmsPeer peer = test_peer();
    // Half a prefix and then the end of the stream: an unfinished frame counts as no reply. Unlike
    // an impossible length, this doesn't make the exchange close the link.
    auto eof = exchange({Bytes{0, 0, 44}}, peer, [](testing::CommScript& s) { s.push_eof(); });
    ASSERT_FALSE(eof.result);
    EXPECT_EQ(to_string(eof.result.error()), "ADS error: no matching ADS reply");
    EXPECT_EQ(eof.script->closes, 0);

    // A link error reaches the caller with its own text and isn't turned into "no matching ADS
    // reply".
    auto timeout = exchange({}, peer, [](testing::CommScript& s) { s.push_error(CommError::timeout(1000)); });
    ASSERT_FALSE(timeout.result);
    EXPECT_EQ(to_string(timeout.result.error()), "comm error: no reply within 1000 ms");

    auto [link, script] = testing::scripted_comm();
    // Here the request itself can't be sent; no incoming traffic is scripted, so the failure has
    // to come from the write.
    script->write_error = CommError::io("broken pipe");
    // A copy that can be changed, since ads_read advances the invoke id and `peer` is const.
    AmsPeer p = peer;
    auto r = testing::run_task([&]() -> Task<AdsResult<Bytes>> { co_return co_await ads_read(p, *link, 1, 2, 3); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AdsError::Kind::Comm);
}

TEST(AdsExchange, UnrelatedTrafficCannotHoldTheExchangePastItsTimeout) {
    AmsPeer peer = test_peer();
    // One nanosecond is over before the first frame has been handled. The deadline covers the
    // whole exchange, so a skipped packet must not start the wait anew.
    peer.reply_timeout = std::chrono::nanoseconds(1);
    Reply other;
    other.invoke = 99;
    other.body = read_body(0, 4, {0, 0, 0, 0});
    Reply good;
    good.body = read_body(0, 4, {1, 2, 3, 4});
    // The response would come, but only after the timeout has long passed.
    auto ex = exchange({reply_frame(peer, 1, other), reply_frame(peer, 1, good)}, peer);
    ASSERT_FALSE(ex.result);
    EXPECT_EQ(to_string(ex.result.error()), "ADS error: no matching ADS reply");
}

TEST(AdsExchange, InvokeIdWrapsToZero) {
    AmsPeer peer = test_peer();
    // The next id is 0xFFFFFFFF + 1, which wraps to 0 in 32 bits. The scripted reply carries 0, so
    // the read succeeds only if 0 is accepted as an ordinary id, and the last check looks for it
    // in the request as sent.
    peer.invoke_id = 0xFFFFFFFF;
    Reply good;
    good.body = read_body(0, 4, {1, 2, 3, 4});
    auto ex = exchange({reply_frame(peer, 0, good)}, peer);
    ASSERT_TRUE(ex.result) << to_string(ex.result.error());
    ByteReader invoke(std::span<const std::uint8_t>(ex.script->writes[0]).subspan(6 + 28, 4));
    EXPECT_EQ(invoke.u32le(), 0u);
}

}  // namespace
}  // namespace wb::io::ads
