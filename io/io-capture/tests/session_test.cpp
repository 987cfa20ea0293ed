/*
 * Feeds fixed bytes and text through the parts of the capture driver and compares what comes out,
 * first the UTF-8 decoder, the message cutter and the key bindings alone, then a whole session
 * over a scripted comm. A session test queues reads on the script, runs a poll to its end through
 * run_task and checks the updates, the last record and the counters. Undecoded bytes, unfinished
 * messages and captured values all outlive a poll, so the order of pushes and polls within a test
 * matters. Helpers near the middle build the settings, variables and fixture these tests share.
 */
#include "capture_session.hpp"
#include "utf8_stream.hpp"
#include "wirebench/io/capture/system.hpp"

#include "wirebench/core/json/read.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

namespace wb::io::capture {
namespace {

using testing::run_task;

// Converts char by char, so bytes above 0x7F and embedded zeros in the view survive as they are.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::string kFffd = "\xEF\xBF\xBD";

TEST(CaptureUtf8Test, DecodesAcrossChunksAndReplacesWhatIsIllFormed) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> texts;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: "\xFFa"
    // would be one oversized escape, not 0xFF and a letter. The number of replacements follows the
    // longest valid start: E2 82 could begin a three-byte character, so the pair gives one, while
    // A0 may not follow ED, so ED A0 80 gives three.
    const Case cases[] = {
        {"two-byte character split", {"\xC3", "\xA9!"}, {"", "\xC3\xA9!"}},
        {"four-byte character in three reads", {"a\xF0\x9F", "\x98", "\x80"}, {"a", "", "\xF0\x9F\x98\x80"}},
        {"stray bytes", {"\xFF" "a\x80"}, {kFffd + "a" + kFffd}},
        {"broken sequence counts once", {"\xE2\x82" "A"}, {kFffd + "A"}},
        {"broken across chunks", {"\xE2\x82", "A"}, {"", kFffd + "A"}},
        {"surrogate encodings", {"\xED\xA0\x80"}, {kFffd + kFffd + kFffd}},
        {"overlong encodings", {"\xC0\xAF"}, {kFffd + kFffd}},
        {"above U+10FFFF", {"\xF4\x90\x80\x80"}, {kFffd + kFffd + kFffd + kFffd}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The decoder keeps an unfinished character between calls, so each case needs its own.
        Utf8Stream s;
        std::vector<std::string> got;
        for (const auto& chunk : c.chunks) got.push_back(s.decode(bytes(chunk)));
        EXPECT_EQ(got, c.texts);
    }
    // After "x" the bytes E2 82 are held back, not replaced, since the next chunk could complete
    // them. flush() gives them up as a single replacement and clears them, which is why a second
    // flush() returns nothing.
    Utf8Stream s;
    EXPECT_EQ(s.decode(bytes("x\xE2\x82")), "x");
    EXPECT_TRUE(s.holding());
    EXPECT_EQ(s.flush(), kFffd);
    EXPECT_EQ(s.flush(), "");
    EXPECT_EQ(utf8_lossy(bytes("\xC3")), kFffd);
}

TEST(CaptureCutterTest, CutsMessagesOutOfTheRunningText) {
    struct Case {
        const char* name;
        bool stream;
        const char* end;  // null: cut at line feeds
        std::size_t cap;
        std::vector<std::string> pushes;
        // One inner list for each push, so a case also fixes when a message comes out and not just
        // its text.
        std::vector<std::vector<std::string>> messages;
        std::string buffered;
    };
    // With a cap of 8, "0123456" still fits, but "789" makes ten bytes; the rest of that message,
    // "ab" up to the line feed, goes too, and "next" is the first one kept. In the "#" case with a
    // cap of 4, "g" is the tail of the oversized message, so only "h" remains. Exactly 8 bytes are
    // allowed. The pattern "x*" matches empty before "a", before "b" and at the end, which cuts
    // "ab" into "", "a" and "b".
    const Case cases[] = {
        {"lines, empty ones dropped", true, nullptr, 100, {"a=1\r\nb=2\r\n\r\nc=", "\n"}, {{"a=1", "b=2"}, {"c="}}, ""},
        {"only trailing CRs go", true, nullptr, 100, {"a\rb\r\r\n"}, {{"a\rb"}}, ""},
        {"end pattern, empty message kept", true, "#", 100, {"x#y##z"}, {{"x", "y", ""}}, "z"},
        {"end pattern completes later", true, "\r\n", 100, {"a\r", "\nb"}, {{}, {"a"}}, "b"},
        {"end pattern with empty matches", true, "x*", 100, {"ab"}, {{"", "a", "b"}}, ""},
        {"no stream: each push is one message", false, "#", 100, {"AB", "CD", ""}, {{"AB"}, {"CD"}, {}}, ""},
        {"message of the full size kept", true, nullptr, 8, {"01234567", "\n"}, {{}, {"01234567"}}, ""},
        {"oversized message dropped whole", true, nullptr, 8, {"0123456", "789", "ab\nnext\n"}, {{}, {}, {"next"}}, ""},
        {"oversized message dropped, empty end too", true, nullptr, 8, {"0123456789", "\nnext\n"}, {{}, {"next"}}, ""},
        {"oversized with end pattern", true, "#", 4, {"abcdef", "g#h#"}, {{}, {"h"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the cutter, which gets a pointer to it, so that it is destroyed after
        // the cutter.
        std::optional<Regex> end;
        if (c.end) end = Regex::compile(c.end).value();
        MessageCutter cutter(c.stream, end ? &*end : nullptr, c.cap);
        std::vector<std::vector<std::string>> got;
        for (const auto& p : c.pushes) got.push_back(cutter.push(p));
        EXPECT_EQ(got, c.messages);
        EXPECT_EQ(cutter.buffered(), c.buffered);
    }
}

TEST(CaptureBindingTest, KeyIsTheTrimmedCaptureKeyOrTheName) {
    // A is trimmed to "Temp", and B falls back to its name because its key is blank. The name
    // itself is not trimmed, so " C " keeps its spaces. A and D share one key, which is allowed:
    // both bindings stay, in the order of the variables.
    std::vector<VariableDef> vars(4);
    vars[0].name = "A";
    vars[0].parameters["CaptureKey"] = "  Temp ";
    vars[1].name = "B";
    vars[1].parameters["CaptureKey"] = "   ";
    vars[2].name = " C ";
    vars[3].name = "D";
    vars[3].parameters["CaptureKey"] = "Temp";
    const std::vector<CaptureBinding> expected{{"A", "Temp"}, {"B", "B"}, {" C ", " C "}, {"D", "Temp"}};
    EXPECT_EQ(make_bindings(vars), expected);
}

nlohmann::json parse(std::string_view text) { return wb::json::parse(text).value(); }

// Returns a refused open as an error instead of throwing, so that a test can check its text. The
// comm is moved from inside the lambda, which therefore can run only once.
SessionResult<IoSessionPtr> open(CommPtr comm, const nlohmann::json& settings, std::vector<VariableDef> vars = {}) {
    IoConfig config;
    config.settings = settings;
    config.variables = std::move(vars);
    return run_task([&]() { return capture_system().open_session(std::move(comm), config); });
}

TEST(CaptureSessionTest, PatternsThatDoNotCompileFailTheOpen) {
    struct Case {
        const char* settings;
        const char* error;  // null: opens
    };
    // A pattern is compiled only where it will be used: endRegex while streaming, splitRegex with
    // the RegExSplit format, and an item's value with a regex grabber. A broken pattern elsewhere
    // does not stop the open. Items are counted from 1 in the message. The R"j( delimiter is
    // needed where the JSON itself contains a parenthesis followed by a quote.
    const Case cases[] = {
        {R"({"endRegex": "("})", "invalid regular expression in endRegex \"(\": missing ): ("},
        {R"({"endRegex": "(", "stream": false})", nullptr},
        {R"({"endRegex": "(?<=a)b"})", "invalid regular expression in endRegex \"(?<=a)b\": invalid perl operator: (?<"},
        {R"({"splitRegex": "[", "format": "RegExSplit"})", "invalid regular expression in splitRegex \"[\": missing ]: ["},
        {R"({"splitRegex": "[", "format": "Csv"})", nullptr},
        {R"j({"gridData": {"items": [{"grabber": "GrabDate"}, {"grabber": "GrabParamRegEx", "value": "a)"}]}})j",
         "invalid regular expression in grabber item 2 (GrabParamRegEx) \"a)\": unexpected ): a)"},
        {R"({"gridData": {"items": [{"grabber": "GrabSingleValue", "value": "("}, {"grabber": "Nope", "value": "("}]}})",
         nullptr},
        {R"j({"endRegex": "(?<name>#)", "gridData": {"items": [{"grabber": "GrabSingleRegEx", "value": "(?<Value>x)"}]}})j",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        auto [comm, script] = testing::scripted_comm();
        auto session = open(std::move(comm), parse(c.settings));
        if (!c.error) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a session that opened.
            EXPECT_TRUE(session.has_value()) << to_string(session.error());
            continue;
        }
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(to_string(session.error()), c.error);
    }
}

// Keeps the script next to the session, because the comm has been moved into the session and the
// script is how a test still feeds and inspects it.
struct Fixture {
    std::shared_ptr<testing::CommScript> script;
    IoSessionPtr session;

    std::vector<ValueUpdate> poll() {
        return run_task([&]() { return session->poll(); });
    }
    // The cast is unchecked and relies on the session coming from capture_system(), as
    // open_fixture() arranges.
    CaptureSession& capture() { return static_cast<CaptureSession&>(*session); }
};

// Throws when the open is refused, which fails the test with the error text before an absent
// session can be used.
Fixture open_fixture(const char* settings, std::vector<VariableDef> vars) {
    auto [comm, script] = testing::scripted_comm();
    auto session = open(std::move(comm), parse(settings), std::move(vars));
    if (!session) throw std::runtime_error(to_string(session.error()));
    return Fixture{script, std::move(*session)};
}

// An empty key leaves CaptureKey unset, so the variable is bound by its name.
VariableDef var(std::string name, std::string key = {}) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = "Float64";
    if (!key.empty()) v.parameters["CaptureKey"] = std::move(key);
    return v;
}

// Also expects each update to be good: a variable nothing was captured for is reported as null
// without an error.
std::vector<nlohmann::json> values_of(const std::vector<ValueUpdate>& updates) {
    std::vector<nlohmann::json> out;
    for (const auto& u : updates) {
        EXPECT_TRUE(u.ok);
        EXPECT_EQ(u.error, "");
        out.push_back(u.value);
    }
    return out;
}

// The unknown first grabber stays in the list but captures nothing. Selection bounds count from 0
// and include both ends: on "P=1.25", 0 to 0 gives the key "P", which the mapping turns into
// "Pressure", and 2 to 9 gives "1.25", cut short at the end of the text.
constexpr const char* kTempSettings = R"j({"gridData": {"items": [
    {"grabber": "GrabSomething"},
    {"grabber": "GrabSingleRegEx", "key": "Temp", "value": "T=(?<value>[0-9.]+)"},
    {"grabber": "GrabSingleKeyValue", "useMapping": true,
     "selections": [[true, "Key", 0, 0, 0], [true, "Value", 0, 2, 9]]},
    {"grabber": "GrabParamRegEx", "key": "unit", "value": "[0-9]([A-Z])$"}
  ]},
  "keyMapping": [{"key": "P", "value": "Pressure"}]})j";

TEST(CaptureSessionTest, PollsShowTheLastValueCapturedUnderEachKey) {
    auto f = open_fixture(kTempSettings, {var("temp", "  Temp "), var("Temp"), var("p", "Pressure"), var("never")});
    EXPECT_EQ(f.capture().settings().grid_data.items.size(), 4u);

    // One read carries two whole messages, an empty line that is dropped, and the start of a
    // third. "P=1.25" does not match the Temp pattern, so 21.5 from the message before it stays.
    f.script->push_text("T=21.5C\r\nP=1.25\r\n\r\nT=");
    auto values = values_of(f.poll());
    EXPECT_EQ(values, (std::vector<nlohmann::json>{"21.5", "21.5", "1.25", nullptr}));
    // The unfinished message waits for its line end; the values stay.
    f.script->push_text("22.0K\n");
    values = values_of(f.poll());
    EXPECT_EQ(values, (std::vector<nlohmann::json>{"22.0", "22.0", "1.25", nullptr}));

    const auto& last = f.capture().last_record();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->text, "T=22.0K");
    EXPECT_GT(last->received_at_ms, 1700000000000);
    ASSERT_EQ(last->values.size(), 2u);
    EXPECT_EQ(last->values[0].key, "Temp");
    EXPECT_EQ(last->values[1].key, "T");  // no mapping row for "T"
    // GrabParamRegEx fills the record's parameters, not its values, so "unit" is missing from the
    // two values above.
    EXPECT_EQ(last->parameters, (std::map<std::string, std::string>{{"unit", "K"}}));
    EXPECT_FALSE(last->marks.empty());

    // A silent device: the poll gives up waiting and still answers every variable.
    values = values_of(f.poll());
    EXPECT_EQ(values, (std::vector<nlohmann::json>{"22.0", "22.0", "1.25", nullptr}));
    const SessionStats& stats = f.session->stats();
    // A poll that got no data counts as a good read, so the silent one makes three.
    EXPECT_EQ(stats.reads_good, 3u);
    EXPECT_EQ(stats.reads_bad, 0u);
    EXPECT_EQ(stats.read_time.count, 3u);

    f.session->reset_stats();
    EXPECT_EQ(f.session->stats().reads_good, 0u);
    EXPECT_EQ(f.session->stats().read_time.count, 0u);
}

TEST(CaptureSessionTest, WithoutStreamEachPollIsOneMessage) {
    // The grid data is in array form. In a Csv message the selection's bounds count cells from 0,
    // so 1 to 1 is the second cell: "1" in "a,1".
    auto f = open_fixture(R"({"stream": false, "format": "Csv",
        "gridData": [false, [["GrabSingleValue", false, "", "v", "", 0, 0, 0, [[true, "Value", 0, 1, 1]]]]]})",
                          {var("v")});
    f.script->push_text("a,1\n");
    EXPECT_EQ(values_of(f.poll()), std::vector<nlohmann::json>{"1"});
    f.script->push_text("b,");
    EXPECT_EQ(values_of(f.poll()), std::vector<nlohmann::json>{"1"});  // a message without a second cell
    f.script->push_text("2");
    EXPECT_EQ(values_of(f.poll()), std::vector<nlohmann::json>{"1"});  // "2" alone has no second cell either
    // The record is replaced even by a message that captured nothing, while the variable keeps its
    // older value.
    EXPECT_EQ(f.capture().last_record()->text, "2");
}

TEST(CaptureSessionTest, CharacterSplitBetweenReadsIsDecodedWhole) {
    auto f = open_fixture(R"({"stream": false, "gridData": {"items": [
        {"grabber": "GrabSingleValue", "key": "v", "selections": [{"isEnabled": true, "part": "Value", "left": 0, "right": 3}]}]}})",
                          {var("v")});
    // Two of the three bytes of a character: there is no text yet and so no value, even though
    // each poll's data is otherwise a message of its own.
    f.script->push(bytes("\xE2\x82"));
    EXPECT_EQ(values_of(f.poll()), std::vector<nlohmann::json>{nullptr});
    f.script->push(bytes("\xAC" "5\n"));
    EXPECT_EQ(values_of(f.poll()), std::vector<nlohmann::json>{"\xE2\x82\xAC" "5"});
    // A character cut off by the end of the stream becomes a replacement character.
    f.script->push(bytes("x\xC3"));
    f.script->push_eof();
    // The first poll delivers "x" and holds C3 back; the one that meets the end of the stream
    // flushes it as a message of its own.
    EXPECT_EQ(values_of(f.poll()), std::vector<nlohmann::json>{"x"});
    EXPECT_EQ(values_of(f.poll()), std::vector<nlohmann::json>{kFffd});
}

TEST(CaptureSessionTest, FailedReadCountsBadAndKeepsTheValues) {
    auto f = open_fixture(R"({"gridData": {"items": [{"grabber": "GrabSingleRegEx", "key": "n", "value": "\\d+"}]}})",
                          {var("n")});
    f.script->push_text("n=7\n");
    EXPECT_EQ(values_of(f.poll()), std::vector<nlohmann::json>{"7"});
    // The failure shows only in reads_bad and the connection state; the update itself stays good
    // and carries the last value.
    f.script->push_error(CommError::io("reset"));
    f.script->connected = false;
    EXPECT_EQ(values_of(f.poll()), std::vector<nlohmann::json>{"7"});
    EXPECT_EQ(f.session->stats().reads_bad, 1u);
    EXPECT_EQ(f.session->stats().reads_good, 1u);
    EXPECT_FALSE(f.session->is_connected());
}

TEST(CaptureSessionTest, OversizedMessageIsDroppedAndTheNextOneRead) {
    auto f = open_fixture(R"({"gridData": {"items": [{"grabber": "GrabSingleRegEx", "key": "n", "value": "^n=(\\d+)$"}]}})",
                          {var("n")});
    // The digits would match the anchored pattern if the long message were cut short instead of
    // dropped, and n would then show a huge number instead of 2.
    f.script->push_text("n=1" + std::string(kMaxMessageBytes + 10, '0'));
    f.script->push_text("\nn=2\n");
    // One poll need not empty the script. The bound of 40 makes a session that stops reading fail
    // the test instead of hanging it.
    for (int i = 0; i < 40 && !f.script->reads.empty(); ++i) f.poll();
    EXPECT_EQ(values_of(f.poll()), std::vector<nlohmann::json>{"2"});
    EXPECT_EQ(f.capture().last_record()->text, "n=2");
}

TEST(CaptureSessionTest, WritesAreRefused) {
    auto f = open_fixture("{}", {var("a"), var("b")});
    // An empty write list has nothing to refuse and succeeds.
    auto none = run_task([&]() { return f.session->write_values({}); });
    EXPECT_TRUE(none.has_value());

    std::vector<WriteRequest> writes(2);
    writes[0].name = "a";
    writes[0].value = 1;
    writes[1].name = "b";
    writes[1].value = "x";
    auto refused = run_task([&]() { return f.session->write_values(writes); });
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().failures(), nullptr);
    const auto& failures = refused.error().failures()->failures;
    // Both names share one failure, as they are refused for the same reason, and GiveUp marks it
    // as not worth retrying.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(failures[0].message, "a capture connection cannot be written to");
    EXPECT_EQ(failures[0].error_class, WriteErrorClass::GiveUp);
    EXPECT_TRUE(f.script->writes.empty());

    auto memory = run_task([&]() { return f.session->write_memory(0, 0, {1, 2}); });
    ASSERT_FALSE(memory.has_value());
    EXPECT_EQ(to_string(memory.error()), "protocol does not support memory write");

    EXPECT_EQ(f.session->cycle_mode(), CycleMode::Polled);
    EXPECT_FALSE(f.session->event_timing().has_value());
    EXPECT_FALSE(f.session->take_discovered_variables().has_value());
    EXPECT_TRUE(f.session->take_value_sources().empty());
    EXPECT_TRUE(f.session->poll_blocks().empty());
    EXPECT_TRUE(f.session->memory().empty());
    EXPECT_TRUE(f.session->is_connected());
}

}  // namespace
}  // namespace wb::io::capture
