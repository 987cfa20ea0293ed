// The session against a scripted device: discovery, the event-driven poll and writes.

#include "ioserial_session.hpp"
#include "wirebench/io/ioserial/system.hpp"

#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/session_steps.hpp"

#include <gtest/gtest.h>

namespace wb::io::ioserial {
namespace {

using testing::CommScript;
using testing::run_task;
using testing::scripted_comm;
using testing::value_of;

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// A device that answers "LIST" with the given text.
std::pair<CommPtr, std::shared_ptr<CommScript>> device(std::string answer) {
    // The script is shared with the link, so a test can go on feeding input and inspecting writes
    // after the session has taken the link.
    auto [link, script] = scripted_comm();
    // The answer is captured by value because the callback runs long after this function has
    // returned. Writes other than the exact LIST line get no reply.
    script->on_write = [answer](std::span<const std::uint8_t> bytes, CommScript& s) {
        if (std::string(bytes.begin(), bytes.end()) == "LIST\r\n") s.push_text(answer);
    };
    return {std::move(link), script};
}

// Opening includes discovery, so the device script must be in place beforehand. A failure is
// recorded with ADD_FAILURE, which, unlike ASSERT, works in a function that returns a value; the
// null result then stops the caller at its own ASSERT_TRUE.
std::unique_ptr<IoSerialSession> open(CommPtr link) {
    auto r = run_task([&]() { return IoSerialSession::open(std::move(link)); });
    if (!r) ADD_FAILURE() << to_string(r.error());
    return r ? std::move(*r) : nullptr;
}

std::vector<ValueUpdate> poll(IoSession& s) {
    return run_task([&]() { return s.poll(); });
}

// The device's answer holds a value line behind the end marker. Discovery must neither lose it nor
// apply it to the variable list; it is kept for the first poll.
TEST(IoSerialSessionTest, DiscoveryEndsAtTheEndMarkerAndLaterLinesWaitForThePoll) {
    auto [link, script] = device("IO::OUT:INT:speed=42\r\nIO::IN:real:temp=21.5\r\nIO::END\r\nspeed=43\r\n");
    auto session = open(std::move(link));
    ASSERT_TRUE(session);
    ASSERT_EQ(script->writes.size(), 1u);
    EXPECT_EQ(text_of(script->writes[0]), "LIST\r\n");

    auto vars = session->take_discovered_variables();
    ASSERT_TRUE(vars.has_value());
    ASSERT_EQ(vars->size(), 2u);
    EXPECT_EQ((*vars)[0].name, "speed");
    EXPECT_EQ((*vars)[0].type_name, "Int32 LittleEndian");
    EXPECT_EQ((*vars)[0].size_in_bits, 32u);
    EXPECT_TRUE((*vars)[0].write);
    EXPECT_TRUE((*vars)[0].parameters.empty());
    EXPECT_EQ((*vars)[1].name, "temp");
    EXPECT_EQ((*vars)[1].type_name, "Double LittleEndian");
    EXPECT_FALSE((*vars)[1].write);
    EXPECT_FALSE(session->take_discovered_variables().has_value());  // handed out once
    EXPECT_EQ(session->stats().subscriptions, 1u);                    // one IN variable

    // The line that came after the end marker is the first poll's, read without waiting.
    script->push_text("other=1\r\ntemp=22\r\n");
    // Three lines reach this poll: the kept speed=43, then other=1 and temp=22. The "22" becomes
    // 22.0 because temp was declared as real.
    auto values = poll(*session);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(value_of(values, "speed"), 43);
    EXPECT_EQ(value_of(values, "temp"), 22.0);
    EXPECT_EQ(session->stats().messages, 3u);  // other=1 is read but reaches no variable
    EXPECT_EQ(session->stats().reads_good, 1u);

    session->reset_stats();
    EXPECT_EQ(session->stats().subscriptions, 0u);
}

// Running out of time is a normal end of discovery here, unlike a closed link, which makes opening
// fail.
TEST(IoSerialSessionTest, WithoutAnEndMarkerDiscoveryTakesWhatCameWithinASecond) {
    // A repeated declaration: the first describes the variable, the last decides conversions.
    auto [link, script] = device("IO::IN:STRING:x=07\r\nIO::OUT:INT:x=08\r\n");
    auto session = open(std::move(link));
    ASSERT_TRUE(session);
    auto vars = session->take_discovered_variables();
    ASSERT_TRUE(vars.has_value());
    ASSERT_EQ(vars->size(), 1u);
    EXPECT_EQ((*vars)[0].type_name, "UTF-8");
    EXPECT_FALSE((*vars)[0].write);
    // The list above describes x as read-only text, yet its conversions follow the second
    // declaration.
    EXPECT_EQ(session->types().at("x").type, IoSerialType::Int);

    // A quiet device: the poll waits its first second and answers the stored values.
    auto values = poll(*session);
    // The stored value also comes from the last declaration: "08" read as an integer is 8, where
    // the first one would have given the text "07".
    EXPECT_EQ(value_of(values, "x"), 8);
    // Declarations read during discovery are not counted as messages.
    EXPECT_EQ(session->stats().messages, 0u);
}

// No declarations gives an empty optional rather than an empty list, the same answer as when the
// list has already been taken.
TEST(IoSerialSessionTest, ADeviceWithNoVariablesGivesNoDiscoveredList) {
    auto [link, script] = device("IO::END\r\n");
    auto session = open(std::move(link));
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->take_discovered_variables().has_value());
}

// Each case goes through the system's open_session, so the error texts are those a caller of the
// public entry point gets. In the first case a variable was already declared, but the partial
// result is not kept: the open fails as a whole.
TEST(IoSerialSessionTest, DiscoveryFailures) {
    struct Case {
        const char* what;
        std::function<void(CommScript&)> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"stream ends",
         [](CommScript& s) {
             s.push_text("IO::IN:INT:a=1\r\n");
             s.push_eof();
             s.connected = false;  // as a real link is once its stream ended
         },
         "connection closed during discovery"},
        {"read fails", [](CommScript& s) { s.push_error(CommError::io("reset by peer")); },
         "comm error: i/o error: reset by peer"},
        {"LIST cannot be sent", [](CommScript& s) { s.write_error = CommError::io("broken pipe"); },
         "comm error: i/o error: broken pipe"},
    };
    for (const auto& c : cases) {
        auto [link, script] = scripted_comm();
        // The script has to be arranged before opening, since discovery writes LIST and reads the
        // answer as part of it.
        c.arrange(*script);
        IoConfig config;
        CommPtr owned = std::move(link);
        auto r = run_task([&]() { return ioserial_system().open_session(std::move(owned), config); });
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(to_string(r.error()), c.error) << c.what;
    }
}

TEST(IoSerialSessionTest, AStreamingDeviceCapsThePoll) {
    auto [link, script] = device("IO::IN:INT:n=0\r\nIO::END\r\n");
    auto session = open(std::move(link));
    ASSERT_TRUE(session);
    // Each push is a separate read, so one poll cannot pick up the 40 lines in one go. A result of
    // 17 rather than 40 shows that the poll gave up while input was still waiting.
    for (int i = 1; i <= 40; ++i) script->push_text("n=" + std::to_string(i) + "\r\n");
    auto values = poll(*session);
    // The waited fetch and 16 bursts: 17 lines read, then the poll stops.
    EXPECT_EQ(value_of(values, "n"), 17);
    EXPECT_EQ(session->stats().capped_bursts, 1u);
    EXPECT_EQ(session->stats().messages, 17u);
}

// The line that arrived before the end is still applied, so n is 6 and not the discovered 5. The
// poll as a whole counts as a bad read, and the message counter stays at 0 although that line took
// effect.
TEST(IoSerialSessionTest, ALostLinkIsABadReadThatKeepsTheValues) {
    auto [link, script] = device("IO::IN:INT:n=5\r\nIO::END\r\n");
    auto session = open(std::move(link));
    ASSERT_TRUE(session);
    script->push_text("n=6\r\n");
    script->push_eof();
    script->connected = false;
    auto values = poll(*session);
    EXPECT_EQ(value_of(values, "n"), 6);
    EXPECT_EQ(session->stats().reads_bad, 1u);
    EXPECT_EQ(session->stats().messages, 0u);
}

// A refused write does not hold back its neighbours: three of the six go out and three are
// reported, so the batch fails even though part of it reached the device.
TEST(IoSerialSessionTest, WritesSendOneLineEachAndPublishAtOnce) {
    auto [link, script] = device("IO::OUT:INT:speed=1\r\nIO::OUT:BOOL:run=0\r\nIO::END\r\n");
    auto session = open(std::move(link));
    ASSERT_TRUE(session);
    // Forgets the LIST line sent while opening, leaving just the lines of this batch to compare.
    script->writes.clear();

    std::vector<WriteRequest> writes = {
        {"speed", 7.0},             // sent as an integer, published as given
        {"speed", "abc"},           // no integer reading: refused, nothing sent
        {"run", "maybe"},           // no truth word: false
        {"label", "hi"},            // never discovered: sent as text
        {"label", "a\r\nrun=1"},   // would inject a second line: refused
        {"x=y", 1},                 // would write another variable: refused
    };
    auto r = run_task([&]() { return session->write_values(writes); });
    ASSERT_FALSE(r.has_value());
    std::vector<std::string> sent;
    for (const auto& w : script->writes) sent.push_back(text_of(w));
    EXPECT_EQ(sent, (std::vector<std::string>{"speed=7\r\n", "run=0\r\n", "label=hi\r\n"}));

    // Failures are listed in batch order: "abc", the label with a line break, then "x=y". The
    // "maybe" for run is missing because it converts to 0 and is no failure.
    const auto* failures = r.error().failures();
    ASSERT_TRUE(failures);
    ASSERT_EQ(failures->failures.size(), 3u);
    EXPECT_EQ(failures->failures[0].names, std::vector<std::string>{"speed"});
    EXPECT_EQ(failures->failures[0].message, "cannot write \"abc\" as an integer");
    EXPECT_EQ(failures->failures[0].error_class, WriteErrorClass::GiveUp);
    EXPECT_EQ(failures->failures[1].message,
              "cannot write \"a\\r\\nrun=1\" to 'label': a value must not contain CR or LF");
    EXPECT_EQ(failures->failures[2].names, std::vector<std::string>{"x=y"});
    // The counter rises once for the batch, not once for each of the three refused writes.
    EXPECT_EQ(session->stats().writes_bad, 1u);

    script->push_text("IO::OUT::other=1\r\n");  // keeps the poll from waiting its second
    auto values = poll(*session);
    // The poll reports what the caller wrote, not the text that was sent: 7.0 although "7" went
    // out, and "maybe" although "0" did.
    EXPECT_EQ(value_of(values, "speed"), 7.0);
    // The check above would also accept an integer 7, so the floating-point type is tested
    // separately.
    EXPECT_TRUE(value_of(values, "speed").is_number_float());
    EXPECT_EQ(value_of(values, "run"), "maybe");
}

// Zero bytes alone do not mean the stream has ended; what matters is whether the link is still
// connected. Discovery reads on past the empty message and finds the end marker, where the same
// read on a disconnected link would fail.
TEST(IoSerialSessionTest, AnEmptyMessageOfALinkThatStaysIsNoEnd) {
    auto [link, script] = device("");
    // Replaces the handler set by device(), so the empty answer passed there is never sent.
    script->on_write = [](std::span<const std::uint8_t>, CommScript& s) {
        s.push_text("IO::IN:INT:n=1\r\n");
        s.push_eof();  // 0 bytes while the link stays connected
        s.push_text("IO::END\r\n");
    };
    auto session = open(std::move(link));
    ASSERT_TRUE(session);
    ASSERT_EQ(session->take_discovered_variables()->size(), 1u);
    // The order matters: the first poll meets the empty message and returns the old value 1, and
    // n=2 stays queued for the second.
    script->push_eof();
    script->push_text("n=2\r\n");
    EXPECT_EQ(value_of(poll(*session), "n"), 1);  // the empty message ended the wait, nothing more
    EXPECT_EQ(value_of(poll(*session), "n"), 2);
    EXPECT_EQ(session->stats().reads_bad, 0u);
}

// The text "bad" is refused during conversion and gets its own failure, before the link is
// involved. Writing a=2 then hits the broken link, and b and c are reported with it in one shared
// failure. That is why a is named twice in the message.
TEST(IoSerialSessionTest, ALinkFailureFailsTheRestOfTheBatch) {
    auto [link, script] = device("IO::OUT:INT:a=1\r\nIO::END\r\n");
    auto session = open(std::move(link));
    ASSERT_TRUE(session);
    // Set after opening, because the same error during discovery would already have stopped the
    // LIST request.
    script->write_error = CommError::io("broken pipe");
    std::vector<WriteRequest> writes = {{"a", "bad"}, {"a", 2}, {"b", 3}, {"c", 4}};
    auto r = run_task([&]() { return session->write_values(writes); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()),
              "a: cannot write \"bad\" as an integer; a, b, c: i/o error: broken pipe");
    // The class tells the two apart: a value that cannot be converted is GiveUp, a broken link is
    // LinkFault.
    EXPECT_EQ(r.error().failures()->failures[1].error_class, WriteErrorClass::LinkFault);
}

TEST(IoSerialSessionTest, AnEmptyBatchSucceeds) {
    auto [link, script] = device("IO::END\r\n");
    auto session = open(std::move(link));
    ASSERT_TRUE(session);
    auto r = run_task([&]() { return session->write_values({}); });
    EXPECT_TRUE(r.has_value());
}

TEST(IoSerialSystemTest, Descriptor) {
    const IoSerialSystem& sys = ioserial_system();
    EXPECT_EQ(sys.io_type(), "IoSerial");
    EXPECT_EQ(sys.kind(), IoKind::Field);
    EXPECT_EQ(sys.settings_view_id(), "io.ioserial.settings");
    EXPECT_EQ(sys.default_comm_type(), CommType::TcpClient);
    // Vectors compare element by element, so the order of the link types is checked too, not just
    // which ones are present.
    const std::vector<CommType> comm = {CommType::TcpClient, CommType::TcpServer, CommType::Serial,
                                        CommType::WebSerial, CommType::WebSocket, CommType::WsServer,
                                        CommType::Bluetooth, CommType::NamedPipe};
    EXPECT_EQ(sys.supported_comm_types(), comm);
    const IoSettings settings = sys.default_settings();
    EXPECT_EQ(settings.io_type(), "IoSerial");
    EXPECT_EQ(settings.settings_view_id(), "io.ioserial.settings");
    EXPECT_TRUE(settings.variables().empty());
    EXPECT_TRUE(settings.extra_tabs().empty());
    EXPECT_TRUE(sys.variable_fields().empty());
    EXPECT_TRUE(sys.settings_fields().empty());
    // Even a default configuration yields no reply timeout, which fits a protocol where writes are
    // not answered.
    EXPECT_FALSE(sys.reply_timeout(IoConfig{}).has_value());
    EXPECT_FALSE(sys.manages_own_transport());
    EXPECT_TRUE(sys.create_server(IoConfig{}, request_log_new()).has_value());
}

}  // namespace
}  // namespace wb::io::ioserial
