/*
 * Tests how a project gets from files or buffers into sections, and how its contents are then
 * read. The first tests write archives, documents and unusual files to a temporary directory and
 * check what is loaded or which error comes back; a marker element in each small document shows
 * which ones arrived and in what order. The later tests work on XML held in memory and check the
 * child accessors, the resolution of block parameters for each system, and the language map with
 * its built-in fallback.
 */
#include "support.hpp"

#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <map>

namespace wb::loaders::vek {
namespace {

using testing::bytes_of;
using testing::markers;
using testing::project_of;

constexpr std::string_view kPnt = "Tav.Orb.Pnt.Config";
constexpr std::string_view kSim = "Tav.Orb.Sim.Config";

// Builds a document whose root element is the section name. The marker identifies the document
// after loading, when only its section is left to look it up by.
std::string doc(std::string_view section, std::string_view marker, std::string_view extra = {}) {
    return "<" + std::string(section) + "><Marker>" + std::string(marker) + "</Marker>" + std::string(extra) + "</" +
           std::string(section) + ">";
}

// Archives written by python's zipfile and the zip tool; python and xml.etree say what must come
// out of each: the documents by section in archive order, or where the load must fail.
TEST(VekProjectArchives, ReadWhatAnIndependentReaderReads) {
    if (!wb::testing::find_program("python3") || !wb::testing::find_program("zip")) {
        WB_MISSING_PEER("python3 and zip make the archives");
    }
    wb::testing::TempDir dir("vek-archives");
    wb::testing::ChildProcess maker({"python3", WB_TEST_DATA_DIR "/make_archives.py", dir.path().string()},
                                    wb::testing::ChildProcess::Stdio::Piped);
    // The archives are opened only after this line has arrived, so the script has to finish
    // writing them before it prints. The timeout keeps a hanging script from blocking the test.
    const auto line = maker.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value());
    const auto oracle = nlohmann::json::parse(*line);
    // Guards the loop below: an empty or shortened answer from the script would otherwise let it
    // pass without checking anything.
    ASSERT_EQ(oracle.size(), 7u);

    for (const auto& [name, expected] : oracle.items()) {
        SCOPED_TRACE(name);
        const auto loaded = load_project_file((dir.path() / name).string());
        if (expected.contains("error")) {
            ASSERT_FALSE(loaded.has_value());
            // Compares only the start of the message, because the rest may hold details that the
            // script does not predict.
            EXPECT_TRUE(loaded.error().starts_with(expected["error"].get<std::string>())) << loaded.error();
            continue;
        }
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        std::map<std::string, std::vector<std::string>> want;
        // Each entry is a pair of section and marker. Grouping by section ignores the order of the
        // sections but keeps the order of the documents within each one.
        for (const auto& d : expected["docs"]) want[d[0].get<std::string>()].push_back(d[1].get<std::string>());
        std::map<std::string, std::vector<std::string>> got;
        for (const auto& [section, docs] : loaded->sections) got[section] = markers(*loaded, section);
        EXPECT_EQ(got, want);
    }
}

TEST(VekProjectFiles, ExtensionDecidesBetweenDocumentAndArchive) {
    wb::testing::TempDir dir("vek-files");
    const std::string xml = doc(kPnt, "one");
    struct Case {
        const char* name;
        bool read_as_xml;
    };
    // The same valid XML is written under every name, so only the extension can cause the
    // difference. "upper.XML" shows that its case does not matter, and a name without an extension
    // is opened as an archive.
    for (const Case c : {Case{"upper.XML", true}, Case{"p.TavSln", false}, Case{"p.zip", false}, Case{"noext", false}}) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write(c.name, xml).string();
        const auto loaded = load_project_file(path);
        if (c.read_as_xml) {
            ASSERT_TRUE(loaded.has_value());
            EXPECT_EQ(markers(*loaded, kPnt), std::vector<std::string>{"one"});
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_TRUE(loaded.error().starts_with("zip open: ")) << loaded.error();
        }
    }

    // A buffer is an archive by its signature only; PK 1 2 is a central directory record, not a
    // local header, and so is read (and dropped) as XML.
    const auto as_archive = load_project_bytes(bytes_of(std::string_view("PK\x03\x04garbage", 11)));
    ASSERT_FALSE(as_archive.has_value());
    EXPECT_TRUE(as_archive.error().starts_with("zip open: "));
    const auto as_xml = load_project_bytes(bytes_of(std::string_view("PK\x01\x02garbage", 11)));
    // Content that is no usable XML is not an error here: the load succeeds and simply has no
    // sections.
    ASSERT_TRUE(as_xml.has_value());
    EXPECT_TRUE(as_xml->sections.empty());
}

TEST(VekProjectFiles, FilesMergeInOrderAndErrorsNameThePath) {
    wb::testing::TempDir dir("vek-merge");
    const std::string first = dir.write("first.xml", doc(kPnt, "first")).string();
    const std::string second = dir.write("second.xml", doc(kPnt, "second") ).string();
    const std::string placeholder = dir.write("ph.xml", doc(kSim, "{%Friendly name%}")).string();
    // Two documents of the same section are kept side by side in the order of the paths, not
    // merged into one or replaced by the later one.
    const auto merged = load_project_files(std::vector<std::string>{first, second, placeholder});
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(markers(*merged, kPnt), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(markers(*merged, kSim), std::vector<std::string>{"{%Friendly name%}"});  // loose: kept as written

    // No files make a valid empty project, not an error.
    const auto empty = load_project_files({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->sections.empty());

    const std::string missing = (dir.path() / "missing.xml").string();
    // One missing file fails the whole load, even though the file before it can be read, so no
    // partial project is returned.
    const auto failed = load_project_files(std::vector<std::string>{first, missing});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "read " + missing + ": No such file or directory");

    const std::string fifo = (dir.path() / "fifo.xml").string();
    // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does.
    // A load that did not check the kind of file could hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto not_regular = load_project_file(fifo);
    ASSERT_FALSE(not_regular.has_value());
    EXPECT_EQ(not_regular.error(), "read " + fifo + ": not a regular file");

    // A sparse file past the cap is refused before anything is read.
    const std::string huge = dir.write("huge.TavSln", "").string();
    // Extends the empty file without writing data, to one byte more than the 268435456 allowed.
    // The smallest size that must be refused is therefore tested without filling the disk.
    std::filesystem::resize_file(huge, kMaxProjectFileBytes + 1);
    const auto too_big = load_project_file(huge);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), "read " + huge + ": file larger than 268435456 bytes");
}

TEST(VekProjectAccessors, TextIntegerAndRealChildren) {
    // Each child holds one edge case: a namespace prefix, an em space given as a character
    // reference, mixed text and CDATA, and numbers at or beyond the limits of their type.
    const auto project = project_of({R"(<Tav.Orb.Pnt.Config xmlns:t="urn:t"><Entity>
        <t:Designation>  P1&#x2003;</t:Designation>
        <Text>a<![CDATA[ <b> ]]>c<Deeper>no</Deeper></Text>
        <V1> 16 </V1><V2>16.0</V2><V3/><V4>+7</V4><V5>-2147483648</V5><V6>2147483648</V6><V7>1e3</V7>
        <V8>-0.5</V8><V9>inf</V9><V10>0x10</V10><V11>12abc</V11><V12>+-3</V12>
      </Entity></Tav.Orb.Pnt.Config>)"});
    const auto entities = section_elements(project, kPnt, "Entity");
    ASSERT_EQ(entities.size(), 1u);
    const auto e = entities.front();
    EXPECT_EQ(child_text(e, "Designation"), "P1");  // local name, Unicode space trimmed
    // Text and CDATA directly inside the element are joined, while the text of the nested element
    // is left out.
    EXPECT_EQ(child_text(e, "Text"), "a <b> c");
    EXPECT_EQ(child_text(e, "Absent"), "");
    // Anything but a complete integer gives 0: "16.0", "12abc", "+-3" and the empty element.
    // Surrounding spaces and a single plus sign are accepted, and 2147483648, one above the
    // largest value, becomes 0 and is not clamped.
    const std::pair<const char*, std::int32_t> ints[] = {{"V1", 16}, {"V2", 0}, {"V3", 0}, {"V4", 7},
                                                         {"V5", INT32_MIN}, {"V6", 0}, {"V11", 0}, {"V12", 0}};
    for (const auto& [name, value] : ints) EXPECT_EQ(child_i32(e, name), value) << name;
    // Exponents are accepted. "inf" and the hexadecimal form give 0, as do an empty and an absent
    // element, so a caller cannot tell these from a real 0.
    const std::pair<const char*, double> reals[] = {{"V7", 1000.0}, {"V8", -0.5}, {"V9", 0.0},
                                                    {"V10", 0.0},   {"V3", 0.0},  {"Absent", 0.0}};
    for (const auto& [name, value] : reals) EXPECT_EQ(child_f64(e, name), value) << name;
}

// Entities, point types and block algorithms, as the collection resolves them.
constexpr std::string_view kConfig = R"(<Tav.Orb.Pnt.Config>
  <Entity><Designation>E1</Designation><PointTypeId>PT1</PointTypeId></Entity>
  <Entity><Designation>Unknown</Designation><PointTypeId>PointType.Nothing</PointTypeId></Entity>
  <Entity><Designation>Newer</Designation><PointTypeId>PointType.Veksys.Common.Motor.RemHMI9.0</PointTypeId></Entity>
  <Entity><Designation>Replaced</Designation><PointTypeId>PointType.Veksys.Common.Motor.RemHMI</PointTypeId></Entity>
  <PointType><Designation>PT1</Designation><BlockAlgId>Algo1</BlockAlgId></PointType>
  <BlockAlgo><Name>Algo</Name><Version>1</Version>
    <BlockAlgoParameter><ParameterKey>onlyModicon</ParameterKey><ParameterNameId>N.Only</ParameterNameId>
      <UnitId>U.ms</UnitId><Type>3</Type><Size>16</Size><WriteAccess>1</WriteAccess>
      <BlockAlgoAddress><IoSystem>Modicon</IoSystem><ReadOffset>5</ReadOffset><ReadBitNo>2</ReadBitNo></BlockAlgoAddress>
    </BlockAlgoParameter>
    <BlockAlgoParameter><ParameterKey>both</ParameterKey><UnitId>Veksys.Common.Unit.Second</UnitId>
      <BlockAlgoAddress><IoSystem>SIM</IoSystem><ReadOffset>7</ReadOffset><ReadBitNo>1</ReadBitNo></BlockAlgoAddress>
      <BlockAlgoAddress><IoSystem>Modicon</IoSystem><ReadOffset>9</ReadOffset></BlockAlgoAddress>
    </BlockAlgoParameter>
    <BlockAlgoParameter><ParameterKey>noAddress</ParameterKey><UnitId>Not.A.Key</UnitId></BlockAlgoParameter>
  </BlockAlgo>
  <BlockAlgo><Name>Veksys.Common.Motor.BlockAlgo.RemHMI</Name><Version>8.0.0</Version></BlockAlgo>
  <Language><Designation>N.Only</Designation><LanguageText>Only on Modicon</LanguageText></Language>
  <Language><Designation></Designation><LanguageText>ignored</LanguageText></Language>
</Tav.Orb.Pnt.Config>)";

// Picks the keys of one point in the order they were collected, so the comparisons check the row
// order as well.
std::vector<std::string> keys_of(const std::vector<PointBlockParameter>& params, std::string_view designation) {
    std::vector<std::string> out;
    for (const auto& p : params)
        if (p.designation == designation) out.push_back(p.parameter_key);
    return out;
}

// The same four entities are resolved once for each system: one with a project type, one with an
// unknown type, one with a newer version than the built-in ones, and one whose built-in algorithm
// the project defines again.
TEST(VekProjectParameters, ResolvedPerIoSystemWithBuiltInFallbacks) {
    const auto project = project_of({kConfig});
    const std::vector<std::string> all{"E1", "Unknown", "Newer", "Replaced"};

    const auto sim = collect_block_parameters(project, "SIM", all).value();
    // PT1 names "Algo1", which matches the algorithm's name and version joined together. A row
    // with addresses for other systems only is left out, so "onlyModicon" is missing here, but a
    // row without any address is kept for every system.
    EXPECT_EQ(keys_of(sim, "E1"), (std::vector<std::string>{"both", "noAddress"}));
    EXPECT_TRUE(keys_of(sim, "Unknown").empty());
    EXPECT_TRUE(keys_of(sim, "Newer").empty());     // built-in rows are addressed for Modicon only
    EXPECT_TRUE(keys_of(sim, "Replaced").empty());  // the project's empty definition replaces the built-in

    const auto modicon = collect_block_parameters(project, "Modicon", all).value();
    EXPECT_EQ(keys_of(modicon, "E1"), (std::vector<std::string>{"onlyModicon", "both", "noAddress"}));
    // "…9.0" falls back on the built-in "…8.1" point type and its five rows known to this build.
    EXPECT_EQ(keys_of(modicon, "Newer"),
              (std::vector<std::string>{"cmdBtnStop", "simMtncSwitchOff", "stsSpeed", "cfgStartTime", "mtnModuleID"}));
    EXPECT_TRUE(keys_of(modicon, "Replaced").empty());

    // E1 is the first entity, so its three rows come first and can be reached by the indices 0 to
    // 2.
    const auto& only = modicon[0];
    EXPECT_EQ(only.read_offset, 5);
    EXPECT_EQ(only.read_bit_no, 2);
    EXPECT_EQ(only.name, "Only on Modicon");
    EXPECT_EQ(only.unit, "U.ms");  // no text for the unit: the id itself
    EXPECT_EQ(modicon[1].unit, "s");  // built-in unit text
    // The row has an address for each system; 9 is the Modicon one, while the simulator's offset
    // is 7.
    EXPECT_EQ(modicon[1].read_offset, 9);
    EXPECT_EQ(modicon[2].unit, "Not.A.Key");
    // A row without an address counts as offset 0, so it lands on the start of the block.
    EXPECT_EQ(modicon[2].read_offset, 0);
    // Only "Newer" has this key, so the row found comes from the built-in table, with its name and
    // unit already turned into text.
    const auto start_time = std::ranges::find(modicon, std::string("cfgStartTime"), &PointBlockParameter::parameter_key);
    ASSERT_NE(start_time, modicon.end());
    EXPECT_EQ(start_time->name, "Expected start time");
    EXPECT_EQ(start_time->unit, "ms");
}

TEST(VekProjectParameters, LanguageMapAnswersBareAndSectionKeys) {
    // The second document has a root of another name, to show that language entries are taken from
    // any section and that the prefix is the name of that root.
    const auto project = project_of({kConfig, R"(<Other><Language><Designation>X</Designation>
        <LanguageText>from other</LanguageText></Language></Other>)"});
    const auto map = build_language_map(project);
    EXPECT_EQ(lookup_text(map, "N.Only"), "Only on Modicon");
    EXPECT_EQ(lookup_text(map, "Tav.Orb.Pnt.Config::N.Only"), "Only on Modicon");
    EXPECT_EQ(lookup_text(map, "Other::X"), "from other");
    // The project has no entry for this key, so the answer comes from the built-in texts.
    EXPECT_EQ(lookup_text(map, "Veksys.Common.Unit.RPM"), "rpm");
    EXPECT_EQ(lookup_text(map, ""), std::nullopt);
    // One language entry has an empty designation. It must not get into the map, or every empty id
    // would be given its text.
    EXPECT_EQ(map.count(""), 0u);
}

}  // namespace
}  // namespace wb::loaders::vek
