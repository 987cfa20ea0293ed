// The ORB driver against the fake contract service, and the loaders' one-shot calls.

#include "wirebench/io/orb/client.hpp"
#include "wirebench/io/orb/orb_session.hpp"
#include "wirebench/io/orb/system.hpp"
#include "wirebench/wcf/testing/contract_service.hpp"

#include "wirebench/core/error.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/scoped_env.hpp"

#include <gtest/gtest.h>

namespace wb::io::orb {
namespace {

using namespace wb::wcf::testing;
using nlohmann::json;
using wb::testing::run_task;
using Received = wb::wcf::testing::Received;

// Runs the ORB driver and the one-shot client calls over local TCP against a fake service whose
// reply to each request is chosen by a script. The driver tests build a config around the fake's
// port, open a session, poll it, then compare the returned rows and the requests the fake
// recorded. The client test calls the loader functions directly, with no session. Coroutines are
// run to completion on the test thread's side by a Runtime or by run_task, so each result is ready
// before it is checked.
constexpr std::string_view kE1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kE2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// An absent optional leaves the parameter out altogether, while a blank string stores it; the
// binding checks need both forms. A width of 1 bit makes the binding boolean, and the default of
// 16 does not.
VariableDef var(std::string name, std::optional<std::string> entity, std::optional<std::string> key, std::uint32_t bits = 16) {
    VariableDef v;
    v.name = std::move(name);
    v.size_in_bits = bits;
    if (entity) v.parameters["OrbEntityId"] = *entity;
    if (key) v.parameters["OrbKey"] = *key;
    return v;
}

// The host is padded with spaces on purpose: the poll test later expects a via address without
// them, which shows that the driver trims the setting.
IoConfig config_for(std::uint16_t port, std::vector<VariableDef> variables, json settings = json::object()) {
    IoConfig c;
    c.variables = std::move(variables);
    c.connection = {{"hostname", " 127.0.0.1 "}, {"port", port}};
    c.settings = std::move(settings);
    c.comm_type = CommType::TcpClient;
    return c;
}

// Both arguments go into the markup unescaped, so the value can itself be elements, such as a
// DataType followed by a BinaryValue.
std::string entry(std::string_view key, std::string_view value) {
    return "<KeyValueOfstringBlockValue><Key>" + std::string(key) + "</Key><Value>" + std::string(value) +
           "</Value></KeyValueOfstringBlockValue>";
}

// One reply covering the decoding cases: the data type given as a name, a number or a nested
// Value__ element, values that are missing, and an unsupported type 7. Mode/mode and level/Level
// differ only in case, and their order matters to the key lookup. The second entity is present but
// has no values, so a lookup there fails on the key and not on the entity.
const std::string kBlockData = result_markup(
    "GetBlockData",
    "<BlockAlgInValues><EntityId>" + std::string(kE1) + "</EntityId><BlockInValues>" +
        entry("Flag", "<DataType>Binary</DataType><BinaryValue>5</BinaryValue>") +
        entry("Count", "<DataType><Value__>2</Value__></DataType><BinaryValue>-1</BinaryValue>") +
        entry("Nan", "<DataType>Double</DataType><DoubleValue>NaN</DoubleValue>") +
        entry("Temp", "<DataType>1</DataType><DoubleValue>21.5</DoubleValue>") +
        entry("Label", "<DataType>Text</DataType>") + entry("Speed", "<DataType>3</DataType><TextValue>upper</TextValue>") +
        entry("Mode", "<DataType>3</DataType><TextValue>Mode</TextValue>") +
        entry("mode", "<DataType>3</DataType><TextValue>mode</TextValue>") +
        entry("level", "<DataType>3</DataType><TextValue>level</TextValue>") +
        entry("Level", "<DataType>3</DataType><TextValue>Level</TextValue>") +
        entry("Empty", "<DataType>Binary</DataType>") + entry("Odd", "<DataType>7</DataType>") +
        "</BlockInValues></BlockAlgInValues>"
        "<BlockAlgInValues><EntityId>" + std::string(kE2) + "</EntityId></BlockAlgInValues>");

// Keeps the order of arrival. The kind is tested first, so request_operation is called on
// envelopes only.
std::vector<Received> requests_named(const FakeNetTcpService& fake, std::string_view op) {
    std::vector<Received> out;
    for (auto& r : fake.received()) {
        if (r.kind == Received::Kind::Envelope && request_operation(r) == op) out.push_back(r);
    }
    return out;
}

TEST(OrbDriver, Descriptor) {
    const auto& s = orb_system();
    EXPECT_EQ(s.io_type(), "ORB");
    EXPECT_EQ(s.kind(), IoKind::Plc);
    EXPECT_TRUE(s.manages_own_transport());
    EXPECT_EQ(s.supported_comm_types(), std::vector<CommType>{CommType::TcpClient});
    ASSERT_EQ(s.variable_fields().size(), 3u);
    EXPECT_EQ(s.variable_fields()[0].label, "Entity id (GUID)");
    EXPECT_EQ(s.settings_fields(), std::vector<FieldDescriptor>{timeout_field()});
    EXPECT_EQ(s.reply_timeout(IoConfig{}), std::nullopt);
    EXPECT_EQ(s.default_settings().settings_view_id(), "io.orb.settings");
}

TEST(OrbDriver, BindingChecks) {
    // The first case lacks both parameters and reports the entity id, which fixes the order of the
    // checks. Blank counts as missing, and the id is trimmed before it is measured: " abc " is
    // reported as 3 characters.
    const std::pair<VariableDef, std::string> cases[] = {
        {var("a", std::nullopt, std::nullopt), "no OrbEntityId"},
        {var("b", "  ", "k"), "no OrbEntityId"},
        {var("c", " abc ", "k"), "OrbEntityId abc is not a GUID: expected 32 or 36 characters, got 3"},
        {var("d", std::string(kE1), " "), "no OrbKey"},
    };
    for (const auto& [v, why] : cases) {
        auto b = orb_binding(v);
        ASSERT_FALSE(b.has_value()) << v.name;
        EXPECT_EQ(b.error(), why);
    }
    // Braces around the GUID are accepted even though they make the text 38 characters long, and
    // the key is trimmed like the id.
    auto ok = orb_binding(var("e", "{" + std::string(kE1) + "}", " Speed ", 1));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->key, "Speed");
    EXPECT_TRUE(ok->boolean);
}

TEST(OrbDriver, PollsValuesThroughTheFakeService) {
    wb::testing::Runtime rt;
    FakeNetTcpService fake(contract_script([](const Received&, int, int) { return Answer::body(kBlockData); }));
    const std::string e1(kE1), e2(kE2);
    // flag and flag16 read the same entry at different widths, so the binary value 5 must come
    // back as true for 1 bit and as 5 for 16. bad and nokey sit in the middle of the list to show
    // where variables that cannot be bound end up in the result.
    auto config = config_for(fake.port(), {var("flag", e1, "Flag", 1), var("count", e1, "Count"), var("flag16", e1, "Flag"),
                                           var("nan", e1, "Nan"), var("temp", e1, "Temp"), var("label", e1, "Label"),
                                           var("bad", "abc", "x"), var("speed", e1, "speed"), var("mode", e1, "mode"), var("level", e1, "LEVEL"),
                                           var("other", e2, "Flag"), var("nokey", e1, std::nullopt), var("empty", e1, "Empty"),
                                           var("odd", e1, "Odd"), var("missing", e1, "Nope")});
    auto opened = rt.run(orb_system().open_own_session(config));
    ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
    IoSessionPtr session = std::move(*opened);
    auto values = rt.run(session->poll());
    // Bound variables come first in config order, then the unbindable ones: bad moves from index 6
    // to 13 and nokey from 11 to 14. An exact key match wins, so mode skips the earlier Mode;
    // otherwise case is ignored, so speed finds Speed. NaN becomes null without an error, and a
    // Text entry with no value is an empty string, whereas a Binary entry with no value is an
    // error.
    const std::vector<std::tuple<std::string, json, std::string>> expected = {
        {"flag", true, ""},
        {"count", -1, ""},
        {"flag16", 5, ""},
        {"nan", nullptr, ""},
        {"temp", 21.5, ""},
        {"label", "", ""},
        {"speed", "upper", ""},
        {"mode", "mode", ""},
        {"level", "level", ""},  // no exact match: the first one in the reply, not in byte order
        {"other", nullptr, "not in GetBlockData response"},
        {"empty", nullptr, "unsupported/empty ORB value"},
        {"odd", nullptr, "unsupported/empty ORB value"},
        {"missing", nullptr, "not in GetBlockData response"},
        {"bad", nullptr, "OrbEntityId abc is not a GUID: expected 32 or 36 characters, got 3"},
        {"nokey", nullptr, "no OrbKey"},
    };
    // Must stop the test on a mismatch, since the loop indexes values by the length of expected.
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [name, value, error] = expected[i];
        EXPECT_EQ(values[i].name, name);
        EXPECT_EQ(values[i].value, value) << name;
        EXPECT_EQ(values[i].error, error) << name;
        EXPECT_EQ(values[i].ok, error.empty()) << name;
    }
    // Errors on single variables do not fail the poll: the session stays connected and the
    // exchange counts as one good read.
    EXPECT_TRUE(session->is_connected());
    EXPECT_EQ(session->stats().reads_good, 1u);

    // Any value to write is refused, but an empty write succeeds, and the refusal leaves the
    // connection up.
    auto refused = rt.run(session->write_values({{"temp", 1}}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(to_string(refused.error()).find(kOrbWriteRefusal), std::string::npos);
    EXPECT_TRUE(rt.run(session->write_values({})).has_value());
    EXPECT_TRUE(session->is_connected());
    session.reset();  // dropped without TerminateSequence
    // The record is read only after the connection's script has ended; before that, finding no
    // TerminateSequence would prove nothing.
    ASSERT_TRUE(fake.wait_scripts(1));

    // One request, each entity once in order of its first variable, on the trimmed host's via.
    auto polls = requests_named(fake, "GetBlockData");
    ASSERT_EQ(polls.size(), 1u);
    std::vector<std::string> ids;
    // The text of an element is the event after its start, hence the look-ahead. Writing the bound
    // as i + 1 < size also avoids the unsigned wrap that size - 1 would give on an empty list.
    for (std::size_t i = 0; i + 1 < polls[0].events.size(); ++i) {
        if (polls[0].events[i].name == "entityId") ids.emplace_back(polls[0].events[i + 1].value);
    }
    // Thirteen bound variables collapse to two ids, twelve of them sharing the first.
    EXPECT_EQ(ids, (std::vector<std::string>{e1, e2}));
    EXPECT_EQ(polls[0].action(), "Tav.Orb.Ios.CI.BL.BlockAlgoManager.M1.N1/IBlockAlgoManager/GetBlockData");
    EXPECT_EQ(fake.received().at(0).via, "net.tcp://127.0.0.1:" + std::to_string(fake.port()) + "/" +
                                             std::string(wcf::kBlockAlgoManager.path));
    EXPECT_TRUE(requests_named(fake, "TerminateSequence").empty());
}

// A fault reply and no reply at all must end the same way: poll still returns a row per variable,
// the bound one carrying the cause, while the session disconnects and counts one bad read.
TEST(OrbDriver, FailedPollDisconnects) {
    wb::testing::Runtime rt;
    for (bool fault : {false, true}) {
        FakeNetTcpService fake(contract_script([fault](const Received&, int, int) {
            return fault ? Answer::fault("busy") : Answer::silent();
        }));
        // The first variable is valid because opening needs at least one complete binding; the
        // second shows that an unbindable variable keeps its row when the poll fails. The 300 ms
        // limit reappears in the expected timeout text.
        auto config = config_for(fake.port(), {var("a", std::string(kE1), "k"), var("b", "x", "k")}, {{"timeoutMs", 300}});
        auto opened = rt.run(orb_system().open_own_session(config));
        ASSERT_TRUE(opened.has_value());
        IoSessionPtr session = std::move(*opened);
        auto values = rt.run(session->poll());
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values[0].error, fault ? "SOAP Fault: busy" : "IO Error: no reply within 300 ms");
        EXPECT_FALSE(values[0].ok);
        EXPECT_EQ(values[1].name, "b");
        EXPECT_FALSE(session->is_connected());
        EXPECT_EQ(session->stats().reads_bad, 1u);
        session.reset();
    }
}

TEST(OrbDriver, OpenFailures) {
    wb::testing::Runtime rt;
    FakeNetTcpService fake(contract_script([](const Received&, int, int) { return Answer::body(kBlockData); }));
    // One variable lacks the key and the other lacks both parameters, so no binding is complete.
    // The error starts with "ORB config" where the connection failures below start with "ORB
    // connect".
    auto no_keys = config_for(fake.port(), {var("a", std::string(kE1), std::nullopt), var("b", std::nullopt, std::nullopt)});
    auto r = rt.run(orb_system().open_own_session(no_keys));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "ORB config: no variables have an OrbEntityId + OrbKey");

    // The fake is destroyed at the end of the inner block, which leaves a port number that was
    // just in use but has no listener.
    std::uint16_t port = 0;
    { FakeNetTcpService gone([](FakePeer&) -> Task<void> { co_return; }); port = gone.port(); }
    auto refused = rt.run(orb_system().open_own_session(config_for(port, {var("a", std::string(kE1), "k")})));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_string(refused.error()), "ORB connect: IO Error: Connection refused");

    // TCP connects here, but the peer closes after the preamble, so the failure falls in the
    // set-up that follows. Only the prefix is checked, not the cause behind it.
    FakeNetTcpService no_sequence([](FakePeer& peer) -> Task<void> {
        (void)co_await peer.read_preamble();
        peer.close();
    });
    auto broken = rt.run(orb_system().open_own_session(config_for(no_sequence.port(), {var("a", std::string(kE1), "k")})));
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(to_string(broken.error()).starts_with("ORB connect: ")) << to_string(broken.error());
}

TEST(OrbClient, OneShotCallsAndTheirFailures) {
    const std::string e1(kE1);
    // Replies are chosen by operation name; whatever is not matched falls through to the
    // language-value request, where the sub-product decides between a fault, a closed connection
    // and an answer.
    FakeNetTcpService fake(contract_script([&](const Received& req, int connection, int) {
        const std::string op = request_operation(req);
        if (op == "PointStaticConfig")
            return Answer::body(result_markup(op, "<TheList><PointConf><OwnerEntityId>" + e1 + "</OwnerEntityId></PointConf></TheList>"));
        if (op == "GetBlockAlgoParametersAndText")
            return Answer::body(result_markup(op, "<BlockAlgorithm><Name>PID</Name></BlockAlgorithm>"));
        if (op == "GetAllSubProducts")
            return Answer::body(result_markup(op, "<KeyValueOfa><Value>A</Value></KeyValueOfa><KeyValueOfa><Value>B</Value>"
                                                  "</KeyValueOfa><KeyValueOfa><Value>C</Value></KeyValueOfa>"));
        const auto name = req.text_of("subProductName").value_or("");
        if (name == "A") return Answer::fault("no texts");
        if (name == "C") return Answer::close();
        (void)connection;
        return Answer::body(result_markup(op, "<KeyValueOfguidx><Key>" + e1 + "</Key><Value><DefaultText>Speed</DefaultText></Value>"
                                              "</KeyValueOfguidx>"));
    }));
    auto confs = run_task([&] { return point_static_config("127.0.0.1", fake.port(), {wcf::parse_guid(kE1).value()}); });
    ASSERT_TRUE(confs.has_value()) << confs.error();
    ASSERT_EQ(confs->size(), 1u);
    // Stays set until the test ends, so the later sub-product call runs with debugging on too and
    // has its stderr captured and dropped.
    wb::testing::ScopedEnv debug("ORB_DEBUG", std::string("1"));
    ::testing::internal::CaptureStderr();
    auto algos = run_task([&] { return get_block_algo_parameters_and_text("127.0.0.1", fake.port(), "", {}); });
    // The line lists element names in document order without namespace prefixes; ids=0 reflects
    // the empty id list passed in.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ORB_DEBUG] GetBlockAlgoParametersAndText io= ids=0 response elements: [\"Envelope\", \"Header\", \"Action\", \"RelatesTo\", \"Body\", "
              "\"GetBlockAlgoParametersAndTextResponse\", \"GetBlockAlgoParametersAndTextResult\", \"BlockAlgorithm\", \"Name\"]\n");
    ASSERT_TRUE(algos.has_value());
    EXPECT_EQ(algos->at(0).name, "PID");
    ::testing::internal::CaptureStderr();
    // Asks for the product list, then for the texts of each product. A failure on one product is
    // skipped and the others are kept, so the call succeeds with B's entry alone.
    auto texts = run_task([&] { return get_all_sub_products("127.0.0.1", fake.port()); });
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(texts.has_value()) << texts.error();
    ASSERT_EQ(texts->size(), 1u);  // A faulted, B answered, C broke the connection
    EXPECT_EQ(texts->begin()->second, "Speed");
    ASSERT_TRUE(fake.wait_scripts(3));
    // Three requests show that the loop went on after A's fault and still asked for C.
    EXPECT_EQ(requests_named(fake, "GetAllLanguageValues").size(), 3u);

    // Here the first request of each call faults, so there is nothing partial to keep: the whole
    // call fails, with the operation name in front of the fault text.
    FakeNetTcpService faults(contract_script([](const Received&, int, int) { return Answer::fault("down"); }));
    EXPECT_EQ(run_task([&] { return point_static_config("127.0.0.1", faults.port(), {}); }).error(),
              "PointStaticConfig: SOAP Fault: down");
    EXPECT_EQ(run_task([&] { return get_block_algo_parameters_and_text("127.0.0.1", faults.port(), "", {}); }).error(),
              "GetBlockAlgoParametersAndText: SOAP Fault: down");
    EXPECT_EQ(run_task([&] { return get_all_sub_products("127.0.0.1", faults.port()); }).error(), "GetAllSubProducts: SOAP Fault: down");
}

}  // namespace
}  // namespace wb::io::orb
