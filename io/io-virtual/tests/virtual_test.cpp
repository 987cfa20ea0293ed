/*
 * Exercises the in-memory driver in three steps: the descriptor and the initial-value rule on
 * their own, then a session through direct poll and write calls, then the same kind of session
 * driven by SessionEngine against a fake host. The helpers build variables, open a session and run
 * its coroutines to completion, so the tests read as plain sequential code.
 */
#include "wirebench/io/virtual/system.hpp"

#include "wirebench/core/session_engine.hpp"
#include "wirebench/testing/fake_engine_host.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace wb::io::virtual_io {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using wb::testing::FakeEngineHost;
using wb::testing::run_task;

// Without an initial text the parameter is left out altogether; passing an empty text stores a
// blank parameter, which is a separate case in InitialValues.
VariableDef var(std::string name, std::string type, std::optional<std::string> initial = std::nullopt) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    if (initial) v.parameters["InitialValue"] = *initial;
    return v;
}

// A failed open records a non-fatal failure and returns null, so each test asserts the pointer
// before it uses the session.
IoSessionPtr open(std::vector<VariableDef> variables) {
    IoConfig config;
    config.variables = std::move(variables);
    auto session = run_task([&] { return virtual_io_system().open_own_session(config); });
    EXPECT_TRUE(session);
    return session ? std::move(*session) : nullptr;
}

std::vector<ValueUpdate> poll(IoSession& s) {
    return run_task([&] { return s.poll(); });
}

TEST(VirtualDriverTest, Descriptor) {
    const IoSystem& sys = virtual_io_system();
    EXPECT_EQ(sys.kind(), IoKind::Virtual);
    EXPECT_EQ(sys.io_type(), "Virtual");
    EXPECT_EQ(sys.settings_view_id(), "io.virtual.settings");
    EXPECT_EQ(sys.default_comm_type(), CommType::None);
    EXPECT_EQ(sys.supported_comm_types(), std::vector<CommType>{CommType::None});
    EXPECT_TRUE(sys.manages_own_transport());
    // The driver does not override this, nor reply_timeout and create_server below, so these
    // checks pin the inherited defaults it relies on.
    EXPECT_FALSE(sys.supports_memory());
    EXPECT_EQ(sys.variable_fields(),
              std::vector<FieldDescriptor>{FieldDescriptor("InitialValue", "Initial value", FieldString{})});
    EXPECT_TRUE(sys.settings_fields().empty());
    const IoSettings settings = sys.default_settings();
    EXPECT_EQ(settings.io_type(), "Virtual");
    EXPECT_TRUE(settings.variables().empty());
    EXPECT_EQ(settings.settings(), json::object());
    EXPECT_EQ(sys.reply_timeout(IoConfig{}), std::nullopt);
    auto server = sys.create_server(IoConfig{}, request_log_new());
    ASSERT_FALSE(server);
    EXPECT_EQ(to_string(server.error()), "protocol has no server");
}

TEST(VirtualDriverTest, InitialValues) {
    struct Case {
        VariableDef variable;
        json expected;
    };
    // The type matters only while the text is missing or blank. Once there is text, the type is
    // ignored: 12.5 stays a fraction and "abc" stays a string, both on an Int16 variable.
    const std::vector<Case> cases = {
        {var("i16", "Int16 LittleEndian"), 0},
        {var("bool", "Bool"), false},
        {var("real", "Double LittleEndian"), 0.0},
        {var("text", "UTF-8"), ""},
        {var("bytes", "Bytes"), nullptr},
        {var("unknown", "NoSuchType"), nullptr},
        {var("padded number", "Int16 LittleEndian", " \t12.5 "), 12.5},
        {var("not json", "Int16 LittleEndian", "abc"), "abc"},
        {var("quoted", "Int16 LittleEndian", "\"abc\""), "abc"},
        {var("literal", "Int16 LittleEndian", "true"), true},
        {var("array", "Int16 LittleEndian", "[1, {\"b\": 2}]"), json::parse(R"([1, {"b": 2}])")},
        {var("empty", "Bool", ""), false},
        {var("blank", "Int16 LittleEndian", "   "), 0},
        {var("blank unknown", "NoSuchType", " "), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.name);
        const json initial = virtual_initial_value(c.variable);
        EXPECT_EQ(initial, c.expected);
        EXPECT_EQ(initial.is_number_float(), c.expected.is_number_float());  // 0 and 0.0 compare equal
    }
}

TEST(VirtualDriverTest, PollAndWriteThroughTheSession) {
    // The name "dup" stands at positions 1 and 3, and only the later one has an initial value. The
    // poll must still answer four values, not three.
    auto session = open({var("a", "Int16 LittleEndian"), var("dup", "Bool"), var("b", "Bool"), var("dup", "Bool", "7")});
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->is_connected());
    EXPECT_EQ(session->cycle_mode(), CycleMode::Polled);
    EXPECT_EQ(session->take_discovered_variables(), std::nullopt);

    auto values = poll(*session);
    ASSERT_EQ(values.size(), 4u);
    // Both variables named "dup" show the later one's value.
    EXPECT_EQ(values[1].value, 7);
    EXPECT_EQ(values[3].value, 7);
    for (const auto& v : values) EXPECT_TRUE(v.ok);

    // The text goes into an Int16 variable unchecked, and "stranger" names no variable, so the
    // next poll must still have four values.
    std::vector<WriteRequest> writes = {{"a", "text into Int16"}, {"stranger", 1}, {"b", true}};
    auto written = run_task([&] { return session->write_values(writes); });
    EXPECT_TRUE(written);
    values = poll(*session);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].name, "a");
    EXPECT_EQ(values[0].value, "text into Int16");
    EXPECT_EQ(values[2].value, true);

    // Counted per call, not per value: two polls, and one write_values call that carried three
    // requests.
    EXPECT_EQ(session->stats().reads_good, 2u);
    EXPECT_EQ(session->stats().writes_good, 1u);
    session->reset_stats();
    EXPECT_EQ(session->stats().reads_good, 0u);

    // The session has no memory write of its own, so the inherited refusal answers.
    auto memory = run_task([&] { return session->write_memory(0, 0, {1}); });
    ASSERT_FALSE(memory);
    EXPECT_EQ(to_string(memory.error()), "protocol does not support memory write");
}

TEST(VirtualDriverTest, EngineCycleWritesThenPublishesTheWrittenValue) {
    auto session = open({var("speed", "Int16 LittleEndian", "5"), var("on", "Bool")});
    ASSERT_TRUE(session);
    FakeEngineHost host;
    SessionEngine<FakeEngineHost> engine(engine_event_timing(*session), session->take_value_sources(), 100ms,
                                         std::chrono::steady_clock::now());

    auto first = run_task([&] { return engine.run_cycle(host, *session); });
    EXPECT_TRUE(first);
    ASSERT_EQ(host.published.size(), 1u);
    EXPECT_TRUE(host.published[0].first);
    ASSERT_EQ(host.published[0].values.size(), 2u);
    EXPECT_EQ(host.published[0].values[0].value, 5);
    EXPECT_EQ(host.published[0].values[1].value, false);

    // Queued for the next cycle. Had the engine polled before writing, the second publication
    // would still show false for "on".
    host.pending_writes = {{"on", true}};
    auto second = run_task([&] { return engine.run_cycle(host, *session); });
    EXPECT_TRUE(second);
    ASSERT_EQ(host.reported_writes.size(), 1u);
    // The write succeeded as a whole, and no outcome is listed for the single variable.
    EXPECT_TRUE(host.reported_writes[0].outcomes.empty());
    ASSERT_EQ(host.published.size(), 2u);
    EXPECT_FALSE(host.published[1].first);
    EXPECT_EQ(host.published[1].values[1].value, true);
    ASSERT_EQ(host.stats.size(), 2u);
    // Only the second cycle had something to write, so its statistics show one write.
    EXPECT_EQ(host.stats[1].stats.writes_good, 1u);
    EXPECT_EQ(host.stats[1].cycle_mode, CycleMode::Polled);
}

}  // namespace
}  // namespace wb::io::virtual_io
