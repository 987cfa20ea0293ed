// The .tpy loader over documents written here: the shapes a document may take, every rule of a
// symbol's fields and the mapping to variables, the choice of source and its failures.

#include "wirebench/loaders/ads/tpy.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wb::loaders::ads {
namespace {

// Copies the text without a terminating null, as a file's bytes would arrive.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// BitSize is 16 for each symbol whatever its type, so a loader that used it would miss the
// expected sizes of BOOL or DINT. The extra text goes inside the Symbol element, and nothing is
// escaped.
std::string symbol_xml(std::string_view name, std::string_view type, std::string_view group, std::string_view offset,
                       std::string_view extra = "") {
    return fmt::format("<Symbol><Name>{}</Name><Type>{}</Type><IGroup>{}</IGroup><IOffset>{}</IOffset>"
                       "<BitSize>16</BitSize>{}</Symbol>",
                       name, type, group, offset, extra);
}

// Builds an expected variable. The index values become decimal text, so 0xF020 is compared as
// "61472"; fields not set here keep their defaults.
VariableDef var(std::string name, std::string type, std::uint32_t bits, bool write, std::string comment,
                std::uint32_t group, std::uint32_t offset) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.write = write;
    v.comment = std::move(comment);
    v.parameters = {{"AdsIndexGroup", std::to_string(group)}, {"AdsIndexOffset", std::to_string(offset)}};
    return v;
}

// Goes through set_bytes with a fresh loader, so no state carries over between cases. The default
// points name the three groups, which means nothing is filtered out by group.
LoaderValue<std::vector<VariableDef>> load(const std::string& doc,
                                          std::vector<std::string> points = {"Inputs", "Outputs", "Other"}) {
    AdsTpyLoader loader;
    EXPECT_TRUE(loader.set_bytes("x.tpy", bytes_of(doc)));
    return loader.load_variables(points);
}

// One document in which nearly each entry tries a different rule: leading dots, padded text, hex,
// "+", overflow, a negative number, blank and empty names, a missing type, a lower-case type and
// an element that is not a Symbol. A change here shifts the expectations of the mapping, point
// selection and contract tests.
const std::string kProject =
    "<?xml version=\"1.0\"?><PlcProjectInfo><Symbols>" +
    symbol_xml(".GlobalVar", "BOOL", "61472", "0", "<Comment>  start button </Comment>") +  // 0xF020
    symbol_xml("MAIN.x", " INT ", "61489", "4") +                                        // 0xF031
    symbol_xml("MAIN.s", "STRING(80)", "16448", "8") +
    symbol_xml("MAIN.arr", "ARRAY [0..9] OF INT", "16448", "90") +
    symbol_xml("MAIN.hex", "DINT", "0x4040", "12") + symbol_xml("MAIN.plus", "LREAL", "+16448", " +16 ") +
    symbol_xml("MAIN.big", "UDINT", "4294967296", "-1") + symbol_xml("  ", "BOOL", "61472", "1") +
    "<Symbol><Name/><Type>BOOL</Type></Symbol>" + "<Symbol><Name>MAIN.notype</Name><IGroup>16448</IGroup></Symbol>" +
    symbol_xml("MAIN.lower", "int", "16448", "2") + "<Other><Name>MAIN.other</Name><Type>BOOL</Type></Other>" +
    symbol_xml("..MAIN.in", "WORD", "61473", "2") + "</Symbols></PlcProjectInfo>";

TEST(AdsTpy, SymbolsMapToVariablesInDocumentOrder) {
    auto vars = load(kProject);
    ASSERT_TRUE(vars) << vars.error();
    // Six of the thirteen entries remain. STRING(80), the ARRAY, lower-case "int" and the entry
    // without a type give no variable; the two without a name and the Other element already drop
    // out in tpy_parse. Unreadable numbers do not drop a symbol: "0x4040", 4294967296 (one above
    // the 32-bit maximum) and "-1" become 0. Of these six, just the one in group 0xF031 is
    // writable.
    const std::vector<VariableDef> want{
        var("GlobalVar", "Bool", 1, false, "start button", 0xF020, 0),
        var("MAIN.x", "Int16 LittleEndian", 16, true, "", 0xF031, 4),
        var("MAIN.hex", "Int32 LittleEndian", 32, false, "", 0, 12),
        var("MAIN.plus", "Double LittleEndian", 64, false, "", 16448, 16),
        var("MAIN.big", "UInt32 LittleEndian", 32, false, "", 0, 0),
        var("MAIN.in", "UInt16 LittleEndian", 16, false, "", 0xF021, 2),
    };
    EXPECT_EQ(*vars, want);
}

TEST(AdsTpy, PointsSelectGroups) {
    struct Case {
        std::vector<std::string> points;
        std::vector<std::string> names;
    };
    // 61472 and 61473 count as Inputs and 61489 as Outputs. The rest are Other, including MAIN.hex
    // and MAIN.big, whose group was read as 0. The result keeps document order even when the
    // points are given as Other, Inputs. Names are case-sensitive, unknown ones are ignored, and
    // no points means no variables.
    const std::vector<Case> cases{
        {{"Inputs"}, {"GlobalVar", "MAIN.in"}},
        {{"Outputs"}, {"MAIN.x"}},
        {{"Other", "Inputs"}, {"GlobalVar", "MAIN.hex", "MAIN.plus", "MAIN.big", "MAIN.in"}},
        {{"inputs", "Things"}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        auto vars = load(kProject, c.points);
        ASSERT_TRUE(vars) << vars.error();
        std::vector<std::string> names;
        for (const VariableDef& v : *vars) names.push_back(v.name);
        EXPECT_EQ(names, c.names) << ::testing::PrintToString(c.points);
    }
}

TEST(AdsTpy, DocumentShapes) {
    const std::string sym = symbol_xml("A", "BOOL", "16448", "0");
    struct Case {
        std::string doc;
        std::size_t count;
    };
    // The root's name is free and a namespace prefix does not matter. The same symbol twice counts
    // twice, since parsing removes no duplicates, and a document without symbols parses to an
    // empty list.
    const std::vector<Case> cases{
        {"<PlcProjectInfo><Symbols>" + sym + "</Symbols></PlcProjectInfo>", 1},
        {"<Root><PlcProjectInfo><Symbols>" + sym + sym + "</Symbols></PlcProjectInfo></Root>", 2},
        {"<Root><Symbols>" + sym + "</Symbols></Root>", 1},
        // Symbols beside a PlcProjectInfo child are not looked at.
        {"<Root><PlcProjectInfo/><Symbols>" + sym + "</Symbols></Root>", 0},
        // Only the first Symbols counts.
        {"<Root><Symbols/><Symbols>" + sym + "</Symbols></Root>", 0},
        {"<Root><Other>" + sym + "</Other></Root>", 0},
        {"<t:Root xmlns:t=\"urn:x\"><t:Symbols><t:Symbol><t:Name>A</t:Name><t:Type>BOOL</t:Type></t:Symbol>"
         "</t:Symbols></t:Root>",
         1},
        {"<PlcProjectInfo/>", 0},
    };
    for (const Case& c : cases) {
        // Calls tpy_parse directly, so the counts depend on the document's shape and not on the
        // mapping of types.
        auto parsed = tpy_parse(bytes_of(c.doc));
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->size(), c.count) << c.doc;
    }
}

TEST(AdsTpy, SymbolFieldsAreKeptAsRead) {
    // Type "X" is kept although it names no known type, because parsing does not judge types. The
    // name loses its padding, "+3" reads as 3 and CDATA counts as text.
    auto parsed = tpy_parse(bytes_of("<R><Symbols><Symbol><Name> A </Name><Type>X</Type><IGroup>1</IGroup>"
                                     "<IOffset>2</IOffset><BitSize>+3</BitSize><Comment><![CDATA[c]]></Comment>"
                                     "</Symbol></Symbols></R>"));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->front(), (TpySymbol{"A", "X", "c", 1, 2, 3}));
}

TEST(AdsTpy, NoDocumentTypeDeclarationTakesEffect) {
    // The declared entity stays as the literal "&e;" while the predefined "&amp;" becomes "&". The
    // symbol has no Type and is still returned, with an empty one.
    auto parsed = tpy_parse(bytes_of("<!DOCTYPE R [<!ENTITY e \"Injected\">]><R><Symbols><Symbol><Name>&e;&amp;</Name>"
                                     "</Symbol></Symbols></R>"));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ(parsed->front().name, "&e;&");
}

TEST(AdsTpy, MalformedDocumentFailsWithTheReadersText) {
    // A wrong end tag, an empty document and text without any element. Just the presence of a
    // message is checked, as its wording belongs to the XML reader.
    for (const std::string doc : {"<R><Symbols></R>", "", "not xml"}) {
        auto vars = load(doc);
        ASSERT_FALSE(vars) << doc;
        EXPECT_FALSE(vars.error().empty());
    }
}

TEST(AdsTpy, TheMostRecentChoiceOfSourceCounts) {
    wb::testing::TempDir dir;
    // Index group 1 is neither an input nor an output group, so these symbols are found under
    // "Other".
    const std::string one = "<R><Symbols>" + symbol_xml("FromFile", "BOOL", "1", "0") + "</Symbols></R>";
    const std::string path = dir.write("a.tpy", one).string();
    const std::string in_memory = "<R><Symbols>" + symbol_xml("FromBytes", "BOOL", "1", "0") + "</Symbols></R>";
    const std::vector<std::string> all{"Other"};

    AdsTpyLoader loader;
    // Loading before any source is chosen is an error, not an empty list.
    auto none = loader.load_variables(all);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no TPY file selected");

    ASSERT_TRUE(loader.set_bytes("b.tpy", bytes_of(in_memory)));
    // The path replaces the bytes set just before; the two sources are not merged.
    ASSERT_TRUE(loader.set_files({path}));
    auto from_file = loader.load_variables(all);
    ASSERT_TRUE(from_file) << from_file.error();
    ASSERT_EQ(from_file->size(), 1u);
    EXPECT_EQ(from_file->front().name, "FromFile");

    // The file is read again on every call.
    dir.write("a.tpy", "<R><Symbols/></R>");
    // No setter is called between the two loads, so the new content can come only from reading the
    // file again.
    auto changed = loader.load_variables(all);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->empty());

    std::vector<InMemoryFile> files;
    files.push_back({"b.tpy", bytes_of(in_memory)});
    // Handing over bytes replaces the path in turn, although that file still exists.
    ASSERT_TRUE(loader.set_file_contents(std::move(files)));
    auto from_bytes = loader.load_variables(all);
    ASSERT_TRUE(from_bytes);
    ASSERT_EQ(from_bytes->size(), 1u);
    EXPECT_EQ(from_bytes->front().name, "FromBytes");

    // Choosing a missing file succeeds; the failure appears at the load, with the path and the
    // system's text.
    ASSERT_TRUE(loader.set_file((dir / "missing.tpy").string()));
    auto missing = loader.load_variables(all);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "read " + (dir / "missing.tpy").string() + ": No such file or directory");
}

TEST(AdsTpy, LoaderContract) {
    AdsTpyLoader loader;
    EXPECT_EQ(loader.id(), "ads-tpy");
    EXPECT_EQ(loader.group(), "ADS");
    EXPECT_EQ(loader.label(), "TPY file");
    EXPECT_TRUE(loader.accepts_io_system("ADS"));
    // The I/O system's name is compared with its case.
    EXPECT_FALSE(loader.accepts_io_system("ads"));
    EXPECT_TRUE(loader.needs_file());
    EXPECT_FALSE(loader.supports_multi_file());
    EXPECT_FALSE(loader.needs_host());
    EXPECT_FALSE(loader.host_prompt());
    EXPECT_TRUE(loader.set_settings(nlohmann::json{{"x", 1}}));

    // The number of files is checked before set_file or set_bytes is reached: none and two are
    // refused, each with its own message.
    auto none = loader.set_files({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no file selected");
    auto two = loader.set_files({"a", "b"});
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "this loader accepts only a single file");
    auto no_bytes = loader.set_file_contents({});
    ASSERT_FALSE(no_bytes);
    EXPECT_EQ(no_bytes.error(), "no file selected");

    wb::testing::Runtime rt;
    // Machines and points are available before any file is chosen, as neither depends on the
    // document.
    auto machines = rt.run(loader.get_machines());
    ASSERT_TRUE(machines);
    ASSERT_EQ(machines->size(), 1u);
    EXPECT_EQ(machines->front(), (VarMachineDto{"Machine", "", {}}));
    auto points = rt.run(loader.get_points(machines->front()));
    ASSERT_TRUE(points);
    EXPECT_EQ(*points, (std::vector<std::string>{"Inputs", "Outputs", "Other"}));

    ASSERT_TRUE(loader.set_bytes("p.tpy", bytes_of(kProject)));
    // Feeds the points from get_points straight back in, so the offered names must be the ones the
    // mapping understands. The six variables are those of the mapping test.
    auto result = rt.run(loader.get_variables(machines->front(), *points));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->variables.size(), 6u);
    EXPECT_TRUE(result->variables.front().custom_data.empty());
}

}  // namespace
}  // namespace wb::loaders::ads
