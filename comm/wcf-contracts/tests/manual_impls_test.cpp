// The plant system's contracts: GUID forms, request bodies, the readers over replies written
// from the services' element shapes, and the calls against the fake service.

#include "wirebench/wcf/manual_impls.hpp"
#include "wirebench/wcf/testing/contract_service.hpp"

#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace wb::wcf {
namespace {

using namespace wb::wcf::testing;

// A reply's events: Envelope/Body around the markup.
XmlEvents reply_of(const std::string& body_markup) {
    // The markup is encoded to binary and parsed back, so the readers get the events of a decoded
    // message. The session dictionary is empty, so nothing in the reply can lean on strings sent
    // earlier on a connection.
    return parse_nbfx(markup_body("<Envelope><Header/><Body>" + body_markup + "</Body></Envelope>"), SessionDictionary{});
}
XmlEvents result_of(std::string_view op, std::string_view inner) { return reply_of(result_markup(op, inner)); }

// value() throws on text that does not parse, so a mistyped constant fails the test that uses it
// instead of comparing as an empty GUID.
Guid g(std::string_view text) { return parse_guid(text).value(); }
// Both constants are in the lower-case dashed form that guid_to_string writes, so they can be
// spliced into expected bodies as they stand.
constexpr std::string_view kG1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kG2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The decoded body as markup, for comparing what we wrote.
std::string markup_of(const XmlEvents& events) {
    // Events are printed in the order they come, without escaping. An end element prints as "</>"
    // with no name, so an expected string shows nesting by position alone.
    std::string out;
    for (const auto& e : events) {
        switch (e.kind) {
        case XmlEvent::Kind::StartElement: out += "<" + std::string(e.name) + ">"; break;
        case XmlEvent::Kind::EndElement: out += "</>"; break;
        // A default namespace has an empty prefix and prints as "{ns =N}", with the blank before
        // the equals sign. A prefixed one prints as "{ns i=...}".
        case XmlEvent::Kind::Xmlns: out += "{ns " + std::string(e.prefix) + "=" + std::string(e.value) + "}"; break;
        // i:nil="true" becomes "{i:nil=true}". An attribute without a prefix would keep the colon,
        // as in "{:name=value}".
        case XmlEvent::Kind::Attribute:
            out += "{" + std::string(e.prefix) + ":" + std::string(e.name) + "=" + std::string(e.value) + "}";
            break;
        case XmlEvent::Kind::Text: out += e.value; break;
        }
    }
    return out;
}
std::string markup_of(const Bytes& body) { return markup_of(parse_nbfx(body, SessionDictionary{})); }

TEST(Guids, Forms) {
    // The reference value comes from the bare 32-digit form. Each spelling below has to parse to
    // the same value, whatever its case, dashes, braces or urn:uuid: prefix.
    const Guid expected = g("0f8fad5bd9cb469fa16570867728950e");
    for (std::string_view ok : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                                "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                                "0F8FAD5BD9CB469FA16570867728950E"}) {
        auto r = parse_guid(ok);
        // The streamed part is evaluated just when the assertion fails, so error() is not touched
        // on a result that holds a value.
        ASSERT_TRUE(r.has_value()) << ok << ": " << r.error();
        EXPECT_EQ(*r, expected) << ok;
    }
    // Positions in the messages count from one: the underscore has index 23 and is reported as 24,
    // and the final g has index 35 and is reported as 36. The bare 32-digit form is accepted alone
    // but not behind urn:uuid:, and a lone opening brace is reported as a brace problem, not as a
    // length of 37.
    const std::pair<std::string_view, std::string_view> bad[] = {
        {"abc", "expected 32 or 36 characters, got 3"},
        {"0f8fad5b-d9cb-469f-a165_70867728950e", "expected '-' at position 24"},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", "invalid character at position 36"},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e", "a braced GUID needs 36 characters between { and }"},
        {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", "expected 36 characters after urn:uuid:"},
        {"0f8fad5bd9cb469f-a16570867728950e", "expected 32 or 36 characters, got 33"},
    };
    for (const auto& [text, why] : bad) {
        auto r = parse_guid(text);
        // This has to stop the test, because error() on the next line needs a result that failed.
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), why) << text;
    }
    // The value was parsed from undashed text, so the dashes come from the formatter and not from
    // the input.
    EXPECT_EQ(guid_to_string(expected), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // The optional variant trims white space around the text, here a leading blank and a trailing
    // newline, and still takes the braces. A failure gives nullopt with no reason attached.
    EXPECT_EQ(parse_guid_opt(std::string(" {0f8fad5b-d9cb-469f-a165-70867728950e}\n")), expected);
    EXPECT_EQ(parse_guid_opt(std::string("x")), std::nullopt);
}

TEST(ContractBodies, WrittenAsSpecifiedAndDecodable) {
    const std::string arrays = std::string(kArraysNamespace);
    const std::int32_t nos[] = {3, 12};
    // The operation's namespace sits on the root element, while each int declares the arrays
    // namespace for itself. plcNos declares none and stays in the operation's namespace.
    EXPECT_EQ(markup_of(get_plc_addresses_body("Tav.Orb.Modicon.CP.DA.Addresses.M1.N1", nos)),
              "<GetPlcAddresses>{ns =Tav.Orb.Modicon.CP.DA.Addresses.M1.N1}<plcNos><int>{ns =" + arrays + "}3</><int>{ns =" +
                  arrays + "}12</></></>");
    // An empty number list still writes plcNos, as an empty element with no nil attribute. Compare
    // blockAlgoIds below, where an empty list becomes nil.
    EXPECT_EQ(markup_of(get_plc_addresses_body("N", {})), "<GetPlcAddresses>{ns =N}<plcNos></></>");
    EXPECT_EQ(markup_of(get_plc_body("N")), "<GetPlc>{ns =N}</>");
    // write_guid_array fills a buffer the caller owns, so it can be checked apart from any
    // request. With no GUIDs it still writes the start and end of the named element.
    Bytes empty;
    write_guid_array(empty, "entities", {});
    EXPECT_EQ(markup_of(empty), "<entities></>");
    // The first GUID is given in upper case without dashes, yet the bodies below must contain kG1.
    // The spelling a GUID was parsed from must not reach the wire.
    const Guid two[] = {g("0F8FAD5BD9CB469FA16570867728950E"), g(kG2)};
    EXPECT_EQ(markup_of(point_static_config_body(two)),
              "<PointStaticConfig>{ns =Tav.Orb.Pnt.CI.DA.PointParameter.M1.N1}<entities><guid>{ns =" + arrays + "}" +
                  std::string(kG1) + "</><guid>{ns =" + arrays + "}" + std::string(kG2) + "</></></>");
    // Each GUID gets its own BlockAlgReadAllParams command, and each command declares the
    // Tav.Orb.Ios.CI.M1 namespace again. entityId declares nothing and inherits it from its
    // command.
    EXPECT_EQ(markup_of(get_block_data_body(two)),
              "<GetBlockData>{ns =Tav.Orb.Ios.CI.BL.BlockAlgoManager.M1.N1}<listOfCommands>"
              "<BlockAlgReadAllParams>{ns =Tav.Orb.Ios.CI.M1}<entityId>" + std::string(kG1) + "</></>"
              "<BlockAlgReadAllParams>{ns =Tav.Orb.Ios.CI.M1}<entityId>" + std::string(kG2) + "</></></></>");
    // Here an empty ID list is written as nil, with the i prefix declared on the element that uses
    // it. An empty ioSystem, in contrast, is written as an empty element without nil.
    EXPECT_EQ(markup_of(get_block_algo_parameters_and_text_body("", {})),
              "<GetBlockAlgoParametersAndText>{ns =Tav.Orb.Pnt.CI.DA.BlockAlgo.M1.N2}<ioSystem></>"
              "<blockAlgoIds>{ns i=http://www.w3.org/2001/XMLSchema-instance}{i:nil=true}</></>");
    // The span covers just the first GUID. Once there is an ID, the nil attribute and its prefix
    // declaration disappear and the guid elements take their place.
    EXPECT_EQ(markup_of(get_block_algo_parameters_and_text_body("IO", std::span(two, 1))),
              "<GetBlockAlgoParametersAndText>{ns =Tav.Orb.Pnt.CI.DA.BlockAlgo.M1.N2}<ioSystem>IO</><blockAlgoIds><guid>{ns =" +
                  arrays + "}" + std::string(kG1) + "</></></>");
    EXPECT_EQ(markup_of(get_all_sub_products_body()), "<GetAllSubProducts>{ns =Tav.Core.Lan.CI.BL.Config.M1.N1}</>");
    EXPECT_EQ(markup_of(get_all_language_values_body("Pnt")),
              "<GetAllLanguageValues>{ns =Tav.Core.Lan.CI.BL.Config.M1.N1}<subProductName>Pnt</></>");
}

// npm wcf2xml reads every request body we write as the XML we meant.
TEST(ContractBodies, Wcf2xmlDecodesThem) {
    namespace fs = std::filesystem;
    const fs::path node_dir = WB_NODE_DIR;
    // Both checks come before any file is written or process started, since the child needs node
    // itself and the wcf2xml module.
    if (!wb::testing::have_program("node")) WB_MISSING_PEER("node is not installed");
    if (!fs::exists(node_dir / "node_modules" / "wcf2xml")) WB_MISSING_PEER("testenv/node has no node_modules/wcf2xml: scripts/deps runs npm ci there");
    const Guid one[] = {g(kG1)};
    const std::int32_t nos[] = {3, 12};
    const std::string arrays = std::string(kArraysNamespace);
    // Each body is paired with the XML expected after the clean-up at the end of this test: no
    // line breaks or indentation, and empty elements as a start and end tag pair. The index of a
    // case is also the number of its file and of its output line.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {get_plc_body("Tav.Orb.Sim.CP.DA.Plc.M1.N1"), "<GetPlc xmlns=\"Tav.Orb.Sim.CP.DA.Plc.M1.N1\"></GetPlc>"},
        {get_plc_addresses_body("N", nos),
         "<GetPlcAddresses xmlns=\"N\"><plcNos><int xmlns=\"" + arrays + "\">3</int><int xmlns=\"" + arrays + "\">12</int></plcNos></GetPlcAddresses>"},
        {get_block_data_body(one), "<GetBlockData xmlns=\"Tav.Orb.Ios.CI.BL.BlockAlgoManager.M1.N1\"><listOfCommands><BlockAlgReadAllParams "
                                   "xmlns=\"Tav.Orb.Ios.CI.M1\"><entityId>" + std::string(kG1) + "</entityId></BlockAlgReadAllParams></listOfCommands></GetBlockData>"},
        {point_static_config_body(one), "<PointStaticConfig xmlns=\"Tav.Orb.Pnt.CI.DA.PointParameter.M1.N1\"><entities><guid xmlns=\"" + arrays +
                                            "\">" + std::string(kG1) + "</guid></entities></PointStaticConfig>"},
        {get_block_algo_parameters_and_text_body("SIM", {}),
         "<GetBlockAlgoParametersAndText xmlns=\"Tav.Orb.Pnt.CI.DA.BlockAlgo.M1.N2\"><ioSystem>SIM</ioSystem><blockAlgoIds "
         "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" i:nil=\"true\"></blockAlgoIds></GetBlockAlgoParametersAndText>"},
        {get_all_sub_products_body(), "<GetAllSubProducts xmlns=\"Tav.Core.Lan.CI.BL.Config.M1.N1\"></GetAllSubProducts>"},
        {get_all_language_values_body("Pnt"),
         "<GetAllLanguageValues xmlns=\"Tav.Core.Lan.CI.BL.Config.M1.N1\"><subProductName>Pnt</subProductName></GetAllLanguageValues>"},
    };
    // Declared before the child process, so it is destroyed after it, and the directory outlives
    // the process that reads from it.
    wb::testing::TempDir dir;
    // env sets NODE_PATH for the child alone, which lets the script find wcf2xml wherever the
    // script itself lies. The body files follow as further arguments, in case order.
    std::vector<std::string> argv{"env", "NODE_PATH=" + (node_dir / "node_modules").string(), "node", WB_WCF2XML_SCRIPT};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path file = dir.path() / ("body" + std::to_string(i) + ".bin");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the child starts. Binary mode keeps bytes that look like line ends unchanged.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(cases[i].first.data()),
                                                    static_cast<std::streamsize>(cases[i].first.size()));
        argv.push_back(file.string());
    }
    wb::testing::ChildProcess child(argv, wb::testing::ChildProcess::Stdio::Piped);
    ASSERT_TRUE(child.started());
    // Output is read until read_line gives nothing more, with up to 60 seconds for each line, and
    // the exit status is checked after that. Asking for the status first could leave a child stuck
    // on a full pipe.
    std::vector<std::string> lines;
    while (auto line = child.read_line(std::chrono::seconds(60))) lines.push_back(*line);
    EXPECT_EQ(child.exit_status(), 0);
    // The loop below indexes lines by case number, so a missing line has to end the test here.
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each output line is a JSON object of its own. If it has no "xml" member, the whole line
        // is printed, which shows what the script reported instead.
        const auto j = nlohmann::json::parse(lines[i]);
        ASSERT_TRUE(j.contains("xml")) << lines[i];
        std::string xml;
        for (char c : j["xml"].get<std::string>()) {
            if (c != '\n' && c != '\r') xml += c;
        }
        // A blank is dropped at the very start or straight after '>'. Dropped blanks are not
        // appended, so back() stays '>' and a whole run goes: ">  <int" becomes "><int". Blanks
        // between attributes follow some other character and stay. Leading blanks in element text
        // would go as well, so the cases use none.
        std::string compact;  // without the indentation between tags
        for (std::size_t k = 0; k < xml.size(); ++k) {
            if (xml[k] == ' ' && (compact.empty() || compact.back() == '>')) continue;
            compact += xml[k];
        }
        EXPECT_EQ(compact, cases[i].second) << i;
    }
}

TEST(PlcReaders, Records) {
    // A nested BEPlc belongs to its outer record; one without an end is skipped; a lower-case
    // first letter still names the record.
    auto plcs = read_sim_plcs(result_of("GetPlc",
                                        "<BEPlc><Designation> S1 </Designation><PlcNo>+5</PlcNo><S7300PLC> TRUE </S7300PLC>"
                                        "<Rack>x</Rack><Rack>2</Rack><PlcId>{" + std::string(kG1) + "}</PlcId>"
                                        "<IPAddressAB> 10.0.0.1 </IPAddressAB><BEPlc><PlcNo>9</PlcNo></BEPlc></BEPlc>"
                                        "<bEPlc><PlcNo>6</PlcNo><Active>yes</Active><Designation></Designation></bEPlc>"));
    // The nested BEPlc must neither become a third record nor overwrite the outer PlcNo: the outer
    // record keeps 5, not 9.
    ASSERT_EQ(plcs.size(), 2u);
    // Text fields keep their blanks exactly as sent, whereas " TRUE " is trimmed and matched
    // without regard to case, and "+5" reads as 5.
    EXPECT_EQ(plcs[0].designation, " S1 ");
    EXPECT_EQ(plcs[0].plc_no, 5);
    EXPECT_EQ(plcs[0].s7300_plc, true);
    // The first Rack, "x", is not a number. It neither spoils the record nor blocks the second
    // Rack, which sets the field to 2.
    EXPECT_EQ(plcs[0].rack, 2);
    EXPECT_EQ(plcs[0].plc_id, g(kG1));
    EXPECT_EQ(plcs[0].ip_address_ab, " 10.0.0.1 ");
    EXPECT_EQ(plcs[1].plc_no, 6);
    // "yes" is not taken as a boolean, so the field stays unset instead of turning false.
    EXPECT_EQ(plcs[1].active, std::nullopt);
    // An empty Designation reads as absent, not as an empty string.
    EXPECT_EQ(plcs[1].designation, std::nullopt);

    // This reader takes the number from PLCNo, while the Sim records above spell it PlcNo.
    auto modicon = read_modicon_plcs(result_of("GetPlc", "<BEPlc><PLCNo>4</PLCNo><System>S</System><IPAddressA>h</IPAddressA>"
                                                         "<PollPeriod>4e4</PollPeriod></BEPlc>"));
    ASSERT_EQ(modicon.size(), 1u);
    EXPECT_EQ(modicon[0].plc_no, 4);
    EXPECT_EQ(modicon[0].system, "S");
    EXPECT_EQ(modicon[0].ip_address_a, "h");
    // Integer fields take no exponent form: "4e4" leaves the field unset and does not become 4 or
    // 40000.
    EXPECT_EQ(modicon[0].poll_period, std::nullopt);

    // A body without the expected response gives an empty list and no error. The next line shows
    // that records placed directly in the response, with no result element around them, are not
    // picked up.
    EXPECT_TRUE(read_sim_plcs(reply_of("<Other/>")).empty());
    EXPECT_TRUE(read_sim_plcs(reply_of("<GetPlcResponse><BEPlc><PlcNo>1</PlcNo></BEPlc></GetPlcResponse>")).empty());
}

TEST(PlcReaders, AddressDictionaries) {
    // One point with the three states an address can have: InputAddress is present but empty,
    // BlockAddress is filled, and OutputAddress1 is missing altogether.
    const std::string point =
        "<KeyValueOfintPointAddresses><Key>P</Key><Value><EntityId>" + std::string(kG1) +
        "</EntityId><Designation>D1</Designation><Pointcode>C1</Pointcode><IsAnalog> TRUE </IsAnalog>"
        "<InputAddress/><BlockAddress><AddressType>263</AddressType><AddressConvertedRegister>+40001</AddressConvertedRegister>"
        "<AddressBlock>5</AddressBlock></BlockAddress></Value></KeyValueOfintPointAddresses>";
    // The parameter is the key's whole markup and not just its text, so an empty string gives an
    // entry that has no Key element at all.
    auto entry = [&](std::string key) {
        return "<KeyValueOfintPlcAddresses>" + key + "<Value><Addresses>" + point + "</Addresses></Value></KeyValueOfintPlcAddresses>";
    };
    // Five children: a wanted key, an unwanted one, one that is no number, one entry without a
    // key, and a foreign element that must be ignored.
    const std::string inner = entry("<Key>3</Key>") + entry("<Key>7</Key>") + entry("<Key>x</Key>") + entry("") + "<Other/>";
    const std::int32_t only3[] = {3};

    auto sim = read_sim_point_addresses(result_of("GetPlcAddresses", inner), only3);
    // The filter drops an entry when its key reads as a number that was not asked for. A key that
    // cannot be read is no reason to lose the points.
    ASSERT_EQ(sim.size(), 3u);  // key 7 skipped; "x" and no key kept
    EXPECT_EQ(sim[0].plc_no, 3);  // taken from the entry's key
    EXPECT_EQ(sim[1].plc_no, std::nullopt);
    EXPECT_EQ(sim[0].designation, "D1");
    EXPECT_EQ(sim[0].entity_id, g(kG1));
    EXPECT_EQ(sim[0].is_analog, true);
    // An empty element gives an address whose fields are all unset, while a missing element gives
    // no address. Callers can tell the two apart.
    ASSERT_TRUE(sim[0].input_address.has_value());
    EXPECT_EQ(*sim[0].input_address, SimAddress{});
    EXPECT_EQ(sim[0].output_address1, std::nullopt);
    ASSERT_TRUE(sim[0].block_address.has_value());
    EXPECT_EQ(sim[0].block_address->address_type, 263);
    EXPECT_EQ(sim[0].block_address->address_block, 5);

    // The same markup goes through the other reader, so the differences below come from the
    // readers and not from the reply.
    auto modicon = read_modicon_point_addresses(result_of("GetPlcAddresses", inner), only3);
    ASSERT_EQ(modicon.size(), 3u);
    EXPECT_EQ(modicon[0].plc_no, std::nullopt);  // never from the key
    EXPECT_EQ(modicon[0].pointcode, "C1");
    EXPECT_EQ(modicon[0].block_address->converted_register, 40001);
    // AddressType stays text here, whereas the Sim reader turned the same 263 into a number.
    EXPECT_EQ(modicon[0].block_address->address_type, "263");
    EXPECT_TRUE(read_modicon_point_addresses(reply_of("<X/>"), only3).empty());

    // The entries are named KeyValueOfA and KeyValueOfB, so the part after KeyValueOf does not
    // matter. The outer entry has no key and therefore passes the filter for 3.
    auto bad_register = read_modicon_point_addresses(
        result_of("GetPlcAddresses", "<KeyValueOfA><Value><Addresses><KeyValueOfB><Value><InputAddress><AddressConvertedRegister>4e4"
                                     "</AddressConvertedRegister><AddressIsSymbolic>yes</AddressIsSymbolic></InputAddress>"
                                     "</Value></KeyValueOfB></Addresses></Value></KeyValueOfA>"),
        only3);
    ASSERT_EQ(bad_register.size(), 1u);
    // Unreadable values clear just their own fields. The address and the point around it are still
    // returned.
    EXPECT_EQ(bad_register[0].input_address->converted_register, std::nullopt);
    EXPECT_EQ(bad_register[0].input_address->is_symbolic, std::nullopt);
}

TEST(OrbReaders, BlockData) {
    // Three records: a full one, one whose EntityId cannot be read, and one with an empty
    // BlockInValues and no EntityId. The seven entries of the first cover the ways a key, value or
    // data type can be given, repeated or left out.
    const std::string inner =
        "<BlockAlgInValues><EntityId> " + std::string(kG1) + " </EntityId><LastUpdated> now </LastUpdated><BlockInValues>"
        "<KeyValueOfstringBlockValue><Key>Speed</Key><Value><DataType>Double</DataType><DoubleValue> -inf </DoubleValue>"
        "<WriteRights>1</WriteRights></Value></KeyValueOfstringBlockValue>"
        "<KeyValueOfstringBlockValue><Key> b </Key><Value><DataType><Value__>2</Value__></DataType><BinaryValue>-1</BinaryValue>"
        "</Value></KeyValueOfstringBlockValue>"
        "<KeyValueOfstringBlockValue><Key>t</Key><Value><DataType>Weird</DataType></Value></KeyValueOfstringBlockValue>"
        "<KeyValueOfstringBlockValue><Key>n</Key><Value><DataType/><TextValue>x</TextValue></Value></KeyValueOfstringBlockValue>"
        "<KeyValueOfstringBlockValue><Key>Speed</Key><Value><DataType>3</DataType></Value></KeyValueOfstringBlockValue>"
        "<KeyValueOfstringBlockValue><Value><DataType>1</DataType></Value></KeyValueOfstringBlockValue>"
        "<KeyValueOfstringBlockValue><Key>novalue</Key></KeyValueOfstringBlockValue>"
        "</BlockInValues></BlockAlgInValues>"
        "<BlockAlgInValues><EntityId>nope</EntityId></BlockAlgInValues>"
        "<BlockAlgInValues><BlockInValues/></BlockAlgInValues><Other/>";
    auto records = read_block_data(result_of("GetBlockData", inner));
    ASSERT_EQ(records.size(), 3u);
    // The blanks around the GUID are trimmed, while LastUpdated is plain text and keeps its own.
    EXPECT_EQ(records[0].entity_id, g(kG1));
    EXPECT_EQ(records[0].last_updated, " now ");
    ASSERT_TRUE(records[0].block_in_values.has_value());
    const auto& m = *records[0].block_in_values;
    // Seven entries shrink to four: the second Speed takes the place of the first, and the entries
    // lacking a Key or a Value are dropped.
    ASSERT_EQ(m.size(), 4u);  // Speed (replaced), " b ", t, n
    // The later entry's 3 wins over the name Double from the first. A bare number inside DataType
    // is read as the code.
    EXPECT_EQ(m.at("Speed").data_type, CodeField{3});
    // Here the code sits in a nested Value__ element instead of the element's own text.
    EXPECT_EQ(m.at(" b ").data_type, CodeField{2});
    EXPECT_EQ(m.at(" b ").binary_value, -1);
    EXPECT_EQ(m.at("t").data_type, CodeField{});  // present, code unknown
    EXPECT_EQ(m.at("n").data_type, CodeField{});
    EXPECT_EQ(m.at("n").text_value, "x");
    // Comparison is by byte value: blank is 32, S is 83, n is 110 and t is 116. Sorting without
    // regard to case would put n before Speed.
    std::vector<std::string> keys;
    for (const auto& e : m) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{" b ", "Speed", "n", "t"}));  // byte order
    // Exact lookup respects case. On a miss, find returns a null pointer and at throws.
    EXPECT_EQ(m.find("speed"), nullptr);
    EXPECT_THROW((void)m.at("speed"), std::out_of_range);
    ASSERT_NE(m.find_ignoring_ascii_case("SPEED"), nullptr);
    EXPECT_EQ(m.find_ignoring_ascii_case("SPEED")->data_type, CodeField{3});
    // The address is compared, not the content: both lookups must lead to the same stored entry.
    // Folding covers letter case alone, so on the next line "b" without its blanks finds nothing.
    EXPECT_EQ(m.find_ignoring_ascii_case(" B "), &m.at(" b "));
    EXPECT_EQ(m.find_ignoring_ascii_case("b"), nullptr);
    // An unreadable EntityId leaves the field unset but keeps the record.
    EXPECT_EQ(records[1].entity_id, std::nullopt);
    // A missing BlockInValues gives nullopt. The third record, which has the element but no
    // entries, gives an empty collection instead.
    EXPECT_EQ(records[1].block_in_values, std::nullopt);
    ASSERT_TRUE(records[2].block_in_values.has_value());
    EXPECT_TRUE(records[2].block_in_values->empty());

    // A reply that breaks off inside its second record yields the first.
    const auto cut = parse_nbfx(markup_body("<Envelope><Body><GetBlockDataResponse><GetBlockDataResult><BlockAlgInValues><EntityId>" +
                                            std::string(kG1) + "</EntityId></BlockAlgInValues><BlockAlgInValues><EntityId>" +
                                            std::string(kG2) + "</EntityId>"),
                                SessionDictionary{});
    auto partial = read_block_data(cut);
    // The second EntityId arrived complete, but its record never closes, so the reader must not
    // hand it out half filled.
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].entity_id, g(kG1));

    auto inf = read_block_data(result_of("GetBlockData", "<BlockAlgInValues><BlockInValues><KeyValueOfA><Key>k</Key><Value>"
                                                         "<DoubleValue> -inf </DoubleValue></Value></KeyValueOfA>"
                                                         "</BlockInValues></BlockAlgInValues>"));
    // The infinity is spelled in lower case with blanks around it and still reads as a number.
    EXPECT_EQ(inf[0].block_in_values->at("k").double_value, -INFINITY);
    // Without a DataType element the field is nullopt, unlike the empty or unknown DataType above,
    // which gives a CodeField with no code.
    EXPECT_EQ(inf[0].block_in_values->at("k").data_type, std::nullopt);
}

TEST(OrbReaders, BlockValuesOrders) {
    // Keys first met in the order Zeta, alpha, ALPHA, k99 ... k00 (more entries than fit the
    // sorter's inline list), with alpha given twice: byte order for iteration and exact lookups,
    // the reply's order for the case-folding one.
    std::string entries = "<KeyValueOfA><Key>Zeta</Key><Value><BinaryValue>1</BinaryValue></Value></KeyValueOfA>"
                          "<KeyValueOfA><Key>alpha</Key><Value><BinaryValue>2</BinaryValue></Value></KeyValueOfA>"
                          "<KeyValueOfA><Key>ALPHA</Key><Value><BinaryValue>3</BinaryValue></Value></KeyValueOfA>";
    // Counting down delivers these keys in the reverse of their sorted order, so an unsorted
    // result cannot pass by luck.
    for (int i = 99; i >= 0; --i) {
        // Padding to two digits makes byte order agree with number order: k09 sorts before k10,
        // whereas k9 would sort after it.
        const std::string k = (i < 10 ? "k0" : "k") + std::to_string(i);
        entries += "<KeyValueOfA><Key>" + k + "</Key><Value><BinaryValue>" + std::to_string(i) + "</BinaryValue></Value></KeyValueOfA>";
    }
    entries += "<KeyValueOfA><Key>alpha</Key><Value><BinaryValue>4</BinaryValue></Value></KeyValueOfA>";
    auto records = read_block_data(result_of("GetBlockData", "<BlockAlgInValues><BlockInValues>" + entries +
                                                                 "</BlockInValues></BlockAlgInValues>"));
    ASSERT_EQ(records.size(), 1u);
    const auto& m = *records[0].block_in_values;
    // 3 named keys, 100 numbered ones and the repeated alpha make 104 entries, of which 103 have
    // distinct keys.
    ASSERT_EQ(m.size(), 103u);
    std::vector<std::string> keys;
    for (const auto& e : m) keys.push_back(e.key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Upper-case letters have lower byte values than lower-case ones, so ALPHA and Zeta come
    // before alpha, and k99 ends the list.
    EXPECT_EQ(keys.front(), "ALPHA");
    EXPECT_EQ(keys.back(), "k99");
    EXPECT_EQ(m.at("alpha").binary_value, 4);  // the later entry replaced the value
    EXPECT_EQ(m.at("k07").binary_value, 7);
    // "Alpha" matches both alpha, now 4, and ALPHA, which is 3. Getting 4 shows that replacing a
    // value keeps the place where its key was first met. Had the repeat moved alpha to the end,
    // ALPHA would be found first.
    EXPECT_EQ(m.find_ignoring_ascii_case("Alpha")->binary_value, 4);  // alpha was met before ALPHA
    EXPECT_EQ(m.find_ignoring_ascii_case("ZETA")->binary_value, 1);
}

TEST(OrbReaders, RealNumbers) {
    // Results are compared exactly, without a tolerance, so the long decimals need correct
    // rounding: 0.30000000000000004 is a different double from 0.3. Hex and decimal commas are
    // refused, 007 is decimal, and a point may lack digits on one side. The last case is wrapped
    // in a no-break space and an ideographic space, which are trimmed like ordinary blanks.
    const std::pair<std::string, std::optional<double>> cases[] = {
        {" 1.5 ", 1.5}, {"+2", 2.0}, {"-0.25", -0.25}, {"1e3", 1000.0}, {"INF", INFINITY}, {"-Infinity", -INFINITY},
        {"x", std::nullopt}, {"+-1", std::nullopt}, {"", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
        {"0.1", 0.1}, {"007", 7.0}, {"123456789012345", 123456789012345.0}, {"1234567.00000001", 1234567.00000001},
        {"1234567890123456.7", 1234567890123456.7}, {"0.30000000000000004", 0.30000000000000004}, {"1.", 1.0},
        {".5", 0.5}, {"1.2.3", std::nullopt}, {"-0.0", -0.0}, {"\xc2\xa0 2.25\xe3\x80\x80", 2.25},
    };
    for (const auto& [t, v] : cases) EXPECT_EQ(parse_f64_text(t), v) << t;
    // NaN is unequal to itself, so it cannot go through the equality check of the table.
    EXPECT_TRUE(std::isnan(parse_f64_text(std::string("NaN")).value()));
}

TEST(OrbReaders, PointConfAlgorithmsAndTexts) {
    auto confs = read_point_confs(result_of(
        "PointStaticConfig",
        "<TheList><PointConf><OwnerEntityId>" + std::string(kG2) + "</OwnerEntityId></PointConf></TheList>"
        "<TheList><PointConf><OwnerEntityId>" + std::string(kG1) + "</OwnerEntityId><BlockAlg><Name>PID</Name><RefId>" +
            std::string(kG2) + "</RefId></BlockAlg><Gain>2.5</Gain><TextList><TextElement><TextNo>4</TextNo></TextElement>"
            "<Other/><TextElement/></TextList><ReferenceList><RefType><ReferenceName>r</ReferenceName></RefType></ReferenceList>"
            "</PointConf><PointConf/></TheList>"));
    ASSERT_EQ(confs.size(), 2u);  // the last TheList
    // kG1 in front shows that the second TheList replaced the first. Had the lists been joined,
    // kG2 would come first and there would be three records.
    EXPECT_EQ(confs[0].owner_entity_id, g(kG1));
    ASSERT_TRUE(confs[0].block_alg.has_value());
    EXPECT_EQ(confs[0].block_alg->name, "PID");
    EXPECT_EQ(confs[0].block_alg->ref_id, g(kG2));
    EXPECT_EQ(confs[0].status_alg.has_value(), false);
    EXPECT_EQ(confs[0].gain, 2.5);
    // The foreign element between the texts is skipped, while the empty TextElement still counts
    // as an entry with unset fields.
    ASSERT_EQ(confs[0].text_list.size(), 2u);
    EXPECT_EQ(confs[0].text_list[0].text_no, 4);
    ASSERT_EQ(confs[0].reference_list.size(), 1u);
    EXPECT_EQ(confs[0].reference_list[0].reference_name, "r");
    // A PointConf placed directly in the result, outside a TheList, is not read.
    EXPECT_TRUE(read_point_confs(result_of("PointStaticConfig", "<PointConf/>")).empty());

    auto algos = read_block_algorithms(result_of(
        "GetBlockAlgoParametersAndText",
        "<BlockAlgorithm><Algoid>" + std::string(kG2) + "</Algoid><ParameterList><BlockAlgoParameter><ParameterKey>SP</ParameterKey>"
        "<ParameterType>7<Value__>4</Value__></ParameterType><Size>32</Size><ReadOffset>4</ReadOffset><ValueTextList>"
        "<ValueTextParameterItem><Value>1</Value></ValueTextParameterItem></ValueTextList></BlockAlgoParameter>"
        "<BlockAlgoParameter><ParameterType>2</ParameterType></BlockAlgoParameter></ParameterList></BlockAlgorithm>"
        "<BlockAlgorithm/>"));
    ASSERT_EQ(algos.size(), 2u);
    EXPECT_EQ(algos[0].algoid, g(kG2));
    ASSERT_TRUE(algos[0].parameter_list.has_value());
    ASSERT_EQ(algos[0].parameter_list->size(), 2u);
    const auto& p = (*algos[0].parameter_list)[0];
    EXPECT_EQ(p.parameter_key, "SP");
    // ParameterType holds both its own text, 7, and a nested Value__, 4. The nested code is the
    // one that counts.
    EXPECT_EQ(p.parameter_type, CodeField{4});
    EXPECT_EQ(p.size, 32);
    EXPECT_EQ(p.read_offset, 4);
    ASSERT_EQ(p.value_text_list.size(), 1u);
    EXPECT_EQ(p.value_text_list[0].value, 1);
    // In BlockData above, a DataType with the bare text 3 gave code 3. For ParameterType the bare
    // 2 gives a field that is present but has no code.
    EXPECT_EQ((*algos[0].parameter_list)[1].parameter_type, CodeField{});  // own text not read
    // A missing ParameterList is nullopt, so it stays distinct from a list that is present and
    // empty.
    EXPECT_EQ(algos[1].parameter_list, std::nullopt);

    // Just the value matters here, kept with its blanks, and the key is ignored. An empty Value
    // adds no string, and an element not named KeyValueOf is no entry even if it contains a Value.
    EXPECT_EQ(read_sub_products(result_of("GetAllSubProducts", "<KeyValueOfguidstring><Key>k</Key><Value> Pnt </Value>"
                                                               "</KeyValueOfguidstring><KeyValueOfx><Value/></KeyValueOfx>"
                                                               "<string><Value>no</Value></string>")),
              std::vector<std::string>{" Pnt "});
    // The first entry repeats DefaultText and the last one wins. The second has a key that is no
    // GUID and the third has an empty text, and both are left out.
    auto texts = read_language_values(result_of(
        "GetAllLanguageValues",
        "<KeyValueOfguidLan><Key> " + std::string(kG1) + " </Key><Value><DefaultText>a</DefaultText><DefaultText>Speed</DefaultText>"
        "</Value></KeyValueOfguidLan><KeyValueOfguidLan><Key>bad</Key><Value><DefaultText>x</DefaultText></Value></KeyValueOfguidLan>"
        "<KeyValueOfguidLan><Key>" + std::string(kG2) + "</Key><Value><DefaultText/></Value></KeyValueOfguidLan>"));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].first, g(kG1));
    EXPECT_EQ(texts[0].second, "Speed");
}

TEST(PlcCalls, AgainstTheFakeService) {
    const std::string points =
        "<KeyValueOfintX><Key>3</Key><Value><Addresses><KeyValueOfY><Key>a</Key><Value><Pointcode>P1</Pointcode>"
        "</Value></KeyValueOfY></Addresses></Value></KeyValueOfintX>";
    // The handler picks its reply by operation name, and whatever is not GetPlc gets the address
    // reply. It refers to points, which is declared before the service and so outlives it.
    FakeNetTcpService fake(contract_script([&](const Received& req, int, int) {
        const std::string op = request_operation(req);
        if (op == "GetPlc") return Answer::body(result_markup("GetPlc", "<BEPlc><PLCNo>1</PLCNo></BEPlc>"));
        return Answer::body(result_markup("GetPlcAddresses", points));
    }));
    auto plcs = wb::testing::run_task([&] { return get_plc("127.0.0.1", fake.port()); });
    ASSERT_TRUE(plcs.has_value()) << plcs.error();
    ASSERT_EQ(plcs->size(), 1u);
    EXPECT_EQ((*plcs)[0].plc_no, 1);
    // The reply's entry has key 3, which is among the requested numbers, so its point passes the
    // reader's filter.
    auto addresses = wb::testing::run_task([&] { return get_plc_addresses("127.0.0.1", fake.port(), {3, 12}); });
    ASSERT_TRUE(addresses.has_value()) << addresses.error();
    ASSERT_EQ(addresses->size(), 1u);
    EXPECT_EQ((*addresses)[0].pointcode, "P1");
    // Each call uses a connection of its own, so two scripts must finish before the received
    // messages are looked at. Otherwise the record of the second could still be growing.
    ASSERT_TRUE(fake.wait_scripts(2));

    // What the service saw: per connection CreateSequence, the request, TerminateSequence.
    std::vector<std::pair<std::string, std::string>> requests;  // (via, action)
    // The address comes with a connection's preamble and not with its envelopes, so the latest one
    // is remembered and paired with the requests after it. This works because the two calls run
    // one after the other.
    std::string via;
    for (const auto& r : fake.received()) {
        if (r.kind == Received::Kind::Preamble) via = r.via;
        // The prefix keeps GetPlc and GetPlcAddresses and leaves out the messages that open and
        // close the sequence.
        if (r.kind == Received::Kind::Envelope && request_operation(r).starts_with("GetPlc")) requests.emplace_back(via, r.action());
    }
    const auto port = std::to_string(fake.port());
    ASSERT_EQ(requests.size(), 2u);
    // The via joins host and port with the service path and the contract name. The action on the
    // next line is built from the contract's namespace, its interface and the operation.
    EXPECT_EQ(requests[0].first, "net.tcp://127.0.0.1:" + port + "/Tav.Orb.Modicon.DA.SD.Config.PlcSvc/Tav.Orb.Modicon.CP.DA.Plc.M1.IPlc");
    EXPECT_EQ(requests[0].second, "Tav.Orb.Modicon.CP.DA.Plc.M1.N1/IPlc/GetPlc");
    EXPECT_EQ(requests[1].second, "Tav.Orb.Modicon.CP.DA.Addresses.M1.N1/IAddresses/GetPlcAddresses");
}

TEST(PlcCalls, FaultsAndRefusals) {
    // Every request handed to this handler is answered with the same fault, so the messages below
    // differ just by the prefix each call puts in front.
    FakeNetTcpService fake(contract_script([](const Received&, int, int) { return Answer::fault("no config"); }));
    auto sim = wb::testing::run_task([&] { return get_sim_plc("127.0.0.1", fake.port()); });
    ASSERT_FALSE(sim.has_value());
    // The prefix names the operation, and the Sim variants add "Sim " before it, so two calls with
    // the same operation name stay distinguishable in an error text.
    EXPECT_EQ(sim.error(), "Sim GetPlc: SOAP Fault: no config");
    auto sim_addresses = wb::testing::run_task([&] { return get_sim_plc_addresses("127.0.0.1", fake.port(), {1}); });
    ASSERT_FALSE(sim_addresses.has_value());
    EXPECT_EQ(sim_addresses.error(), "Sim GetPlcAddresses: SOAP Fault: no config");
    auto plc = wb::testing::run_task([&] { return get_plc("127.0.0.1", fake.port()); });
    EXPECT_EQ(plc.error(), "GetPlc: SOAP Fault: no config");

    // Here the service closes the connection instead of answering, which has to surface as an IO
    // error and not as a fault or an empty list.
    FakeNetTcpService drops(contract_script([](const Received&, int, int) { return Answer::close(); }));
    auto dropped = wb::testing::run_task([&] { return get_plc_addresses("127.0.0.1", drops.port(), {1}); });
    ASSERT_FALSE(dropped.has_value());
    // Just the start of the message is compared, and the whole text is printed if that fails,
    // because the wording after the prefix is not fixed by this test.
    EXPECT_TRUE(dropped.error().starts_with("GetPlcAddresses: IO Error: ")) << dropped.error();
}

}  // namespace
}  // namespace wb::wcf
