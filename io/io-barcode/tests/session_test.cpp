// The Barcode session against a scripted scanner, its targets and its code cutting.

#include "barcode_session.hpp"
#include "wirebench/io/barcode/system.hpp"
#include "vars.hpp"

#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

namespace wb::io::barcode {
namespace {

using test::var;
using testing::CommScript;
using testing::run_task;
using testing::scripted_comm;

// A code that is blank after trimming counts as absent, so b and c end up like d, which has none.
// The unrelated parameter of n is ignored, and the targets keep the order of the variables.
TEST(BarcodeTargetTest, MatchCodesAreTrimmedAndBlankOnesIgnored) {
    VariableDef other = var("n");
    other.parameters["Other"] = "x";
    const auto targets = barcode_build_targets({var("a", "  123 "), var("b", ""), var("c", " \t "), var("d"), other,
                                                var("e", "ABC-123")});
    const std::vector<BarcodeTarget> want = {
        {"a", "123"}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", std::nullopt}, {"n", std::nullopt},
        {"e", "ABC-123"},
    };
    EXPECT_EQ(targets, want);
}

// The literals stand for raw bytes from the link, so \xE9 is one ISO-8859-1 character here and not
// a piece of UTF-8.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BarcodeCutterTest, CodesEndAtCrOrLf) {
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::vector<std::string>> codes;  // per read
        // What still waits for its line end after the last read, already converted to UTF-8.
        std::string partial;
    };
    // A code may be split over reads, as AB and its CR LF are. Empty lines give no code, which is
    // why the LF after a CR does not count as a second one. FF 80 without a line end is held as C3
    // BF C2 80.
    const std::vector<Case> cases = {
        {{"ABC-123\r\n"}, {{"ABC-123"}}, ""},
        {{"A1\rB2\n"}, {{"A1", "B2"}}, ""},
        {{"AB", "\r\n"}, {{}, {"AB"}}, ""},
        {{"\r\n", "\n\n\r"}, {{}, {}}, ""},
        {{"caf\xE9\n"}, {{"caf\xC3\xA9"}}, ""},
        {{"\xFF\x80x"}, {{}}, "\xC3\xBF\xC2\x80x"},
        {{"12\n3"}, {{"12"}}, "3"},
    };
    for (const auto& c : cases) {
        // One cutter for all reads of a case, because the unfinished text has to carry over from
        // read to read.
        CodeCutter cutter;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            auto in = bytes(c.reads[i]);
            EXPECT_EQ(cutter.push(in), c.codes[i]) << c.reads[0];
        }
        EXPECT_EQ(cutter.partial(), c.partial) << c.reads[0];
    }
}

TEST(BarcodeCutterTest, AnEndlessCodeIsDroppedWhole) {
    // With a limit of 4, abcdef is too long and nothing of it is held. Its rest, ghi, comes with
    // the next read and must be dropped up to the line end, not taken for a code; xy is then cut
    // as usual.
    CodeCutter cutter(4);
    auto a = bytes("ok\nabcdef");
    EXPECT_EQ(cutter.push(a), std::vector<std::string>{"ok"});
    EXPECT_TRUE(cutter.partial().empty());
    auto b = bytes("ghi\r\nxy\n");
    EXPECT_EQ(cutter.push(b), std::vector<std::string>{"xy"});
}

// A session on a scripted link: the test queues bytes, errors or the end of the stream in script
// and sees their effect through poll. The script also records what the session writes, so a test
// can show that nothing was sent.
struct Scanner {
    std::shared_ptr<CommScript> script;
    std::unique_ptr<IoSession> session;

    explicit Scanner(std::vector<VariableDef> vars) {
        auto [link, s] = scripted_comm();
        script = s;
        IoConfig config;
        config.variables = std::move(vars);
        CommPtr owned = std::move(link);
        auto r = run_task([&]() { return barcode_system().open_session(std::move(owned), config); });
        session = std::move(*r);
    }
    std::map<std::string, nlohmann::json> poll() {
        auto values = run_task([&]() { return session->poll(); });
        std::map<std::string, nlohmann::json> out;
        for (auto& u : values) {
            EXPECT_TRUE(u.ok);
            // A second update for the same name would overwrite the first unnoticed. The test with
            // a repeated name therefore polls the session directly and counts the updates.
            out[u.name] = u.value;
        }
        return out;
    }
};

using Values = std::map<std::string, nlohmann::json>;

TEST(BarcodeSessionTest, AMatchShowsTrueForOnePoll) {
    Scanner sc({var("code"), var("ok", "ABC-123"), var("other", "X")});
    EXPECT_EQ(sc.session->stats().subscriptions, 2u);
    // A scanner sends on its own, so opening the session must not write a request to it.
    EXPECT_TRUE(sc.script->writes.empty());

    sc.script->push_text("ABC-123\r\n");
    EXPECT_EQ(sc.poll(), (Values{{"code", "ABC-123"}, {"ok", true}, {"other", false}}));
    EXPECT_EQ(sc.session->stats().messages, 1u);

    // Bytes without a complete code: the next poll shows the match gone, the code kept.
    sc.script->push_text("A1");
    // A1 has no line end yet and is held for the next read. No code was completed in this poll, so
    // "ok" falls back to false.
    EXPECT_EQ(sc.poll(), (Values{{"code", "ABC-123"}, {"ok", false}, {"other", false}}));

    // Two codes in one read: the text shows the last, a match is any of them.
    sc.script->push_text("\rX\n");
    // The CR completes the A1 held from the previous poll and the LF completes X. "code" shows X,
    // the later of the two.
    EXPECT_EQ(sc.poll(), (Values{{"code", "X"}, {"ok", false}, {"other", true}}));
    // One message from the first poll plus A1 and X make 3. The three good reads are the three
    // polls, including the one that completed no code.
    EXPECT_EQ(sc.session->stats().messages, 3u);
    EXPECT_EQ(sc.session->stats().reads_good, 3u);

    sc.session->reset_stats();
    EXPECT_EQ(sc.session->stats().subscriptions, 0u);
}

TEST(BarcodeSessionTest, TheFirstPollPublishesTheInitialValues) {
    Scanner sc({var("code"), var("ok", "1"), var("code")});
    sc.script->push_text("\r\n");  // activity without a code keeps the poll from waiting
    const auto values = run_task([&]() { return sc.session->poll(); });
    ASSERT_EQ(values.size(), 2u);  // a name given twice is one variable
    // Nothing was scanned yet, so the text is empty and the match false, the same values the
    // simulator reports before its first code.
    EXPECT_EQ(values[0].value, "");
    EXPECT_EQ(values[1].value, false);
}

TEST(BarcodeSessionTest, ALinkFailureIsABadReadThatKeepsTheValues) {
    Scanner sc({var("code")});
    sc.script->push_text("C1\n");
    // The code and the error are both queued before the single poll. The code that came first must
    // still be shown, and the failure appears in the statistics instead of as a failed value.
    sc.script->push_error(CommError::io("reset"));
    EXPECT_EQ(sc.poll(), (Values{{"code", "C1"}}));
    EXPECT_EQ(sc.session->stats().reads_bad, 1u);

    // The end of the stream is no error: the link reports itself closed.
    sc.script->push_text("C2\n");
    sc.script->push_eof();
    // C2 arrived before the end of the stream and is still shown. The count of bad reads stays at
    // the 1 from the error above.
    EXPECT_EQ(sc.poll(), (Values{{"code", "C2"}}));
    EXPECT_EQ(sc.session->stats().reads_bad, 1u);
}

TEST(BarcodeSessionTest, WritesAreRefusedForEveryName) {
    Scanner sc({var("code"), var("ok", "1")});
    std::vector<WriteRequest> writes = {{"code", "x"}, {"ok", true}};
    auto r = run_task([&]() { return sc.session->write_values(writes); });
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().failures());
    const auto& failures = r.error().failures()->failures;
    // One entry names both variables, since they are refused for the same reason.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].names, (std::vector<std::string>{"code", "ok"}));
    EXPECT_EQ(failures[0].message, "a barcode scanner cannot be written to");
    // GiveUp, because trying again can never succeed on a device that is only read.
    EXPECT_EQ(failures[0].error_class, WriteErrorClass::GiveUp);
    EXPECT_TRUE(sc.script->writes.empty());

    // With no names there is nothing to refuse, so an empty list is a success.
    auto empty = run_task([&]() { return sc.session->write_values({}); });
    EXPECT_TRUE(empty.has_value());
}

TEST(BarcodeSystemTest, Descriptor) {
    const BarcodeSystem& sys = barcode_system();
    EXPECT_EQ(sys.io_type(), "Barcode");
    EXPECT_EQ(sys.kind(), IoKind::Field);
    EXPECT_EQ(sys.settings_view_id(), "io.barcode.settings");
    EXPECT_EQ(sys.default_comm_type(), CommType::TcpClient);
    const std::vector<CommType> comm = {CommType::Serial, CommType::WebSerial, CommType::TcpClient,
                                        CommType::WebSocket};
    EXPECT_EQ(sys.supported_comm_types(), comm);
    const IoSettings settings = sys.default_settings();
    EXPECT_EQ(settings.io_type(), "Barcode");
    EXPECT_EQ(settings.kind(), IoKind::Field);
    EXPECT_TRUE(settings.variables().empty());
    EXPECT_EQ(sys.variable_fields(),
              std::vector<FieldDescriptor>{FieldDescriptor("BarcodeMatch", "Match code", FieldString{})});
    EXPECT_TRUE(sys.settings_fields().empty());
    // A scanner speaks only when something is scanned, so silence must not count as a missing
    // reply.
    EXPECT_FALSE(sys.reply_timeout(IoConfig{}).has_value());
    EXPECT_FALSE(sys.keep_comm_on_timeout(IoConfig{}));
    EXPECT_FALSE(sys.supports_memory());
    // A configuration without variables still gives a server; it has no targets, and writes to it
    // go out as text.
    EXPECT_TRUE(sys.create_server(IoConfig{}, request_log_new()).has_value());
}

}  // namespace
}  // namespace wb::io::barcode
