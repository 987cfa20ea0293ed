// Messages, the reliable session and the connection, against the scripted fake service.

#include "wirebench/wcf/framing.hpp"
#include "wirebench/wcf/testing/fake_service.hpp"
#include "wirebench/wcf/wsrm.hpp"

#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scoped_env.hpp"

#include <gtest/gtest.h>

#include <set>

namespace wb::wcf {
namespace {

using wb::testing::run_task;
using namespace wb::wcf::testing;
using K = XmlEvent::Kind;
using B = std::vector<std::uint8_t>;

// Collects the names of start elements in document order, with the prefix joined by a colon when
// there is one. End elements, attributes and text are passed over, so a comparison against this
// list pins order and prefixes but not nesting depth.
std::vector<std::string> element_names(std::span<const XmlEvent> events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.kind == K::StartElement) {
            out.push_back(e.prefix.empty() ? std::string(e.name) : std::string(e.prefix) + ":" + std::string(e.name));
        }
    }
    return out;
}

// -- Messages ----------------------------------------------------------------------------------

TEST(WsrmMessages, DataMessageDecodesToTheHeadersAndBody) {
    const B message = build_request_message("A", "urn:uuid:m", "net.tcp://h/p", "urn:uuid:seq", 1, {});
    // The parser hands back its events and an error side by side. The error is checked first,
    // because a message that broke off would otherwise show up only as a confusing difference in
    // the event lists.
    auto parsed = parse_nbfx_report(message, {});
    ASSERT_EQ(parsed.error, "");
    // The list is flat and strictly ordered: namespace declarations and attributes directly follow
    // the start element they belong to. Reordering two headers in the builder fails here even
    // though the XML would mean the same.
    const std::vector<XmlEvent> want = {
        start_element("s", "Envelope"), xmlns("s", kSoapNamespace), xmlns("a", kAddressingNamespace),
        start_element("s", "Header"),
        start_element("a", "Action"), attribute("s", "mustUnderstand", "1"), text("A"), end_element(),
        start_element("a", "MessageID"), text("urn:uuid:m"), end_element(),
        start_element("a", "ReplyTo"), start_element("a", "Address"), text(kAnonymousAddress), end_element(),
        end_element(),
        start_element("a", "To"), attribute("s", "mustUnderstand", "1"), text("net.tcp://h/p"), end_element(),
        start_element("r", "Sequence"), xmlns("r", kRmNamespace), attribute("s", "mustUnderstand", "1"),
        start_element("r", "Identifier"), text("urn:uuid:seq"), end_element(),
        start_element("r", "MessageNumber"), text("1"), end_element(),
        end_element(), end_element(),
        start_element("s", "Body"), end_element(), end_element(),
    };
    EXPECT_EQ(parsed.events, want);
}

TEST(WsrmMessages, ControlMessages) {
    // Drops the parse error on purpose of brevity only: a message that fails to parse midway
    // yields a shorter list, and the comparison below fails on that.
    auto names = [](const B& m) { return element_names(parse_nbfx_report(m, {}).events); };
    EXPECT_EQ(names(build_create_sequence("urn:uuid:m", "to", "urn:uuid:offer")),
              (std::vector<std::string>{"s:Envelope", "s:Header", "a:Action", "a:MessageID", "a:ReplyTo", "a:Address", "a:To",
                                        "s:Body", "CreateSequence", "AcksTo", "a:Address", "Offer", "Identifier"}));
    EXPECT_EQ(names(build_terminate_sequence("urn:uuid:m", "to", "urn:uuid:s")),
              (std::vector<std::string>{"s:Envelope", "s:Header", "a:Action", "a:MessageID", "a:ReplyTo", "a:Address", "a:To",
                                        "s:Body", "TerminateSequence", "Identifier"}));
    // The second upper bound is 2^64 - 1, the largest message number a 64-bit unsigned value
    // holds. It must come out in full, neither negative nor shortened.
    const B ack = build_sequence_ack("urn:uuid:in", {{1, 3}, {5, 18446744073709551615ull}}, "to");
    auto events = parse_nbfx_report(ack, {}).events;
    EXPECT_EQ(element_names(events),
              (std::vector<std::string>{"s:Envelope", "s:Header", "a:Action", "a:To", "r:SequenceAcknowledgement", "r:Identifier",
                                        "r:AcknowledgementRange", "r:AcknowledgementRange", "s:Body"}));
    std::vector<std::string> bounds;
    for (const auto& e : events) {
        // The bounds carry no prefix, so the empty-prefix condition keeps prefixed attributes such
        // as s:mustUnderstand out of the list.
        if (e.kind == K::Attribute && e.prefix.empty()) bounds.push_back(std::string(e.name) + "=" + std::string(e.value));
    }
    EXPECT_EQ(bounds, (std::vector<std::string>{"Lower=1", "Upper=3", "Lower=5", "Upper=18446744073709551615"}));
}

TEST(WsrmMessages, FindElementText) {
    // An element with no text at all does not end the search: the first MessageNumber is passed
    // over and the second one gives "7".
    B two_numbers;  // <m><MessageNumber/><MessageNumber>7</MessageNumber></m>
    write_short_element(two_numbers, "m");
    write_short_element(two_numbers, "MessageNumber");
    write_end_element(two_numbers);
    write_short_element(two_numbers, "MessageNumber");
    write_text_end_element(two_numbers, "7");
    write_end_element(two_numbers);
    // An empty text record does count as text, so here the search stops at the first element and
    // gives an empty string. Together with the input above, this separates "no text" from "empty
    // text".
    B empty_first;  // the first holds an empty text record
    write_short_element(empty_first, "MessageNumber");
    write_text_end_element(empty_first, "");
    write_short_element(empty_first, "MessageNumber");
    write_text_end_element(empty_first, "7");
    B broken = {0x40, 0x01, 'x', 0x03};  // breaks off before any Action

    EXPECT_EQ(find_element_text(two_numbers, "MessageNumber", {}), "7");
    EXPECT_EQ(find_element_text(empty_first, "MessageNumber", {}), "");
    EXPECT_EQ(find_element_text(two_numbers, "Action", {}), std::nullopt);
    // Damaged input gives the same answer as a missing element, so callers of this overload cannot
    // tell the two apart.
    EXPECT_EQ(find_element_text(broken, "Action", {}), std::nullopt);
    EXPECT_EQ(find_element_text(create_sequence_response("urn:uuid:id"), "Identifier", {}), "urn:uuid:id");
    EXPECT_EQ(find_element_text(create_sequence_response("urn:uuid:id", true, true), "Identifier", {}), "urn:uuid:id");
}

TEST(WsrmMessages, MessageNumbersAndFaults) {
    // A leading plus is accepted, while spaces, trailing characters, a lone plus and a minus sign
    // are refused. The last two large values sit on either side of the 64-bit limit: 2^64 - 1
    // parses, 2^64 gives nothing instead of wrapping to 0.
    const std::pair<const char*, std::optional<std::uint64_t>> numbers[] = {
        {"1", 1}, {"+5", 5}, {" 5", std::nullopt}, {"5a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt}, {"-1", std::nullopt},
    };
    for (const auto& [t, v] : numbers) EXPECT_EQ(parse_message_number(t), v) << t;

    EXPECT_EQ(soap_fault_reason(parse_nbfx_report(soap_fault_message("it broke"), {}).events), "it broke");
    EXPECT_EQ(soap_fault_reason(parse_nbfx_report(create_sequence_response("x"), {}).events), std::nullopt);
    ReplyOptions o;
    o.action = "x";
    o.body = body_text_element("Fault", "a body element merely named so, nested deeper, is not one");
    // Wraps the Fault element in an R element, so that it is a grandchild of the SOAP Body.
    // Matching on the name alone at any depth would wrongly report a fault for it.
    B nested;
    write_short_element(nested, "R");
    nested.insert(nested.end(), o.body.begin(), o.body.end());
    write_end_element(nested);
    o.body = nested;
    EXPECT_EQ(soap_fault_reason(parse_nbfx_report(reply_message(o), {}).events), std::nullopt);
}

TEST(WsrmMessages, DebugListEscapes) {
    EXPECT_EQ(debug_list({}), "[]");
    EXPECT_EQ(debug_list({"a", "q\"b\\\n\x01"}), "[\"a\", \"q\\\"b\\\\\\n\\u{1}\"]");
}

// -- Against the fake service ------------------------------------------------------------------

constexpr auto kShort = std::chrono::milliseconds(1500);
const B kNoBody;

// Opens a client session against the fake's port. The fake is held by reference, so it has to
// outlive the returned task. Passing std::nullopt as the timeout removes the reply limit
// altogether.
Task<std::expected<OpenedSession, std::string>> open(const FakeNetTcpService& fake,
                                                     std::optional<Duration> timeout = kLoaderReplyTimeout) {
    return open_reliable_session("127.0.0.1", fake.port(), "Svc/Contract", timeout);
}

// Keeps only the messages and drops the other record kinds, such as End, so an index into the
// result counts SOAP messages in the order the service got them.
std::vector<Received> envelopes(const FakeNetTcpService& fake) {
    std::vector<Received> out;
    for (auto& r : fake.received()) {
        if (r.kind == Received::Kind::Envelope) out.push_back(r);
    }
    return out;
}

// Rebuilds the ranges by pairing each Upper with the Lower seen last, so it depends on Lower being
// written before Upper. Both values must be valid message numbers, since the parsed optional is
// dereferenced directly.
AckRanges ranges_of(const Received& ack) {
    AckRanges out;
    std::uint64_t lower = 0;
    for (const auto& e : ack.events) {
        if (e.kind == K::Attribute && e.name == "Lower") lower = *parse_message_number(e.value);
        if (e.kind == K::Attribute && e.name == "Upper") out.emplace_back(lower, *parse_message_number(e.value));
    }
    return out;
}

TEST(NetTcpConnection, PreambleAnswers) {
    struct Case {
        const char* what;
        B answer;
        std::string error;
    };
    // The last two cases differ in where the stream ends. In "fault cut short" the length says 5
    // bytes and only one follows, so the end falls inside a record and reads "early eof". With
    // nothing sent, the end falls before a record starts and gets the other wording.
    const Case cases[] = {
        {"fault", {0x08, 0x01, 'x'}, "Framing Error: Server returned framing fault: x"},
        {"wrong byte", {0x07}, "Framing Error: Expected PreambleAck (0x0B) or Fault (0x08), got 0x07"},
        {"fault cut short", {0x08, 0x05, 'x'}, "IO Error: early eof"},
        {"nothing", {}, "IO Error: unexpected end of file"},
    };
    for (const auto& c : cases) {
        FakeNetTcpService fake([&](FakePeer& peer) -> Task<void> {
            (void)co_await peer.read_preamble();
            co_await peer.send_raw(c.answer);
            peer.close();
        });
        // The error is expected to name the step and the full address before the cause, so the
        // port chosen for this fake has to be put into the expected text each time.
        auto r = run_task([&] { return open(fake); });
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), "connect net.tcp://127.0.0.1:" + std::to_string(fake.port()) + "/Svc/Contract: " + c.error) << c.what;
    }
}

TEST(NetTcpConnection, RefusedAndUnresolvable) {
    // The port comes from a fake that is destroyed at the end of the inner block. The number was
    // therefore valid a moment ago, but nothing listens on it when the client connects.
    std::uint16_t port = 0;
    { FakeNetTcpService gone([](FakePeer&) -> Task<void> { co_return; }); port = gone.port(); }
    auto refused = run_task([&] { return open_reliable_session("127.0.0.1", port, "S", kShort); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "connect net.tcp://127.0.0.1:" + std::to_string(port) + "/S: IO Error: Connection refused");
    // The top-level name "invalid" is reserved and never resolves. Only the start of the message
    // is compared, because the text after it comes from the system's resolver and varies.
    auto unresolved = run_task([&] { return open_reliable_session("no-such-host.invalid", 808, "S", kShort); });
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_TRUE(unresolved.error().starts_with("resolve no-such-host.invalid:808: ")) << unresolved.error();
}

TEST(ReliableSession, HandshakeRequestsAndAcknowledgements) {
    std::string first_id, second_id;
    // The script and the client below run in lockstep: each receive takes the next message the
    // client sends. An extra or missing acknowledgement on the client side therefore shifts every
    // later step of the script.
    FakeNetTcpService fake([&](FakePeer& peer) -> Task<void> {
        auto create = co_await peer.accept_session("urn:uuid:out");
        // The Identifier in CreateSequence is the one the client offers for the opposite
        // direction. Numbered replies must carry it, while requests carry "urn:uuid:out".
        const std::string offer = create.text_of("Identifier").value_or("");

        // Request 1: answered by a reply numbered 1 in dictionary form, its names from session
        // strings sent over two records.
        auto req1 = co_await peer.receive();
        first_id = req1.text_of("MessageID").value_or("");
        const std::vector<std::string> alpha{"Alpha"};
        // This acknowledgement answers nothing, yet it brings a session string. The client has to
        // take in the strings of messages it skips, or the ids in the reply that follows would
        // point at the wrong names.
        co_await peer.send_message(sequence_ack_message("urn:uuid:out", 1), alpha);
        ReplyOptions r1;
        r1.action = "urn:op/Reply";
        r1.relates_to = first_id;
        r1.sequence_id = offer;
        r1.message_number = "1";
        r1.dict = true;
        // Session strings take odd ids in order of arrival: "Alpha" came first and is 0x01, "Beta"
        // came second and is 0x03. The number 3 is only right if the string sent with the
        // acknowledgement was counted.
        r1.body = {0x42, 0x01, 0x42, 0x03, 0x8C, 0x2A, 0x00, 0x00, 0x00, 0x01, 0x01};  // <Alpha><Beta>42</Beta></Alpha>
        const std::vector<std::string> beta{"Beta"};
        co_await peer.send_message(reply_message(r1), beta);
        (void)co_await peer.receive();  // the acknowledgement of 1

        // Request 2: AckRequested, a duplicate, a stale reply to request 1 and a gap come first.
        auto req2 = co_await peer.receive();
        second_id = req2.text_of("MessageID").value_or("");
        // A request for an acknowledgement uses up no message number, so the client answers it
        // with the ranges it already has, {1, 1}.
        co_await peer.send_message(ack_requested_message("urn:uuid:out"));
        (void)co_await peer.receive();
        co_await peer.send_message(reply_message(r1));  // duplicate of 1
        (void)co_await peer.receive();
        // Number 3 is new, so it enters the received ranges and is acknowledged. RelatesTo still
        // names the first request, though, so it must not be returned as the answer to the second.
        ReplyOptions stale = r1;
        stale.message_number = "3";
        co_await peer.send_message(reply_message(stale));  // numbered 3, answers request 1
        (void)co_await peer.receive();
        ReplyOptions r2;
        r2.action = "urn:op/Reply";
        r2.relates_to = second_id;
        r2.sequence_id = offer;
        // The plus sign checks that the header is parsed as a number: it is recorded as 5. Numbers
        // 2 and 4 never arrive, and the gap must not hold the reply back.
        r2.message_number = "+5";
        r2.body = body_text_element("Answer", "two");
        co_await peer.send_message(reply_message(r2));
        (void)co_await peer.receive();

        // Request 3: a reply without RelatesTo and without a number is taken as it is.
        (void)co_await peer.receive();
        // With no number there is nothing to acknowledge, which is why no acknowledgement stands
        // between the third request and TerminateSequence in the list of actions below.
        ReplyOptions r3;
        r3.action = "urn:op/Reply";
        r3.body = body_text_element("Answer", "three");
        co_await peer.send_message(reply_message(r3));

        // Terminate: answered.
        auto term = co_await peer.receive();
        co_await peer.send_message(terminate_sequence_response(term.text_of("Identifier").value_or("")));
        (void)co_await peer.receive();  // End
    });

    run_task([&]() -> Task<void> {
        auto opened = co_await open(fake);
        CO_ASSERT_TRUE(opened.has_value());
        auto& s = opened->session;
        EXPECT_EQ(s.outbound_id(), "urn:uuid:out");
        EXPECT_EQ(opened->via, "net.tcp://127.0.0.1:" + std::to_string(fake.port()) + "/Svc/Contract");

        auto one = co_await s.request(kNoBody, "urn:op/Do", opened->via);
        CO_ASSERT_TRUE(one.has_value());
        EXPECT_EQ(find_element_text(one->events, "Beta"), "42");
        EXPECT_EQ(element_names(one->events).back(), "Beta");
        // Both strings are there in arrival order, although the first came with a message that was
        // never handed to the caller.
        EXPECT_EQ(s.dictionary().strings(), (std::vector<std::string>{"Alpha", "Beta"}));

        auto two = co_await s.request(kNoBody, "urn:op/Do", opened->via);
        CO_ASSERT_TRUE(two.has_value());
        EXPECT_EQ(find_element_text(two->events, "Answer"), "two");
        // Repeats went in again, so later ids keep counting as the service counts.
        EXPECT_EQ(s.dictionary().size(), 2u);

        auto three = co_await s.request(kNoBody, "urn:op/Do", opened->via);
        CO_ASSERT_TRUE(three.has_value());
        EXPECT_EQ(find_element_text(three->events, "Answer"), "three");
        // The third reply carried no number, so the ranges still end at 5. The gaps at 2 and 4
        // stay visible instead of being merged.
        EXPECT_EQ(s.received(), (AckRanges{{1, 1}, {3, 3}, {5, 5}}));

        co_await s.terminate(opened->via);
        // Terminating gives up the sequence, so a later request fails locally. Nothing goes out
        // for it: TerminateSequence is the last message in the list of actions below.
        auto after = co_await s.request(kNoBody, "urn:op/Do", opened->via);
        CO_ASSERT_FALSE(after.has_value());
        EXPECT_EQ(to_string(after.error()), "Reliable Session Error: No active WS-RM sequence");
    });

    // The script runs independently of the client, so its end has to be awaited before the records
    // are read. Otherwise the last ones, such as End, might not be there yet.
    ASSERT_TRUE(fake.wait_scripts(1));
    const auto got = envelopes(fake);
    std::vector<std::string> actions;
    for (const auto& r : got) actions.push_back(r.action());
    const std::string ack(kSequenceAcknowledgementAction);
    // This order fixes the indexes used below: requests are at 1, 3 and 8, acknowledgements at 2
    // and 4 to 7, and the terminate message at 9.
    EXPECT_EQ(actions, (std::vector<std::string>{std::string(kCreateSequenceAction), "urn:op/Do", ack, "urn:op/Do", ack, ack, ack,
                                                 ack, "urn:op/Do", std::string(kTerminateSequenceAction)}));
    EXPECT_EQ(got[2].text_of("Identifier"), got[0].text_of("Identifier"));  // acks name the offered sequence
    EXPECT_EQ(ranges_of(got[2]), (AckRanges{{1, 1}}));
    EXPECT_EQ(ranges_of(got[4]), (AckRanges{{1, 1}}));          // AckRequested
    EXPECT_EQ(ranges_of(got[5]), (AckRanges{{1, 1}}));          // the duplicate
    EXPECT_EQ(ranges_of(got[6]), (AckRanges{{1, 1}, {3, 3}}));  // the stale reply, acknowledged and skipped
    EXPECT_EQ(ranges_of(got[7]), (AckRanges{{1, 1}, {3, 3}, {5, 5}}));
    // Only requests consume outbound numbers. The acknowledgements sent between them leave the
    // count alone, so the three requests are numbered 1, 2 and 3 without gaps.
    EXPECT_EQ(got[1].text_of("MessageNumber"), "1");
    EXPECT_EQ(got[3].text_of("MessageNumber"), "2");
    EXPECT_EQ(got[8].text_of("MessageNumber"), "3");
    EXPECT_EQ(got[1].text_of("Identifier"), "urn:uuid:out");
    EXPECT_EQ(got[9].text_of("Identifier"), "urn:uuid:out");
    const auto all = fake.received();
    EXPECT_EQ(all.front().via, "net.tcp://127.0.0.1:" + std::to_string(fake.port()) + "/Svc/Contract");
    EXPECT_EQ(all.back().kind, Received::Kind::End);
}

// One request against a reply script; what the request returns.
struct Exchange {
    std::expected<Reply, WcfError> reply;
    // Messages only, with CreateSequence at index 0 and the request at index 1. Anything after
    // that was sent by the client in reaction to the answer.
    std::vector<Received> received;
};

// Runs a whole session around one answer: the script accepts the session, reads the request, hands
// it to the answer and then keeps reading. The client's session is local to its task, so it goes
// away once the request has returned, and that lets the script's reading loop finish.
Exchange exchange(std::function<Task<void>(FakePeer&, const Received&)> answer, std::optional<Duration> timeout = kLoaderReplyTimeout) {
    FakeNetTcpService fake([&](FakePeer& peer) -> Task<void> {
        (void)co_await peer.accept_session("urn:uuid:out");
        auto req = co_await peer.receive();
        co_await answer(peer, req);
        // Records whatever else the client sends until it goes.
        for (;;) {
            auto more = co_await peer.receive();
            if (more.kind != Received::Kind::Envelope && more.kind != Received::Kind::End) break;
        }
    });
    auto reply = run_task([&]() -> Task<std::expected<Reply, WcfError>> {
        auto opened = co_await open(fake, timeout);
        // A failure to open is turned into an I/O error, so that callers have a single error type
        // to compare.
        if (!opened) co_return std::unexpected(WcfError::io_error(opened.error()));
        co_return co_await opened->session.request(kNoBody, "urn:op/Do", opened->via);
    });
    // The non-fatal check is needed here, because the fatal ASSERT form returns without a value
    // and so cannot be used in a function that returns one.
    EXPECT_TRUE(fake.wait_scripts(1));
    return {std::move(reply), envelopes(fake)};
}

using Answer = std::function<Task<void>(FakePeer&, const Received&)>;

Task<void> answer_fault(FakePeer& peer, const Received& req) {
    co_await peer.send_message(soap_fault_message("no such plc", req.text_of("MessageID")));
}
// Has no RelatesTo but does have a sequence number, so it goes through the numbered path before it
// is seen to be a fault.
Task<void> answer_numbered_fault(FakePeer& peer, const Received&) {
    co_await peer.send_message(soap_fault_message("numbered", std::nullopt, "1"));
}
Task<void> answer_close(FakePeer& peer, const Received&) {
    peer.close();
    co_return;
}
// Takes the bytes by value, so that they live in the coroutine's own frame and stay valid across
// the suspension in the send.
Task<void> answer_raw(FakePeer& peer, B raw, bool close) {
    co_await peer.send_raw(std::move(raw));
    if (close) peer.close();
}
// Sends the replies without RelatesTo, so only the message number can decide whether the client
// takes or drops each one.
Task<void> answer_numbered(FakePeer& peer, std::vector<std::pair<std::string, std::string>> replies) {
    for (const auto& [number, text] : replies) {
        ReplyOptions o;
        o.action = "urn:op/Reply";
        o.message_number = number;
        o.body = body_text_element("Answer", text);
        co_await peer.send_message(reply_message(o));
    }
}

TEST(ReliableSession, RepliesThatEndTheRequest) {
    struct Case {
        const char* what;
        Answer answer;
        std::string error;  // empty: a reply
        std::string answer_text;
    };
    // The returned lambda is not a coroutine itself. It calls one that copies its arguments into
    // its frame, so the task does not depend on the lambda's captures staying alive. The same
    // holds for the helper below.
    auto raw = [](B bytes, bool close = false) -> Answer {
        return [bytes, close](FakePeer& peer, const Received&) { return answer_raw(peer, bytes, close); };
    };
    auto numbered = [](std::vector<std::pair<std::string, std::string>> replies) -> Answer {
        return [replies](FakePeer& peer, const Received&) { return answer_numbered(peer, replies); };
    };
    // The oversized length holds seven bits per byte: four times 0xFF gives 28 set bits and 0x0F
    // adds four more, making 4294967295. No payload follows and the connection stays open, so it
    // must be refused on the length alone. The cut payload announces 16 bytes and brings two. In
    // the bad header, the strings claim 5 bytes of a 2-byte payload. A number that does not parse
    // is treated as absent, so " 3" is the reply, whereas "0" does parse, is dropped, and the
    // reply numbered 1 is taken.
    const Case cases[] = {
        {"fault", answer_fault, "SOAP Fault: no such plc", ""},
        {"numbered fault", answer_numbered_fault, "SOAP Fault: numbered", ""},
        {"close after the ack", answer_close, "IO Error: unexpected end of file", ""},
        {"oversized length", raw({0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
         "Framing Error: Record of 4294967295 bytes exceeds the limit of 67108864 bytes", ""},
        {"end record", raw({0x07}), "Framing Error: Expected SizedEnvelope (0x06), got 0x07", ""},
        {"cut inside the payload", raw({0x06, 0x10, 0x00, 0x40}, true), "IO Error: early eof", ""},
        {"bad session header", raw({0x06, 0x02, 0x05, 0x01}),
         "Framing Error: Binary-session header too large: dict_size=5, buf_len=2", ""},
        {"unparsable number is the reply", numbered({{" 3", "spaced"}}), "", "spaced"},
        {"zero is dropped, then the reply", numbered({{"0", "zero"}, {"1", "one"}}), "", "one"},
    };
    for (const auto& c : cases) {
        auto ex = exchange(c.answer);
        if (c.error.empty()) {
            ASSERT_TRUE(ex.reply.has_value()) << c.what << ": " << to_string(ex.reply.error());
            EXPECT_EQ(find_element_text(ex.reply->events, "Answer"), c.answer_text) << c.what;
        } else {
            ASSERT_FALSE(ex.reply.has_value()) << c.what;
            EXPECT_EQ(to_string(ex.reply.error()), c.error) << c.what;
        }
    }
}

// Builds an Answer element holding a MessageNumber and a RelatesTo that names another request. If
// the client looked for headers in the whole message, the first would trigger an acknowledgement
// and the second would get the reply skipped.
Task<void> answer_body_fields(FakePeer& peer, const Received&) {
    ReplyOptions o;
    o.action = "urn:op/Reply";
    write_short_element(o.body, "Answer");
    const Bytes fields = body_text_element("MessageNumber", "1");
    o.body.insert(o.body.end(), fields.begin(), fields.end());
    const Bytes stale = body_text_element("RelatesTo", "urn:uuid:someone-else");
    o.body.insert(o.body.end(), stale.begin(), stale.end());
    write_end_element(o.body);
    co_await peer.send_message(reply_message(o));
}

TEST(ReliableSession, BodyFieldsNamedLikeHeadersAreData) {
    auto ex = exchange(answer_body_fields);
    ASSERT_TRUE(ex.reply.has_value()) << to_string(ex.reply.error());
    EXPECT_EQ(find_element_text(ex.reply->events, "MessageNumber"), "1");
    ASSERT_EQ(ex.received.size(), 2u);  // CreateSequence and the request: no acknowledgement
    EXPECT_EQ(ex.received[1].action(), "urn:op/Do");
}

Task<void> answer_typed_texts(FakePeer& peer, const Received& req) {
    // <v>..</v> per typed text, the names from the static dictionary (Value) and from session
    // strings sent with this very record.
    Bytes body;
    // Each record here has an odd type, the form that also closes the surrounding element, so no
    // end element is written per entry. The order must match the list of expected texts one by
    // one: the fifth entry, {0x89, 0xFE}, is expected as "-2", and the sixth, with its low byte
    // first, as "-32768".
    const std::vector<Bytes> texts = {
        {0x81}, {0x83}, {0x85}, {0x87}, {0x89, 0xFE}, {0x8B, 0x00, 0x80}, {0x8D, 0x2A, 0, 0, 0},
        {0x8F, 1, 0, 0, 0, 0, 0, 0, 0}, {0x91, 0, 0, 0xC0, 0x3F}, {0x93, 0, 0, 0, 0, 0, 0, 0x04, 0x40},
        {0x95, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {0x97, 1, 0, 0, 0, 0, 0, 0, 0},
        {0x99, 2, 'h', 'i'}, {0x9B, 2, 0, 'h', 'i'}, {0x9D, 2, 0, 0, 0, 'h', 'i'}, {0x9F, 1, 0xFF},
        {0xA1, 1, 0, 0xFF}, {0xA3, 1, 0, 0, 0, 0xFF}, {0xA9}, {0xAB, 0x01}, {0xAB, 0x0E},
        {0xAD, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
        {0xAF, 2, 0, 0, 0, 0, 0, 0, 0},
        {0xB1, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
        {0xB3, 5, 0, 0, 0, 0, 0, 0, 0}, {0xB5, 1}, {0xB7, 2, 'h', 0}, {0xB9, 2, 0, 'i', 0}, {0xBD, 3, 0x02},
    };
    write_short_element(body, "List");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Bytes session_name{0x42, 0x01};       // the session string "v"
        // The id takes two bytes with seven bits in each, low bits first: 0x9A gives 26, and 0x01
        // adds 128, making 154. Static ids are even and session ids odd, which keeps the two
        // tables apart.
        const Bytes static_name{0x42, 0x9A, 0x01};  // static id 154, "Value"
        // Alternating the names runs both dictionary lookups through the list, so a mistake in
        // either shows up next to a typed text.
        const Bytes& name = i % 2 == 0 ? session_name : static_name;
        body.insert(body.end(), name.begin(), name.end());
        body.insert(body.end(), texts[i].begin(), texts[i].end());
    }
    write_end_element(body);
    ReplyOptions o;
    o.action = "urn:op/Reply";
    o.relates_to = req.text_of("MessageID");
    o.dict = true;
    o.body = body;
    const std::vector<std::string> strings{"v"};
    // The string travels in the same record as the body that uses it, so the client has to add it
    // to its dictionary before decoding the body.
    co_await peer.send_message(reply_message(o), strings);
}

TEST(ReliableSession, RepliesWithEveryTypedTextAndDictionaryName) {
    auto ex = exchange(answer_typed_texts);
    ASSERT_TRUE(ex.reply.has_value()) << to_string(ex.reply.error());
    std::vector<std::string> got;
    std::set<std::string> names;
    const auto& ev = ex.reply->events;
    // Stops one short of the end, because each match looks at the event after it.
    for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
        if (ev[i].kind == K::StartElement && (ev[i].name == "v" || ev[i].name == "Value")) {
            names.insert(std::string(ev[i].name));
            // Marks an element that is not directly followed by text. This way the empty text
            // record has to produce a text event with an empty value, and cannot pass by producing
            // no event at all.
            got.push_back(ev[i + 1].kind == K::Text ? std::string(ev[i + 1].value) : "<none>");
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"v", "Value"}));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "0", "1", "false", "true", "-2", "-32768", "42", "1", "1.5", "2.5",
                       "decimal:000102030405060708090a0b0c0d0e0f", "datetime:1", "hi", "hi", "hi", "/w==", "/w==", "/w==", "",
                       "v", "Body", "urn:uuid:00112233-4455-6677-8899-aabbccddeeff", "timespan:2",
                       "urn:uuid:00112233-4455-6677-8899-aabbccddeeff", "5", "true", "h", "i", "Envelope"}));
}

TEST(ReliableSession, BodyCutMidRecordYieldsTheRecordsBefore) {
    // The last record announces a name of nine bytes that is never completed. The reply still
    // counts as received, and its caller gets the events decoded up to that point rather than an
    // error.
    auto ex = exchange([](FakePeer& peer, const Received&) -> Task<void> {
        ReplyOptions o;
        o.action = "urn:op/Reply";
        o.body = body_text_element("Answer", "kept");
        o.body.insert(o.body.end(), {0x40, 0x09, 'c'});  // a name that breaks off
        auto m = reply_message(o);
        co_await peer.send_message(m);
    });
    ASSERT_TRUE(ex.reply.has_value());
    EXPECT_EQ(find_element_text(ex.reply->events, "Answer"), "kept");
}

TEST(ReliableSession, AfterTheServiceClosedEveryOperationEndsAtOnce) {
    FakeNetTcpService fake([](FakePeer& peer) -> Task<void> {
        (void)co_await peer.accept_session();
        (void)co_await peer.receive();
        peer.close();
    });
    run_task([&]() -> Task<void> {
        // No time limit: a read that waited after the end of the stream would hang here.
        auto opened = co_await open(fake, std::nullopt);
        CO_ASSERT_TRUE(opened.has_value());
        auto first = co_await opened->session.request(kNoBody, "urn:op/Do", opened->via);
        CO_ASSERT_FALSE(first.has_value());
        EXPECT_EQ(to_string(first.error()), "IO Error: unexpected end of file");
        // Only the kind of error is compared for the second request. Whether a write or a read
        // first notices the closed connection is not fixed, so the wording may differ.
        auto second = co_await opened->session.request(kNoBody, "urn:op/Do", opened->via);
        CO_ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind, WcfErrorKind::IoError);
        co_await opened->session.terminate(opened->via);
    });
}

TEST(ReliableSession, SilenceEndsInTheReplyTimeout) {
    // The service keeps the connection open without sending, so the time limit is the only thing
    // that can end the request. The expected text contains the value of kShort and has to change
    // with it.
    auto ex = exchange([](FakePeer& peer, const Received&) -> Task<void> { co_await peer.wait_closed(); }, kShort);
    ASSERT_FALSE(ex.reply.has_value());
    EXPECT_EQ(to_string(ex.reply.error()), "IO Error: no reply within 1500 ms");
    EXPECT_EQ(ex.reply.error().io, IoErrorKind::TimedOut);
}

TEST(ReliableSession, StaleRepliesGiveUpAfterTheLimit) {
    // The replies carry no number, so each one is skipped because of its RelatesTo alone. Exactly
    // as many are sent as may be skipped, which means the client has to give up on reaching the
    // limit instead of waiting for one more. The number in the expected text follows
    // kMaxSkippedMessages.
    auto ex = exchange([](FakePeer& peer, const Received&) -> Task<void> {
        for (int i = 0; i < kMaxSkippedMessages; ++i) {
            ReplyOptions o;
            o.action = "urn:op/Reply";
            o.relates_to = "urn:uuid:someone-else";
            co_await peer.send_message(reply_message(o));
        }
    });
    ASSERT_FALSE(ex.reply.has_value());
    EXPECT_EQ(to_string(ex.reply.error()), "Reliable Session Error: No reply after 1000 other messages");
}

TEST(ReliableSession, CreateSequenceFailures) {
    struct Case {
        const char* what;
        B response;
        std::string error;
    };
    // The options for the second case are set by position: "x" is the action and the rest is left
    // empty, so the response is well formed but holds no Identifier.
    const Case cases[] = {
        {"fault", soap_fault_message("not allowed"), "SOAP Fault: not allowed"},
        {"no identifier", reply_message(ReplyOptions{"x", {}, {}, {}, {}, false}),
         "Reliable Session Error: CreateSequenceResponse missing Identifier element"},
    };
    for (const auto& c : cases) {
        // Plays the handshake by hand up to the response, because accept_session would answer with
        // a usable sequence and the failure could not be staged.
        FakeNetTcpService fake([&](FakePeer& peer) -> Task<void> {
            (void)co_await peer.read_preamble();
            const B raw{kRecordPreambleAck};
            co_await peer.send_raw(raw);
            (void)co_await peer.receive();
            co_await peer.send_message(c.response);
        });
        auto r = run_task([&] { return open(fake); });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "create_sequence net.tcp://127.0.0.1:" + std::to_string(fake.port()) + "/Svc/Contract: " + c.error);
    }
}

TEST(ReliableSession, TerminateCompletesWhateverTheServiceDoes) {
    // Variant 0 closes before TerminateSequence can be exchanged. Variant 1 reads it and never
    // answers, so the client has to get past its wait, which kShort keeps brief, and still send
    // End.
    for (int variant = 0; variant < 2; ++variant) {
        FakeNetTcpService fake([&](FakePeer& peer) -> Task<void> {
            (void)co_await peer.accept_session();
            if (variant == 0) {
                peer.close();  // gone before the terminate
            } else {
                (void)co_await peer.receive();  // TerminateSequence, left unanswered until End
                (void)co_await peer.receive();
                peer.close();
            }
        });
        run_task([&]() -> Task<void> {
            auto opened = co_await open(fake, kShort);
            CO_ASSERT_TRUE(opened.has_value());
            co_await opened->session.terminate(opened->via);
            // Terminating reports no result, so the cleared outbound id is the evidence that the
            // session was given up in both variants.
            EXPECT_FALSE(opened->session.outbound_id().has_value());
        });
    }
}

TEST(ReliableSession, WireDumpWhenOrbWireIsSet) {
    // The variable has to be in place before the session is opened and used, and the capture of
    // stderr has to start before the request is sent.
    wb::testing::ScopedEnv env("ORB_WIRE", std::string{});
    ::testing::internal::CaptureStderr();
    auto ex = exchange([](FakePeer& peer, const Received&) -> Task<void> {
        ReplyOptions o;
        o.action = "urn:op/Reply";
        co_await peer.send_message(reply_message(o));
    });
    // Fetched before the first fatal check, so that the capture is ended even when that check
    // leaves the function early.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ex.reply.has_value());
    // The dump lists element names without their prefixes, "Envelope" rather than "s:Envelope",
    // unlike element_names above. The request is the first in its sequence, hence num=1.
    EXPECT_NE(err.find("[ORB_WIRE] REQ seq=urn:uuid:out num=1 elems=[\"Envelope\", \"Header\", \"Action\", \"MessageID\", "
                       "\"ReplyTo\", \"Address\", \"To\", \"Sequence\", \"Identifier\", \"MessageNumber\", \"Body\"]\n"),
              std::string::npos)
        << err;
    // The match stops inside the second text, because the rest of that message id is not known in
    // advance.
    EXPECT_NE(err.find("[ORB_WIRE] REQ text=[\"urn:op/Do\", \"urn:uuid:"), std::string::npos) << err;
}

}  // namespace
}  // namespace wb::wcf
