// Outside witnesses: npm wcf2xml decodes what we write and what the fake service sends, and
// tshark's mc-nmf dissector reads a capture of a whole session.

#include "wirebench/wcf/framing.hpp"
#include "wirebench/wcf/testing/fake_service.hpp"
#include "wirebench/wcf/wsrm.hpp"

#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/tcp_recording.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace wb::wcf {
namespace {

namespace fs = std::filesystem;
namespace test = wb::testing;
using namespace wb::wcf::testing;

const fs::path kNodeDir = WB_NODE_DIR;
// Prints one JSON line for each file argument, in argument order, or a single line for --dict. The
// tests below match lines to messages by index.
const fs::path kDecodeScript = fs::path(WB_TEST_DATA_DIR) / "wcf2xml_decode.js";

// Why wcf2xml cannot run here, or nothing when it can.
std::string wcf2xml_missing() {
    // The returned text is handed to WB_MISSING_PEER as the reason, so each case names what has to
    // be installed.
    if (!test::have_program("node")) return "node is not installed";
    if (!fs::exists(kNodeDir / "node_modules" / "wcf2xml")) {
        return "testenv/node has no node_modules/wcf2xml: scripts/deps runs npm ci there";
    }
    return {};
}

// Runs a program and collects its output lines until read_line returns nothing, waiting up to 60
// seconds for each. If the program does not start, the list is empty and no failure is recorded
// here, so callers must check what they got.
std::vector<std::string> run_lines(const std::vector<std::string>& argv) {
    test::ChildProcess child(argv, test::ChildProcess::Stdio::Piped);
    std::vector<std::string> lines;
    if (!child.started()) return lines;
    while (auto line = child.read_line(std::chrono::seconds(60))) lines.push_back(*line);
    // EXPECT rather than ASSERT: ASSERT returns without a value, which does not compile in a
    // function that returns a list. The lines read so far are still handed back.
    EXPECT_EQ(child.exit_status(), 0);
    return lines;
}

// NODE_PATH lets the script load wcf2xml from kNodeDir although the script itself lies in the test
// data directory. It is set through env, so the test's own environment stays unchanged.
std::vector<std::string> node(std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "NODE_PATH=" + (kNodeDir / "node_modules").string(), "node", kDecodeScript.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_lines(argv);
}

// Works one character at a time, so the ampersand of an entity just written is not escaped again.
// Apostrophes stay as they are, because to_xml puts attribute values in double quotes.
std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Our reader's events as compact XML, for comparison with wcf2xml's rendering.
std::string to_xml(std::span<const XmlEvent> events) {
    using K = XmlEvent::Kind;
    std::string out;
    // Names of the elements still open. The end tag takes its name from here, not from the end
    // event.
    std::vector<std::string> open;
    // True while a start tag still lacks its closing bracket. Namespace and attribute events
    // arrive after the start event, so the tag has to stay open until something else comes.
    bool in_tag = false;
    // Run before a child element, text or an end tag. The events start a, attribute n=1, text x,
    // end thus give <a n="1">x</a>.
    auto close_tag = [&] {
        if (in_tag) out += ">";
        in_tag = false;
    };
    auto qname = [](const XmlEvent& e) {
        return e.prefix.empty() ? std::string(e.name) : std::string(e.prefix) + ":" + std::string(e.name);
    };
    for (const auto& e : events) {
        switch (e.kind) {
        case K::StartElement:
            close_tag();
            out += "<" + qname(e);
            open.push_back(qname(e));
            in_tag = true;
            break;
        case K::Xmlns:
            out += " xmlns" + (e.prefix.empty() ? std::string() : ":" + std::string(e.prefix)) + "=\"" + escape(e.value) + "\"";
            break;
        case K::Attribute: out += " " + qname(e) + "=\"" + escape(e.value) + "\""; break;
        case K::Text:
            close_tag();
            out += escape(e.value);
            break;
        // An empty element comes out as <a></a>, not in the short form. Each end event needs a
        // start event before it, since the stack is read without a check.
        case K::EndElement:
            close_tag();
            out += "</" + open.back() + ">";
            open.pop_back();
            break;
        }
    }
    // Elements still open at this point get no end tag, so a truncated message differs visibly
    // from a complete one.
    return out;
}

// wcf2xml indents with line ends; our comparison form has none.
std::string compact(std::string xml) {
    // Drops each line end together with the spaces and line ends right after it: "<a>", a line
    // end, two spaces and "<b>" become "<a><b>". Other spaces stay. A text value with a line end
    // of its own would lose it too, so this form suits only messages without such values.
    std::string out;
    for (std::size_t i = 0; i < xml.size(); ++i) {
        if (xml[i] == '\r' || xml[i] == '\n') {
            while (i + 1 < xml.size() && (xml[i + 1] == ' ' || xml[i + 1] == '\r' || xml[i + 1] == '\n')) ++i;
            continue;
        }
        out += xml[i];
    }
    return out;
}

// Walks our table and looks up each id in theirs. An id that only their table has does not fail
// here.
TEST(Wcf2xml, StaticDictionaryMatchesThePublishedTable) {
    if (const auto why = wcf2xml_missing(); !why.empty()) WB_MISSING_PEER(why);
    // The whole table comes as one JSON object. Its keys are strings, hence the ids turned into
    // decimal text below.
    auto lines = node({"--dict"});
    ASSERT_EQ(lines.size(), 1u);
    const auto theirs = nlohmann::json::parse(lines[0]);
    for (const auto& [id, s] : static_dictionary_entries()) {
        const auto key = std::to_string(id);
        ASSERT_TRUE(theirs.contains(key)) << id;
        EXPECT_EQ(theirs[key].get<std::string>(), s) << id;
    }
}

TEST(Wcf2xml, DecodesOurMessagesAndTheFakesReplies) {
    if (const auto why = wcf2xml_missing(); !why.empty()) WB_MISSING_PEER(why);
    const std::string to = "net.tcp://127.0.0.1:8080/Svc/Contract";
    Bytes body;
    write_short_element(body, "GetPlc");
    write_short_xmlns(body, "urn:x");
    write_short_element(body, "id");
    // 300 bytes are more than a one-byte length can hold, so this value goes out as a chars16
    // record and the other decoder has to read that form too.
    write_chars_text(body, std::string(300, 'i'));
    // Closes id, and the next call closes GetPlc. write_chars_text adds no end of its own.
    write_end_element(body);
    write_end_element(body);
    ReplyOptions reply;
    reply.action = "urn:x/IPlc/GetPlcResponse";
    reply.relates_to = "urn:uuid:1";
    reply.sequence_id = "urn:uuid:in";
    reply.message_number = "1";
    // 70000 bytes are also past what a 16-bit length can hold.
    reply.body = body_text_element("GetPlcResponse", std::string(70000, 'r'));
    reply.dict = true;
    // Order matters: output lines are matched to these rows by index, and the check at the end
    // reads row 3, terminate. The message number in the request is the largest 64-bit unsigned
    // value.
    const std::vector<std::pair<std::string, Bytes>> messages = {
        {"create_sequence", build_create_sequence("urn:uuid:m1", to, "urn:uuid:offer")},
        {"request", build_request_message("urn:x/IPlc/GetPlc", "urn:uuid:m2", to, "urn:uuid:out", 18446744073709551615ull, body)},
        {"ack", build_sequence_ack("urn:uuid:offer", {{1, 2}, {4, 4}}, to)},
        {"terminate", build_terminate_sequence("urn:uuid:m3", to, "urn:uuid:out")},
        {"create_sequence_response", create_sequence_response("urn:uuid:out")},
        {"create_sequence_response_dict", create_sequence_response("urn:uuid:out", true, true)},
        {"reply_dict", reply_message(reply)},
        {"fault", soap_fault_message("no such plc", std::string("urn:uuid:m2"), std::string("2"))},
        {"ack_requested", ack_requested_message("urn:uuid:out")},
        {"service_ack", sequence_ack_message("urn:uuid:out", 3)},
        {"terminate_response", terminate_sequence_response("urn:uuid:out")},
    };
    // Has to stay in scope until node has read the files.
    test::TempDir dir("wcf2xml");
    std::vector<std::string> files;
    for (const auto& [name, bytes] : messages) {
        const auto path = dir / (name + ".bin");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before node opens the file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        files.push_back(path.string());
    }
    const auto lines = node(files);
    // Stops here on a count mismatch, since the loop indexes both lists with the same number.
    ASSERT_EQ(lines.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto line = nlohmann::json::parse(lines[i]);
        // A message the script cannot decode shows up as an error field in its line, so that is
        // checked before xml is read.
        ASSERT_FALSE(line.contains("error")) << messages[i].first << ": " << line.dump();
        // Both decoders get the same bytes. Ours must finish without an error first, because the
        // report also returns the events from before a failure and those would compare as a
        // shorter document.
        auto ours = parse_nbfx_report(messages[i].second, {});
        ASSERT_EQ(ours.error, "") << messages[i].first;
        EXPECT_EQ(compact(line["xml"].get<std::string>()), to_xml(ours.events)) << messages[i].first;
    }
    // One written out by hand, so the comparison form itself is pinned.
    const auto terminate = nlohmann::json::parse(lines[3]);
    EXPECT_EQ(compact(terminate["xml"].get<std::string>()),
              "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:a=\"http://www.w3.org/2005/08/addressing\">"
              "<s:Header><a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/02/rm/TerminateSequence</a:Action>"
              "<a:MessageID>urn:uuid:m3</a:MessageID><a:ReplyTo><a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address>"
              "</a:ReplyTo><a:To s:mustUnderstand=\"1\">net.tcp://127.0.0.1:8080/Svc/Contract</a:To></s:Header><s:Body>"
              "<TerminateSequence xmlns=\"http://schemas.xmlsoap.org/ws/2005/02/rm\"><Identifier>urn:uuid:out</Identifier>"
              "</TerminateSequence></s:Body></s:Envelope>");
}

// -- tshark -------------------------------------------------------------------------------------

// A pcap of one TCP connection from the chunks that crossed it.
void write_pcap(const fs::path& path, std::uint16_t server_port, const std::vector<FakeNetTcpService::Chunk>& chunks) {
    // Chunks keep the order in which they were recorded, and from_client sets the direction of
    // each segment.
    std::vector<test::TcpSegment> segments;
    for (const auto& c : chunks) segments.push_back({0, c.from_client, c.bytes});
    test::write_tcp_pcap(path, server_port, segments);
}

// The service side of one session. The steps run in a fixed order, each receive taking the
// client's next record, so a change to the client's sequence needs the same change here.
Task<void> whole_session(FakePeer& peer) {
    auto create = co_await peer.accept_session("urn:uuid:out");
    auto req = co_await peer.receive();
    ReplyOptions o;
    o.action = "urn:x/IPlc/GetPlcResponse";
    // Echoes the request's MessageID, which ties the reply to the request under WS-Addressing.
    o.relates_to = req.text_of("MessageID");
    // The reply travels on the sequence named in the client's CreateSequence, not on urn:uuid:out,
    // which carries the client's own messages.
    o.sequence_id = create.text_of("Identifier");
    o.message_number = "1";
    o.body = body_text_element("GetPlcResponse", "ok");
    o.dict = true;
    co_await peer.send_message(reply_message(o));
    (void)co_await peer.receive();  // ack
    auto term = co_await peer.receive();
    co_await peer.send_message(terminate_sequence_response(term.text_of("Identifier").value_or("")));
    (void)co_await peer.receive();  // End
}

// Runs a real session against the fake, turns the recorded bytes into a capture and searches
// tshark's text output for the expected records.
TEST(Tshark, ReadsACapturedSessionWithoutMalformedPackets) {
    if (!test::have_program("tshark")) WB_MISSING_PEER("tshark is not installed");
    FakeNetTcpService fake(whole_session);
    test::run_task([&]() -> Task<void> {
        auto opened = co_await open_reliable_session("127.0.0.1", fake.port(), "Svc/Contract");
        CO_ASSERT_TRUE(opened.has_value());
        Bytes body;
        write_short_element(body, "GetPlc");
        write_end_element(body);
        // The via returned on opening also serves as the destination address of the request.
        auto reply = co_await opened->session.request(body, "urn:x/IPlc/GetPlc", opened->via);
        EXPECT_TRUE(reply.has_value());
        co_await opened->session.terminate(opened->via);
    });
    // The script ends only after it has received the End record. Reading the traffic earlier could
    // miss the last records.
    ASSERT_TRUE(fake.wait_scripts(1));
    test::TempDir dir("tshark");
    const auto pcap = dir / "session.pcap";
    write_pcap(pcap, fake.port(), fake.traffic());
    // Ties the mc-nmf dissector to the fake's port, so tshark does not have to recognise the
    // protocol by port number.
    const std::string decode_as = "tcp.port==" + std::to_string(fake.port()) + ",mc-nmf";
    const auto lines = run_lines({"tshark", "-n", "-r", pcap.string(), "-d", decode_as, "-O", "mc-nmf", "-V"});
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    // tshark writes these words when a dissector fails on a packet. The whole output is added to
    // the failure message.
    EXPECT_EQ(all.find("Malformed"), std::string::npos) << all;
    EXPECT_EQ(all.find("Exception"), std::string::npos) << all;
    const std::string via = fake.received().front().via;
    // One phrase for each record kind apart from the envelopes, from both directions: the client's
    // preamble and End record, and the service's acknowledgement. The via is the one the fake
    // itself received.
    const std::vector<std::string> wanted = {"Version Record (0)", "Mode: Duplex (2)", "Via: " + via,
                                   "Known Encoding: Binary with in-band dictionary (8)", "Preamble End Record (12)",
                                   "Preamble Ack Record (11)", "End Record (7)"};
    for (const auto& want : wanted) {
        EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
    }
    // CreateSequence and its response, request and reply, the acknowledgement, TerminateSequence
    // and its response.
    std::size_t envelopes = 0;
    // Searching again from at + 1 steps past the last hit. Four of the seven envelopes come from
    // the client and three from the service.
    for (auto at = all.find("Sized Envelope Record (6)"); at != std::string::npos; at = all.find("Sized Envelope Record (6)", at + 1)) ++envelopes;
    EXPECT_EQ(envelopes, 7u) << all;
}

}  // namespace
}  // namespace wb::wcf
