/*
 * Runs small XML projects through the variable functions and through the two loaders built on
 * them. The first tests call the functions directly and compare names, types, address fields and
 * sort order; the later ones load files into a loader and then ask for machines, points and
 * variables, in the order a user would. Coroutine results are obtained through `run_task`. The
 * last test generates projects whose variable count is known by multiplication, to check the cap
 * from both sides.
 */
#include "support.hpp"

#include "wirebench/loaders/vek/loaders.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/temp_dir.hpp"

namespace wb::loaders::vek {
namespace {

using testing::bytes_of;
using testing::project_of;

// M1 has a float input at %MW201, a 32-bit output at %MW11, a second output whose type does not
// fit the system, and a parameter block at %MW1001. A0 belongs to the other machine and shares
// register %MW11 with M1's output, which the sort test needs.
constexpr std::string_view kModicon = R"(<Tav.Orb.Modicon.Config>
  <ModiconPLC><Designation>PLC1</Designation><IPAddressA>10.0.0.5</IPAddressA></ModiconPLC>
  <ModiconPLC><Designation>PLC2</Designation><IPAddressA></IPAddressA></ModiconPLC>
  <ModiconPoint><Designation>M1</Designation><PLC>PLC1</PLC><InputType>HRVALANAREAL</InputType><InpAddr>%MW201</InpAddr>
    <OutputType1>HOLDINGREGMSW32</OutputType1><OutAddr1>%MW11</OutAddr1>
    <OutputType2>SIMS7DBMSW16</OutputType2><OutAddr2>%MW3</OutAddr2>
    <ParameterType>HRPARAMBLOCK</ParameterType><PrmAddr>%MW1001</PrmAddr></ModiconPoint>
  <ModiconPoint><Designation>A0</Designation><PLC>PLC2</PLC><InputType>HOLDINGREGMSW16</InputType><InpAddr>%MW11</InpAddr>
    <ParameterType>HOLDINGREGMSW16</ParameterType><PrmAddr>0</PrmAddr></ModiconPoint>
</Tav.Orb.Modicon.Config>)";

// Links the points M1 and S1 to a built-in point type. Without an entity a point would have a
// parameter block but no parameters to put in it.
constexpr std::string_view kEntities = R"(<Tav.Orb.Pnt.Config>
  <Entity><Designation>M1</Designation><PointTypeId>PointType.Veksys.Common.Motor.RemHMI8.1</PointTypeId></Entity>
  <Entity><Designation>S1</Designation><PointTypeId>PointType.Veksys.Common.Motor.RemHMI8.1</PointTypeId></Entity>
</Tav.Orb.Pnt.Config>)";

// S1 uses a parameter block and S2 a single parameter word in DB 9. The points name a PLC, but the
// section has no machine elements of its own, so the loader must offer "None".
constexpr std::string_view kSim = R"(<Tav.Orb.Sim.Config>
  <Point><Designation>S1</Designation><PLC>SPS</PLC><InputType>SIMS7DBMSW16</InputType><InputBlock>10</InputBlock>
    <InputWord>4</InputWord><InputBit>0</InputBit><ParameterType>SIMS7DBBLOCK</ParameterType>
    <ParameterBlock>10</ParameterBlock><ParameterWord>2</ParameterWord></Point>
  <Point><Designation>S2</Designation><PLC>Other</PLC><OutputType2>SIMS7DBMSW16</OutputType2><OutputBlock2>10</OutputBlock2>
    <OutputWord2>2</OutputWord2><OutputBit2>3</OutputBit2><ParameterType>SIMS7DBMSW16</ParameterType>
    <ParameterBlock>9</ParameterBlock><ParameterWord>100</ParameterWord></Point>
</Tav.Orb.Sim.Config>)";

// The points a loader lists for a machine of that name (the step fails the test if it fails).
std::vector<std::string> points_of(Loader& loader, std::string machine) {
    auto points = wb::testing::run_task([&] { return loader.get_points({std::move(machine), "", {}}); });
    // The text after `<<` is evaluated only when the check fails, so `error()` is not read while
    // the result holds a value.
    EXPECT_TRUE(points.has_value()) << points.error();
    return points.value_or(std::vector<std::string>{});
}

// Returns the first variable of that name, or null. The pointer leads into `vars`, so the vector
// must stay alive and unchanged while it is used.
const VariableDef* find(const std::vector<VariableDef>& vars, std::string_view name) {
    const auto it = std::ranges::find(vars, name, &VariableDef::name);
    return it == vars.end() ? nullptr : &*it;
}

// Follows two points from XML to finished variables: slot types, addresses counted from zero, the
// built-in parameters of a block and the final order.
TEST(VekVariables, ModbusPointsAndParameterBlock) {
    const auto project = project_of({kModicon, kEntities});
    // A0 belongs to PLC2 but is asked for together with machine PLC1. It is still made, because
    // the list of points alone decides.
    const auto result = vek_modbus_variables(project, {"PLC1", "10.0.0.5", {}}, std::vector<std::string>{"M1", "A0"});
    ASSERT_TRUE(result.has_value());
    const auto& vars = result->variables;

    const VariableDef* input = find(vars, "M1");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->type_name, "float");
    EXPECT_EQ(input->size_in_bits, 32u);
    EXPECT_FALSE(input->write);
    EXPECT_EQ(input->parameters,
              (TextMap{{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", "200"}, {"ModbusBit", "0"}}));
    ASSERT_NE(find(vars, "M1_OUT1"), nullptr);
    EXPECT_EQ(find(vars, "M1_OUT1")->type_name, "uint");
    EXPECT_EQ(find(vars, "M1_OUT2"), nullptr);  // an S7 address type on a Modicon point
    // The address "0" has a digit, so one is subtracted and -1 is written out unchanged; only the
    // sort treats it as 0.
    EXPECT_EQ(find(vars, "A0_PRM")->parameters.at("ModbusAddress"), "-1");

    // The built-in Motor 8.1 rows known to this build, at the block's base register 1000.
    std::size_t parameters = 0;
    // The dot in the prefix leaves out "M1" and "M1_OUT1", so only block parameters are counted.
    for (const auto& v : vars) parameters += v.name.starts_with("M1.");
    EXPECT_EQ(parameters, 5u);
    const VariableDef* stop = find(vars, "M1.cmdBtnStop");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->type_name, "bool");
    EXPECT_EQ(stop->size_in_bits, 1u);
    EXPECT_TRUE(stop->write);
    EXPECT_EQ(stop->comment, "Stop");
    // %MW1001 gives base register 1000, and this row's read offset is 0.
    EXPECT_EQ(stop->parameters,
              (TextMap{{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", "1000"}, {"ModbusBit", "0"}}));
    EXPECT_EQ(stop->custom_data, (TextMap{{"Gt", "Command"}, {"Sort", "1"}, {"Unit", ""}, {"Decimals", "2"},
                                          {"Min", "0"}, {"Max", "1"}}));
    const VariableDef* module = find(vars, "M1.mtnModuleID");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->type_name, "string");
    // The size of a string counts bytes, so 120 bits stand for 15 bytes.
    EXPECT_EQ(module->size_in_bits, 120u);
    // Written without an exponent; the shortest general form of this value would be "1e+05".
    EXPECT_EQ(module->custom_data.at("Max"), "100000");
    EXPECT_EQ(module->comment, "mtnModuleID");  // no display text for it in this build

    // Register order, the unreadable -1 as 0; M1_OUT1 and A0 share register 10 and keep the
    // order they were made in (points in element order).
    std::vector<std::string> order;
    for (const auto& v : vars) order.push_back(v.name);
    // The numeric comparison puts register 200 before 1000; sorted as text, "1000" would come
    // first.
    EXPECT_EQ(order, (std::vector<std::string>{"A0_PRM", "M1_OUT1", "A0", "M1", "M1.cmdBtnStop",
                                               "M1.simMtncSwitchOff", "M1.stsSpeed", "M1.cfgStartTime",
                                               "M1.mtnModuleID"}));
    EXPECT_EQ(result->metadata, (nlohmann::json{{"commNetHostname", "10.0.0.5"}}));
    // Selecting no points is not an error, and a machine without a hostname gives an empty object,
    // not null.
    EXPECT_EQ(vek_modbus_variables(project, {"PLC2", "", {}}, {})->metadata, nlohmann::json::object());
}

// Asks for the points in the reverse of their element order to show that the addresses decide the
// result. S1 has a parameter block and a built-in type, yet gets no parameter variables.
TEST(VekVariables, SiemensPointsAndBuiltInParameters) {
    const auto project = project_of({kSim, kEntities});
    const auto result = vek_siemens_variables(project, {"SPS", "", {}}, std::vector<std::string>{"S2", "S1"});
    ASSERT_TRUE(result.has_value());
    std::vector<std::string> order;
    for (const auto& v : result->variables) order.push_back(v.name);
    // Built-in parameters carry only Modicon addresses, and a parameter block makes no _PRM.
    EXPECT_EQ(order, (std::vector<std::string>{"S2_PRM", "S2_OUT2", "S1_INP"}));  // DB 9 before DB 10
    const VariableDef* input = find(result->variables, "S1_INP");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->type_name, "ushort");
    EXPECT_EQ(input->size_in_bits, 16u);
    EXPECT_EQ(input->parameters, (TextMap{{"SiemensDataType", "DataBlock"},
                                          {"SiemensDb", "10"},
                                          {"SiemensAddress", "4"},
                                          {"SiemensBit", "0"}}));
}

TEST(VekVariables, AddressDigitsAndParameterTypes) {
    // "%MW" and the empty text have no digits and give 0, while "0" gives -1. The eleven nines
    // pass the 32-bit limit on the way and give 0, and "1a2" joins to 12.
    const std::pair<const char*, std::int64_t> addresses[] = {
        {"%MW100", 99}, {"400001", 400000}, {"0", -1}, {"", 0}, {"%MW", 0}, {"99999999999", 0}, {"1a2", 11}};
    for (const auto& [text, value] : addresses) EXPECT_EQ(address_digits_minus_one(text), value) << text;

    struct Case {
        std::int32_t type, size;
        std::string_view name;
        std::uint32_t bits;
    };
    // Covers each branch: widths in the table, widths outside it (3 and 5), negative sizes that
    // become 0 bits, the string size in bytes, and type numbers without a case of their own (0, 5
    // and 17), which become "ushort" with their size kept.
    const Case types[] = {{1, 1, "bool", 1},    {1, 16, "short", 16},  {13, 3, "int", 3},     {1, -4, "int", 0},
                          {3, 8, "byte", 8},    {16, 64, "ulong", 64}, {2, 5, "uint", 5},     {4, 64, "double", 64},
                          {4, 32, "float", 32}, {8, 15, "string", 120}, {8, -1, "string", 0}, {10, 2, "bool", 2},
                          {5, 16, "ushort", 16}, {0, 3, "ushort", 3},  {17, 8, "ushort", 8}};
    for (const auto& c : types) {
        const auto t = parameter_type_name(c.type, c.size);
        EXPECT_EQ(t.type_name, c.name) << c.type << "/" << c.size;
        EXPECT_EQ(t.size_in_bits, c.bits) << c.type << "/" << c.size;
    }
}

// Takes one loader through its states in order: nothing loaded, loaded, a failed load, and still
// the earlier project. The steps build on each other, so their order matters.
TEST(VekLoaders, MachinesPointsAndAFailedLoadKeepingTheProject) {
    VekXmlModbusLoader modbus;
    VekXmlSiemensLoader siemens;
    EXPECT_EQ(modbus.id(), "vek-xml-modbus");
    EXPECT_EQ(siemens.id(), "vek-xml-siemens");
    EXPECT_TRUE(siemens.accepts_io_system("Siemens S7"));
    EXPECT_FALSE(siemens.accepts_io_system("Modbus"));
    EXPECT_TRUE(modbus.accepts_io_system("Modbus"));

    // Before the first load every query returns an error instead of an empty list, so a caller can
    // tell the two apart.
    const auto not_loaded = wb::testing::run_task([&] { return modbus.get_machines(); });
    ASSERT_FALSE(not_loaded.has_value());
    EXPECT_EQ(not_loaded.error(), "no file loaded");

    std::vector<InMemoryFile> files;
    files.push_back({"modicon.xml", {kModicon.begin(), kModicon.end()}});
    ASSERT_TRUE(modbus.set_file_contents(std::move(files)).has_value());
    const auto machines = wb::testing::run_task([&] { return modbus.get_machines(); });
    ASSERT_TRUE(machines.has_value());
    ASSERT_EQ(machines->size(), 2u);
    EXPECT_EQ((*machines)[0], (VarMachineDto{"PLC1", "10.0.0.5", {}}));
    EXPECT_EQ(points_of(modbus, "PLC2"), std::vector<std::string>{"A0"});
    // "None" lists the points of both machines, sorted by name, although M1 comes first in the
    // document.
    EXPECT_EQ(points_of(modbus, "None"), (std::vector<std::string>{"A0", "M1"}));

    // The path lies in a fresh temporary directory, so the file is certain to be missing, and the
    // expected message can name it in full.
    wb::testing::TempDir dir("vek-loader");
    const std::string missing = (dir.path() / "gone.TavSln").string();
    const auto failed = modbus.set_file(missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "read " + missing + ": No such file or directory");
    // The failed load returned before the swap, so the project loaded from memory still answers.
    EXPECT_EQ(points_of(modbus, "PLC1"), std::vector<std::string>{"M1"});

    // The Siemens loader has its own project: without "PLC" elements, one machine "None".
    ASSERT_TRUE(siemens.set_bytes("sim.xml", {kSim.begin(), kSim.end()}).has_value());
    EXPECT_EQ(wb::testing::run_task([&] { return siemens.get_machines(); }).value(),
              (std::vector<VarMachineDto>{VarMachineDto{"None", "localhost", {}}}));
    EXPECT_EQ(points_of(siemens, "None"),
              (std::vector<std::string>{"S1", "S2"}));
    // Loading no files succeeds and replaces the project with an empty one. The loader is then not
    // back in its unloaded state: the points are an empty list, not an error.
    ASSERT_TRUE(siemens.set_files({}).has_value());
    EXPECT_TRUE(points_of(siemens, "None").empty());
}

// A Siemens project of `points` parameter-block points under `designations` distinct names (in
// turn), each with an entity of one point type whose project algorithm has `parameters` rows
// addressed for the simulator; `entities_each` entities per point.
std::vector<InMemoryFile> shared_type_project(int points, int designations, int entities_each, int parameters) {
    std::string sim = "<Tav.Orb.Sim.Config>";
    std::string pnt = "<Tav.Orb.Pnt.Config>";
    for (int i = 0; i < points; ++i) {
        // With fewer designations than points the names repeat: 50 points under 1 designation are
        // all called "P0".
        const std::string d = "P" + std::to_string(i % designations);
        sim += "<Point><Designation>" + d + "</Designation><ParameterType>SIMS7DBBLOCK</ParameterType></Point>";
        // Entities are written only in the first round of names, so a repeated designation has
        // `entities_each` of them in total, however many points share it.
        if (i < designations)
            for (int e = 0; e < entities_each; ++e)
                pnt += "<Entity><Designation>" + d + "</Designation><PointTypeId>T</PointTypeId></Entity>";
    }
    // The type and its algorithm are written once, whatever the number of points; the variables
    // multiply only when the project is resolved.
    pnt += "<PointType><Designation>T</Designation><BlockAlgId>A</BlockAlgId></PointType><BlockAlgo><Name>A</Name>";
    for (int k = 0; k < parameters; ++k)
        pnt += "<BlockAlgoParameter><ParameterKey>k" + std::to_string(k) +
               "</ParameterKey><BlockAlgoAddress><IoSystem>SIM</IoSystem></BlockAlgoAddress></BlockAlgoParameter>";
    pnt += "</BlockAlgo></Tav.Orb.Pnt.Config>";
    sim += "</Tav.Orb.Sim.Config>";
    std::vector<InMemoryFile> files;
    // Points and types are in separate documents, so the load must also bring the two sections
    // together.
    files.push_back({"sim.xml", {sim.begin(), sim.end()}});
    files.push_back({"pnt.xml", {pnt.begin(), pnt.end()}});
    return files;
}

TEST(VekLoaders, AProjectThatWouldMakeMoreVariablesThanTheCapFailsToLoadThem) {
    // A point type is defined once and made for every point that has it, so a file of some ten
    // thousand elements can name millions of variables: the load stops at the cap with a reason.
    struct Case {
        const char* what;
        int points, designations, entities_each, parameters;
        std::size_t variables;  // 0: more than the cap
    };
    // 400 points times 300 rows make 120000. In the second case 50 entities of 50 rows give P0
    // 2500 parameters, and 50 points of that name would each take all of them, 125000 in total.
    // The last case stays below the cap with 40 times 30, or 1200. No point has an input or output
    // type, so only parameters count.
    const Case cases[] = {
        {"points of one shared type", 400, 400, 1, 300, 0},
        {"points, entities and rows under one name", 50, 1, 50, 50, 0},
        {"well within", 40, 40, 1, 30, 1200},
    };
    for (const auto& c : cases) {
        VekXmlSiemensLoader loader;
        ASSERT_TRUE(loader.set_file_contents(shared_type_project(c.points, c.designations, c.entities_each, c.parameters))
                        .has_value());
        const auto points = points_of(loader, "None");
        // Uses the points just listed by the loader, as a user who selects everything would.
        const auto made = wb::testing::run_task([&] { return loader.get_variables({"None", "", {}}, points); });
        if (c.variables == 0) {
            ASSERT_FALSE(made.has_value()) << c.what;
            // Compares the whole message, so a change of the cap or of the wording must be made
            // here as well.
            EXPECT_EQ(made.error(), "the selected points make more than 100000 variables; select fewer points") << c.what;
        } else {
            ASSERT_TRUE(made.has_value()) << c.what;
            EXPECT_EQ(made->variables.size(), c.variables) << c.what;
        }
    }
}

}  // namespace
}  // namespace wb::loaders::vek
