// The three online loaders against one fake plant server that answers every contract.

#include "wirebench/loaders/orb/loaders.hpp"
#include "wirebench/wcf/testing/contract_service.hpp"
#include "wirebench/wcf/wsrm.hpp"

#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace wb::loaders::orb {
namespace {

using namespace wb::wcf::testing;
using Received = wb::wcf::testing::Received;
using nlohmann::json;
using wb::testing::run_task;

// The answers of different contracts are joined by these ids: kE1 and kE2 link point records to
// their configuration and block values, so each must be written the same everywhere.
constexpr std::string_view kE1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kE2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Links the owner in the PointStaticConfig answer to the algorithm in the
// GetBlockAlgoParametersAndText answer.
constexpr std::string_view kAlgo = "11111111-2222-3333-4444-555555555555";
// This id and the next are carried by the parameter SP and resolved by GetAllLanguageValues, to
// "Setpoint" and "rpm".
constexpr std::string_view kNameText = "aaaaaaaa-2222-3333-4444-555555555555";
constexpr std::string_view kUnitText = "bbbbbbbb-2222-3333-4444-555555555555";

// The inner text is inserted as it is, without escaping, which is what allows calls to be nested
// into larger markup.
std::string el(std::string_view name, std::string_view inner) {
    return "<" + std::string(name) + ">" + std::string(inner) + "</" + std::string(name) + ">";
}

// The server: what each contract answers. GetBlockData gives values from `values_from` on.
struct Server {
    // Counts from 1: with 3, the first two calls name an entity without values and the third
    // brings them.
    int values_from = 1;
    // When false, PointStaticConfig answers with an empty result, so no entity has an owner.
    bool point_conf = true;
    std::atomic<int> block_data_calls{0};

    // Chooses the answer by operation name. GetPlc and GetPlcAddresses occur in two contracts, so
    // the branch that also checks the action prefix must come before the general one. An operation
    // not listed gets a fault, which makes an unexpected request visible as an error.
    Answer answer(const Received& req) {
        const std::string op = request_operation(req);
        const std::string action = req.action();
        // Each PLC covers one rule: a blank first address before a padded second one, an empty
        // designation, a designation with nothing but a number, and one without a number, which
        // the loader must drop.
        if (op == "GetPlc" && action.starts_with("Tav.Orb.Sim"))
            return Answer::body(result_markup(
                op, el("BEPlc", el("Designation", "B") + el("PlcNo", "2") + el("S7300PLC", "true") + el("Rack", "1") +
                                    el("IPAddressAA", "  ") + el("IPAddressAB", " 10.0.0.2 ")) +
                        el("BEPlc", el("Designation", "") + el("PlcNo", "5")) + el("BEPlc", el("Designation", "A") + el("PlcNo", "1")) +
                        el("BEPlc", el("Designation", "none"))));
        // The number element is spelled PLCNo here and PlcNo in the simulation answer. The second
        // PLC has neither designation nor address, so its name must come from the number and its
        // host stays empty.
        if (op == "GetPlc")
            return Answer::body(result_markup(op, el("BEPlc", el("Designation", "M2") + el("PLCNo", "7") + el("IPAddressA", "10.1.1.1")) +
                                                      el("BEPlc", el("PLCNo", "3"))));
        if (op == "GetPlcAddresses" && action.starts_with("Tav.Orb.Sim")) {
            // P1 has direct input and output addresses, so each of them becomes a variable of its
            // own.
            const std::string p1 = el("Value", el("EntityId", kE1) + el("Designation", "P1") +
                                                   el("InputAddress", el("AddressType", "263") + el("AddressBlock", "1") + el("AddressWord", "2")) +
                                                   el("OutputAddress1", el("AddressType", "1") + el("AddressBlock", "1") + el("AddressWord", "0")));
            // P2 has only a block address. Its variables come from the parameters of the algorithm
            // that owns kE2, placed relative to block 4, word 100.
            const std::string p2 = el("Value", el("EntityId", kE2) + el("Designation", "P2") +
                                                   el("BlockAddress", el("AddressType", "1") + el("AddressBlock", "4") + el("AddressWord", "100")));
            return Answer::body(result_markup(
                op, el("KeyValueOfintX", el("Key", "2") + el("Value", el("Addresses", el("KeyValueOfA", p1) + el("KeyValueOfA", p2))))));
        }
        if (op == "GetPlcAddresses") {
            auto point = [](std::string_view code, std::string_view entity, std::string_view address) {
                return el("KeyValueOfA", el("Value", el("EntityId", entity) + el("Pointcode", code) +
                                                         el("InputAddress", el("Address", address))));
            };
            // The points are deliberately out of name order, and one has an empty code that must
            // not be listed. PA and PC share kE1, and PB has kE2, the entity with an owner.
            return Answer::body(result_markup(
                op, el("KeyValueOfintX", el("Key", "7") + el("Value", el("Addresses", point("PB", kE2, "%MW10") + point("PA", kE1, "40005") +
                                                                                      point("PC", kE1, "%MW1") + point("", kE1, "%MW2"))))));
        }
        if (op == "PointStaticConfig") {
            if (!point_conf) return Answer::body(result_markup(op, ""));
            // Only kE2 gets an owner, so P2 and PB expand into block parameters while the points
            // on kE1 do not.
            return Answer::body(result_markup(
                op, el("TheList", el("PointConf", el("OwnerEntityId", kE2) + el("BlockAlg", el("RefId", kAlgo))))));
        }
        if (op == "GetBlockAlgoParametersAndText") {
            // SP carries everything the loaders can show: offset, size, write access, texts and
            // sort number. Mode has only a key and a type, so it covers absent fields.
            const std::string sp = el("BlockAlgoParameter", el("ParameterKey", "SP") + el("ParameterType", el("Value__", "4")) +
                                                                el("Size", "32") + el("ReadOffset", "4") + el("WriteAccess", "1") +
                                                                el("ParameterNameId", kNameText) + el("UnitId", kUnitText) +
                                                                el("SortOrderNo", "2"));
            const std::string mode = el("BlockAlgoParameter", el("ParameterKey", "Mode") + el("ParameterType", el("Value__", "2")));
            return Answer::body(result_markup(op, el("BlockAlgorithm", el("Algoid", kAlgo) + el("ParameterList", sp + mode))));
        }
        if (op == "GetAllSubProducts") return Answer::body(result_markup(op, el("KeyValueOfA", el("Value", "Pnt"))));
        if (op == "GetAllLanguageValues")
            return Answer::body(result_markup(
                op, el("KeyValueOfB", el("Key", kNameText) + el("Value", el("DefaultText", "Setpoint"))) +
                        el("KeyValueOfB", el("Key", kUnitText) + el("Value", el("DefaultText", "rpm")))));
        if (op == "GetBlockData") {
            // The increment comes first, so n is the number of this call and can be compared
            // directly with values_from.
            const int n = ++block_data_calls;
            // The entity is present but has no BlockInValues, which the loader treats as "no
            // values yet" and asks again.
            if (n < values_from) return Answer::body(result_markup(op, el("BlockAlgInValues", el("EntityId", kE2))));
            auto entry = [](std::string_view key, std::string_view value) {
                return el("KeyValueOfstringBlockValue", el("Key", key) + el("Value", value));
            };
            // The types are given partly by name and partly by number, and the keys are not
            // sorted. The second entity belongs to no point, so its variable has to be named by
            // the GUID.
            return Answer::body(result_markup(
                op, el("BlockAlgInValues",
                       el("EntityId", kE2) +
                           el("BlockInValues", entry("b", el("DataType", "Text")) + entry("sp", el("DataType", "Double") + el("WriteRights", "1")) +
                                                   entry("A", el("DataType", "2") + el("WriteRights", "0")))) +
                        el("BlockAlgInValues", el("EntityId", "99999999-2222-3333-4444-555555555555") +
                                                   el("BlockInValues", entry("x", "")))));
        }
        return Answer::fault("unexpected " + op);
    }
};

// `server` must be declared before `fake`: the script calls into it, and members are destroyed in
// reverse order, so the service goes away first. The script captures `this`, so a Fixture has to
// stay where it was built.
struct Fixture {
    Server server;
    FakeNetTcpService fake{contract_script([this](const Received& req, int, int) { return server.answer(req); })};
    // The spaces around the host check the trimming on each call. The port matters only to
    // OrbOnlineLoader; the other two get theirs in the constructor.
    json settings() const { return {{"hostname", " 127.0.0.1 "}, {"port", fake.port()}}; }
    // Lists the operations in the order received, without the requests that open and close
    // sessions, so tests can count and order the real calls.
    std::vector<std::string> operations() const {
        std::vector<std::string> out;
        for (const auto& r : fake.received()) {
            if (r.kind != Received::Kind::Envelope) continue;
            auto op = request_operation(r);
            if (!op.empty() && op != "CreateSequence" && op != "TerminateSequence") out.push_back(op);
        }
        return out;
    }
};

TEST(OrbLoaders, TargetsAndPlcNumbers) {
    // A port in the settings has no effect on loader_target, which answers 808 anyway.
    EXPECT_EQ(loader_target(json{{"hostname", " h "}, {"port", 1}})->port, 808);
    EXPECT_EQ(loader_target(json{{"hostname", " h "}})->host, "h");
    // Not an object, blank after trimming and not a string: each must end in the same message.
    for (const json& bad : {json(nullptr), json::array(), json{{"hostname", " "}}, json{{"hostname", 5}}}) {
        EXPECT_EQ(loader_target(bad).error(), "connection has no hostname — set the VEK server address first");
    }
    // Pairs of setting and expected port. Integers are clamped, so 0 and -5 give 1 and 70000 gives
    // 65535; text and fractions leave 808. The null entry means that the key is left out
    // altogether.
    const std::pair<json, int> ports[] = {{4000, 4000}, {0, 1}, {70000, 65535}, {-5, 1}, {"4000", 808}, {4000.5, 808}, {nullptr, 808}};
    for (const auto& [port, want] : ports) {
        json s{{"hostname", "h"}};
        if (!port.is_null()) s["port"] = port;
        EXPECT_EQ(orb_loader_target(s)->port, want) << port;
    }
    // One plus or minus sign is accepted, but no space, letter or second sign. 2147483648 is one
    // more than a signed 32-bit number can hold.
    const std::pair<std::string, std::optional<std::int32_t>> nos[] = {
        {"7", 7}, {"+7", 7}, {"-2", -2}, {" 7", std::nullopt}, {"x", std::nullopt}, {"+-1", std::nullopt}, {"2147483648", std::nullopt}};
    for (const auto& [text, want] : nos) {
        VarMachineDto m;
        m.parameters["plcNo"] = text;
        auto r = machine_plc_no(m);
        if (want) {
            EXPECT_EQ(r.value(), *want) << text;
        } else {
            EXPECT_EQ(r.error(), "machine has no plcNo") << text;
        }
    }
    EXPECT_EQ(machine_plc_no(VarMachineDto{}).error(), "machine has no plcNo");
}

// Needs no server: the calls answer from fixed properties or fail before a connection is made.
TEST(OrbLoaders, Descriptions) {
    SimSiemensOnlineLoader sim;
    ModiconModbusOnlineLoader modicon;
    OrbOnlineLoader orb;
    EXPECT_TRUE(sim.accepts_io_system("Siemens S7"));
    // The match is case-sensitive, so the lower-case spelling is refused.
    EXPECT_FALSE(sim.accepts_io_system("siemens s7"));
    EXPECT_TRUE(modicon.accepts_io_system("Modbus"));
    EXPECT_TRUE(orb.accepts_io_system("ORB"));
    EXPECT_EQ(orb.label(), "Online (live ORB)");
    EXPECT_EQ(modicon.label(), "Online Modicon (live VEK)");
    // A non-empty list and an empty one are refused with different messages, so the two checks can
    // be told apart.
    EXPECT_EQ(sim.set_files({"a"}).error(), "this loader does not accept a file");
    EXPECT_EQ(sim.set_files({}).error(), "no file selected");
    EXPECT_EQ(orb.set_bytes("a", {}).error(), "this loader does not accept in-memory bytes");
    // No settings were given, so the missing hostname must be reported as an error of the call.
    auto none = run_task([&] { return orb.get_machines(); });
    EXPECT_EQ(none.error(), "connection has no hostname — set the VEK server address first");
}

std::vector<std::string> names_of(const std::vector<VariableDef>& vars) {
    std::vector<std::string> out;
    for (const auto& v : vars) out.push_back(v.name);
    return out;
}

TEST(SimSiemensOnline, MachinesPointsAndVariables) {
    Fixture f;
    SimSiemensOnlineLoader loader(f.fake.port());
    loader.set_settings(f.settings());
    auto machines = run_task([&] { return loader.get_machines(); });
    ASSERT_TRUE(machines.has_value()) << machines.error();
    // The server lists four PLCs; the one without a number is dropped.
    ASSERT_EQ(machines->size(), 3u);
    // This PLC had an empty designation and no details, so it shows all defaults: its number as
    // name, no host, S7400, rack 0 and slot 0. It is first because digits sort before letters.
    EXPECT_EQ((*machines)[0], (VarMachineDto{"5", "", {{"cpuType", "S7400"}, {"plcNo", "5"}, {"rack", "0"}, {"slot", "0"}}}));
    EXPECT_EQ((*machines)[1].name, "A");
    // The blank first address is passed over and the second is trimmed. The slot was not in the
    // answer and becomes "0".
    EXPECT_EQ((*machines)[2], (VarMachineDto{"B", "10.0.0.2", {{"cpuType", "S7300"}, {"plcNo", "2"}, {"rack", "1"}, {"slot", "0"}}}));

    auto points = run_task([&] { return loader.get_points((*machines)[2]); });
    ASSERT_TRUE(points.has_value()) << points.error();
    EXPECT_EQ(*points, (std::vector<std::string>{"P1", "P2"}));

    // The points are given in reverse and P1 twice; neither may affect the result, which follows
    // the records and is then sorted by address.
    auto result = run_task([&] { return loader.get_variables((*machines)[2], {"P2", "P1", "P1"}); });
    ASSERT_TRUE(result.has_value()) << result.error();
    // The order is by address and not by point or name: P1's output comes before its input, and
    // P2's block parameters come last.
    EXPECT_EQ(names_of(result->variables), (std::vector<std::string>{"P1_OUT1", "P1_INP", "P2.Mode", "P2.SP"}));
    const auto& sp = result->variables[3];
    // The block starts at word 100 and SP has read offset 4, hence address 104; the block number 4
    // becomes SiemensDb.
    EXPECT_EQ(sp.parameters, (TextMap{{"SiemensAddress", "104"}, {"SiemensBit", "0"}, {"SiemensDataType", "DataBlock"}, {"SiemensDb", "4"}}));
    EXPECT_EQ(sp.type_name, "float");
    EXPECT_EQ(sp.comment, "Setpoint");
    EXPECT_TRUE(sp.write);
    // Rack and slot are numbers here although the machine holds them as text, and cpuType stays
    // text. The port is the PLC's 102, not that of the fake server.
    EXPECT_EQ(result->metadata, json::parse(R"({"commType":"TcpClient","CommNetHostname":"10.0.0.2","port":102,
                                                "settings":{"cpuType":"S7300","rack":1,"slot":0}})"));
    // The algorithms of the simulation's I/O system were asked for.
    ASSERT_TRUE(f.fake.wait_scripts(f.fake.connections()));
    // Starts as false, so the check also fails if the request was never sent.
    bool sim_io = false;
    for (const auto& r : f.fake.received()) {
        if (r.kind == Received::Kind::Envelope && request_operation(r) == "GetBlockAlgoParametersAndText") {
            sim_io = r.text_of("ioSystem") == "SIM";
        }
    }
    EXPECT_TRUE(sim_io);
    // The point name matches no record, so nothing can be imported. The answers are the same for
    // every PLC number, which means that the choice of machine plays no part.
    auto none = run_task([&] { return loader.get_variables((*machines)[0], {"nope"}); });
    EXPECT_EQ(none.error(), "selected points produced no Siemens addresses");
}

TEST(ModiconModbusOnline, MachinesPointsAndVariables) {
    Fixture f;
    ModiconModbusOnlineLoader loader(f.fake.port());
    loader.set_settings(f.settings());
    auto machines = run_task([&] { return loader.get_machines(); });
    ASSERT_TRUE(machines.has_value()) << machines.error();
    ASSERT_EQ(machines->size(), 2u);
    // Without a designation the number is the name, and the absent address gives an empty host.
    EXPECT_EQ((*machines)[0], (VarMachineDto{"3", "", {{"plcNo", "3"}}}));
    EXPECT_EQ((*machines)[1], (VarMachineDto{"M2", "10.1.1.1", {{"plcNo", "7"}}}));
    auto points = run_task([&] { return loader.get_points((*machines)[1]); });
    ASSERT_TRUE(points.has_value()) << points.error();
    // The reply lists PB, PA, PC and an empty code; the result is sorted and the empty one is
    // gone.
    EXPECT_EQ(*points, (std::vector<std::string>{"PA", "PB", "PC"}));

    auto result = run_task([&] { return loader.get_variables((*machines)[1], {"PA", "PB", "PC"}); });
    ASSERT_TRUE(result.has_value()) << result.error();
    // Sorted by address, PC at %MW1 comes first although it was selected last. PB has an owner and
    // appears as its two parameters.
    EXPECT_EQ(names_of(result->variables), (std::vector<std::string>{"PC", "PA", "PB.Mode", "PB.SP"}));
    // Holding registers are numbered from 40001 in Modicon notation, so 40005 becomes the
    // zero-based address 4.
    EXPECT_EQ(result->variables[1].parameters,
              (TextMap{{"ModbusAddress", "4"}, {"ModbusArea", "HoldingRegister"}, {"ModbusBit", "0"}, {"ModbusSlaveId", "1"}}));
    EXPECT_EQ(result->variables[1].comment, "Modicon 40005");
    EXPECT_EQ(result->variables[3].parameters.at("ModbusAddress"), "13");
    EXPECT_EQ(result->metadata, json::parse(R"({"commType":"TcpClient","CommNetHostname":"10.1.1.1","port":502})"));

    // Without an owner the algorithms and texts are not asked for; a point nobody carries gives
    // the empty result after a PointStaticConfig with no entities.
    f.server.point_conf = false;
    // A machine without a host checks that the metadata leaves out the port as well and keeps only
    // commType.
    VarMachineDto no_host = (*machines)[1];
    no_host.hostname.clear();
    auto plain = run_task([&] { return loader.get_variables(no_host, {"PA"}); });
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->metadata, (json{{"commType", "TcpClient"}}));
    auto none = run_task([&] { return loader.get_variables(no_host, {"nope"}); });
    EXPECT_EQ(none.error(), "selected points produced no Modbus addresses");
    ASSERT_TRUE(f.fake.wait_scripts(f.fake.connections()));
    const auto ops = f.operations();
    const auto last_conf = std::find(ops.rbegin(), ops.rend(), "PointStaticConfig");
    ASSERT_NE(last_conf, ops.rend());
    // The single request belongs to the first load. The two later ones found no owner and must not
    // have asked for algorithms.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "GetBlockAlgoParametersAndText"), 1);
}

// Two empty replies come before the values, so the loader has to repeat its request within one
// call.
TEST(OrbOnline, MachinesPointsAndVariablesAfterTheThirdAttempt) {
    Fixture f;
    f.server.values_from = 3;
    // One millisecond between attempts keeps the two waits of this test short.
    OrbOnlineLoader loader(std::chrono::milliseconds(1));
    ASSERT_TRUE(loader.set_settings(f.settings()).has_value());
    auto machines = run_task([&] { return loader.get_machines(); });
    ASSERT_TRUE(machines.has_value()) << machines.error();
    ASSERT_EQ(machines->size(), 2u);
    EXPECT_EQ((*machines)[0].name, "3");
    EXPECT_EQ((*machines)[1].name, "M2");
    EXPECT_EQ((*machines)[1].hostname, "127.0.0.1");  // the target, not the PLC's address
    EXPECT_EQ((*machines)[1].parameters, (TextMap{{"plcNo", "7"}}));

    auto points = run_task([&] { return loader.get_points((*machines)[1]); });
    ASSERT_TRUE(points.has_value()) << points.error();
    EXPECT_EQ(*points, (std::vector<std::string>{"PA", "PB", "PC"}));

    // An unknown point is ignored as long as another one resolves; only when none does is it an
    // error.
    auto result = run_task([&] { return loader.get_variables((*machines)[1], {"PB", "PA", "nope"}); });
    ASSERT_TRUE(result.has_value()) << result.error();
    // The loader must stop at the first reply with values, so there is no fourth call.
    EXPECT_EQ(f.server.block_data_calls.load(), 3);
    std::vector<std::string> names;
    for (const auto& v : result->variables) names.push_back(v.name);
    // Keys in byte order (upper case first); "sp" takes the parameter's spelling "SP".
    EXPECT_EQ(names, (std::vector<std::string>{"PB.A", "PB.b", "PB.SP", "99999999-2222-3333-4444-555555555555.x"}));
    const auto& a = result->variables[0];
    EXPECT_EQ(a.parameters, (TextMap{{"OrbEntityId", std::string(kE2)}, {"OrbKey", "A"}, {"OrbPoint", "PB"}}));
    EXPECT_EQ(a.type_name, "int");
    // The loader sets no size for these variables, so the field keeps its default.
    EXPECT_EQ(a.size_in_bits, 0u);
    EXPECT_FALSE(a.write);
    EXPECT_EQ(a.comment, "A");
    // Key "A" matches no parameter, so there is no display data and the comment above is just the
    // key.
    EXPECT_TRUE(a.custom_data.empty());
    const auto& b = result->variables[1];
    EXPECT_EQ(b.type_name, "string");
    EXPECT_EQ(b.comment, "b");
    const auto& sp = result->variables[2];
    EXPECT_EQ(sp.parameters.at("OrbKey"), "sp");  // the value's spelling
    EXPECT_EQ(sp.type_name, "double");
    EXPECT_TRUE(sp.write);
    EXPECT_EQ(sp.comment, "Setpoint");
    // Sort comes from the parameter's SortOrderNo, and Unit is the text found through its UnitId.
    EXPECT_EQ(sp.custom_data, (TextMap{{"Decimals", "0"}, {"Gt", ""}, {"Sort", "2"}, {"Unit", "rpm"}}));
    // With no selected point for this entity, its GUID serves as the point too.
    EXPECT_EQ(result->variables[3].parameters.at("OrbPoint"), "99999999-2222-3333-4444-555555555555");
    EXPECT_EQ(result->metadata, (json{{"CommNetHostname", "127.0.0.1"}}));

    // Requests: one entity per selected point code in point-code order (PA then PB).
    ASSERT_TRUE(f.fake.wait_scripts(f.fake.connections()));
    const auto ops = f.operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "GetBlockData"), 3);
    for (const auto& r : f.fake.received()) {
        // Every attempt is checked, so a retry that changed the list of entities would be noticed.
        if (r.kind != Received::Kind::Envelope || request_operation(r) != "GetBlockData") continue;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i + 1 < r.events.size(); ++i) {
            // The text of an element is the event after its start, so the loop stops one short of
            // the end to keep i + 1 in range.
            if (r.events[i].name == "entityId") ids.emplace_back(r.events[i + 1].value);
        }
        EXPECT_EQ(ids, (std::vector<std::string>{std::string(kE1), std::string(kE2)}));
    }
}

// Covers failures from the earliest to the latest step: no entity, no values, no PLC number, a
// fault, a broken connection and a fault while listing machines.
TEST(OrbOnline, Failures) {
    Fixture f;
    // Far more than the loader's attempts, so each reply in this test is empty.
    f.server.values_from = 1000;
    OrbOnlineLoader loader(std::chrono::milliseconds(1));
    loader.set_settings(f.settings());
    VarMachineDto machine{"M2", "127.0.0.1", {{"plcNo", "7"}}};
    auto none = run_task([&] { return loader.get_variables(machine, {"nope"}); });
    EXPECT_EQ(none.error(), "none of the selected points resolved to an entity");
    // The loader must give up before it asks for block data.
    EXPECT_EQ(f.server.block_data_calls.load(), 0);

    auto empty = run_task([&] { return loader.get_variables(machine, {"PB"}); });
    EXPECT_EQ(empty.error(), "selected points returned no block values (values appear after a few cycles — try again)");
    // Giving up takes exactly the allowed number of attempts.
    EXPECT_EQ(f.server.block_data_calls.load(), OrbOnlineLoader::kBlockDataAttempts);
    ASSERT_TRUE(f.fake.wait_scripts(f.fake.connections()));
    const auto ops = f.operations();
    // The requests for configuration, algorithms and texts follow the polling even if it brought
    // no values, so the text request is the last one.
    EXPECT_EQ(ops.back(), "GetAllLanguageValues");
    EXPECT_NE(std::find(ops.begin(), ops.end(), "GetBlockAlgoParametersAndText"), ops.end());

    // The PLC number is checked before anything is sent, so no answer is needed.
    EXPECT_EQ(run_task([&] { return loader.get_points(VarMachineDto{}); }).error(), "machine has no plcNo");

    // Answers everything except GetBlockData with one point P on kE1, the least the loader needs
    // to get as far as its block data request.
    FakeNetTcpService faults(contract_script([](const Received& req, int, int) {
        return request_operation(req) == "GetBlockData" ? Answer::fault("busy")
                                                        : Answer::body(result_markup("GetPlcAddresses",
                                                                                     "<KeyValueOfA><Value><Addresses><KeyValueOfB><Value>"
                                                                                     "<EntityId>" + std::string(kE1) +
                                                                                         "</EntityId><Pointcode>P</Pointcode>"
                                                                                         "</Value></KeyValueOfB></Addresses></Value></KeyValueOfA>"));
    }));
    OrbOnlineLoader faulted(std::chrono::milliseconds(1));
    faulted.set_settings(json{{"hostname", "127.0.0.1"}, {"port", faults.port()}});
    // A fault is not tried again: it comes back at once with the operation's name in front.
    EXPECT_EQ(run_task([&] { return faulted.get_variables(machine, {"P"}); }).error(), "GetBlockData: SOAP Fault: busy");
    // A broken connection: the error, and nothing more sent on that session.
    FakeNetTcpService drops(contract_script([](const Received& req, int, int) {
        return request_operation(req) == "GetBlockData"
                   ? Answer::close()
                   : Answer::body(result_markup("GetPlcAddresses", "<KeyValueOfA><Value><Addresses><KeyValueOfB><Value><EntityId>" +
                                                                       std::string(kE1) + "</EntityId><Pointcode>P</Pointcode>"
                                                                       "</Value></KeyValueOfB></Addresses></Value></KeyValueOfA>"));
    }));
    // The same loader is given a new port; this works because each call reads the settings afresh.
    faulted.set_settings(json{{"hostname", "127.0.0.1"}, {"port", drops.port()}});
    const auto dropped = run_task([&] { return faulted.get_variables(machine, {"P"}); });
    ASSERT_FALSE(dropped.has_value());
    // Only the beginning is compared, because the rest of an I/O error text depends on the system.
    EXPECT_TRUE(dropped.error().starts_with("GetBlockData: IO Error: ")) << dropped.error();
    // There are two connections, one for the address call and one for the block data session. Both
    // scripts must be finished before the received messages are counted.
    ASSERT_TRUE(drops.wait_scripts(2));
    int terminates = 0;
    for (const auto& r : drops.received()) terminates += r.action() == wcf::kTerminateSequenceAction ? 1 : 0;
    EXPECT_EQ(terminates, 1);  // only the address call's own

    FakeNetTcpService plc_fault(contract_script([](const Received&, int, int) { return Answer::fault("no plc"); }));
    faulted.set_settings(json{{"hostname", "127.0.0.1"}, {"port", plc_fault.port()}});
    // Shows that an error from the PLC request is passed on unchanged by get_machines.
    EXPECT_EQ(run_task([&] { return faulted.get_machines(); }).error(), "GetPlc: SOAP Fault: no plc");
}

}  // namespace
}  // namespace wb::loaders::orb
