// The imports' helpers and conversions as tables: type names, Modicon address texts, orderings,
// S7 and Modbus variables of points.

#include "wirebench/io/orb/client.hpp"
#include "wirebench/io/orb/modicon_import.hpp"
#include "wirebench/io/orb/siemens_import.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace wb::io::orb {
namespace {

using wcf::BlockAlgoParameter;
using wcf::CodeField;

TEST(ImportHelpers, SizeTypeNames) {
    const std::pair<std::uint32_t, TypeAndSize> cases[] = {
        {0, {"ushort", 16}}, {1, {"bool", 1}},   {2, {"byte", 2}},    {8, {"byte", 8}},    {9, {"ushort", 9}},
        {16, {"ushort", 16}}, {17, {"uint", 17}}, {32, {"uint", 32}}, {33, {"ulong", 33}}, {64, {"ulong", 64}},
        {65, {"ushort", 16}}, {0xFFFFFFFFu, {"ushort", 16}},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(size_type_name(n), want) << n;
}

TEST(ImportHelpers, OrbTypeNames) {
    const std::tuple<std::int32_t, std::int32_t, TypeAndSize> cases[] = {
        {10, 99, {"bool", 1}},   {4, 64, {"double", 64}},  {4, 32, {"float", 32}},   {4, 7, {"float", 32}},
        {8, 10, {"string", 80}}, {8, 0, {"string", 0}},    {8, -2, {"string", 0}},   {1, 1, {"bool", 1}},
        {11, 8, {"byte", 8}},    {13, 16, {"short", 16}},  {15, 32, {"int", 32}},    {1, 64, {"long", 64}},
        {11, 24, {"int", 24}},   {1, 0, {"int", 32}},      {1, 65, {"int", 32}},     {2, 16, {"ushort", 16}},
        {3, 24, {"uint", 24}},   {12, 32, {"uint", 32}},   {14, 64, {"ulong", 64}},  {16, 1, {"bool", 1}},
        {3, 8, {"byte", 8}},     {2, 0, {"ushort", 16}},   {0, 1, {"bool", 1}},      {5, 40, {"ulong", 40}},
        {17, 16, {"ushort", 16}}, {-1, 3, {"byte", 3}},    {9, -1, {"ushort", 16}},
    };
    for (const auto& [code, n, want] : cases) EXPECT_EQ(orb_type_name(code, n), want) << code << "/" << n;
}

TEST(ImportHelpers, ModiconAddressTexts) {
    using A = ModiconAddressText;
    const std::pair<std::string_view, std::optional<A>> cases[] = {
        {"%MW100", A{"HoldingRegister", 99, false}},
        {"%md10", A{"HoldingRegister", 9, true}},
        {"%IF3", A{"InputRegister", 2, true}},
        {"%IW3", A{"InputRegister", 2, false}},
        {"%QF1", A{"HoldingRegister", 0, true}},
        {"%M5", A{"Coil", 4, false}},
        {"%Q0", A{"Coil", 0, false}},
        {"%I0", A{"DiscreteInput", 0, false}},
        {" %MW1 ", A{"HoldingRegister", 0, false}},
        {"%XW5", std::nullopt},
        {"%MW", std::nullopt},
        {"%MW5x", std::nullopt},
        {"%MW4294967296", std::nullopt},
        {"40001", A{"HoldingRegister", 0, false}},
        {"30010", A{"InputRegister", 9, false}},
        {"00005", A{"Coil", 4, false}},
        {"1x0007", A{"DiscreteInput", 6, false}},
        {"1234", A{"HoldingRegister", 1233, false}},
        {"0", A{"HoldingRegister", 0, false}},
        {"400000", A{"HoldingRegister", 0, false}},
        {"965537", A{"HoldingRegister", 65536, false}},
        {"412345678901", A{"HoldingRegister", 12345678900ull, false}},
        {"00000000000000000001", A{"Coil", 0, false}},
        {"000000000000000000001", std::nullopt},  // 21 digits
        {"99999999999999999999", std::nullopt},   // beyond 64 bits
        {"abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_modicon_address(text), want) << text;

    wcf::ModiconAddress a;
    EXPECT_FALSE(modicon_address_usable(a));
    a.address = "  ";
    EXPECT_FALSE(modicon_address_usable(a));
    a.converted_register = 12;
    EXPECT_TRUE(modicon_address_usable(a));
    a.converted_register = 0;
    a.address = "%MW1";
    EXPECT_TRUE(modicon_address_usable(a));
}

VariableDef at(std::string name, TextMap parameters) {
    VariableDef v;
    v.name = std::move(name);
    v.parameters = std::move(parameters);
    return v;
}

std::vector<std::string> names(const std::vector<VariableDef>& vars) {
    std::vector<std::string> out;
    for (const auto& v : vars) out.push_back(v.name);
    return out;
}

TEST(ImportHelpers, Orderings) {
    std::vector<VariableDef> s7 = {at("inp", {{"SiemensDb", "1"}, {"SiemensAddress", "2"}}),
                                   at("out", {{"SiemensDb", "1"}, {"SiemensAddress", "0"}}),
                                   at("neg", {{"SiemensDb", "-3"}, {"SiemensAddress", "9"}}),
                                   at("bit", {{"SiemensDb", "1"}, {"SiemensAddress", "0"}, {"SiemensBit", "1"}})};
    std::stable_sort(s7.begin(), s7.end(), compare_siemens_address);
    EXPECT_EQ(names(s7), (std::vector<std::string>{"neg", "out", "bit", "inp"}));
    std::vector<VariableDef> mb = {at("a", {{"ModbusAddress", "5"}}), at("b", {{"ModbusAddress", "5"}}),
                                   at("x", {{"ModbusAddress", "x"}}), at("c", {{"ModbusAddress", "1"}})};
    std::stable_sort(mb.begin(), mb.end(), compare_modbus_address);
    EXPECT_EQ(names(mb), (std::vector<std::string>{"x", "c", "a", "b"}));
}

BlockAlgoParameter param(std::string key, std::int32_t type, std::optional<std::int32_t> size, std::int32_t read_offset = 0) {
    BlockAlgoParameter p;
    p.parameter_key = std::move(key);
    p.parameter_type = CodeField{type};
    p.size = size;
    p.read_offset = read_offset;
    return p;
}

wcf::SimAddress sim(std::int32_t type, std::optional<std::int32_t> block, std::optional<std::int32_t> word,
                    std::optional<std::int32_t> bit = std::nullopt) {
    return wcf::SimAddress{type, block, word, bit};
}

TEST(SiemensImport, AddressesAndBlockParameters) {
    const wcf::Guid unit = wcf::parse_guid("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();
    const wcf::LanguageTexts texts{{unit, "rpm"}};
    wcf::SimPointAddresses p;
    p.designation = "P1";
    p.input_address = sim(263, 5, 10);
    p.output_address1 = sim(269, -3, 0, 9);
    p.output_address2 = sim(264, 1, 1);
    p.block_address = sim(1, 7, 2147483647, -1);
    auto vars = siemens_import(p, nullptr, texts);
    ASSERT_EQ(vars.size(), 3u);
    EXPECT_EQ(vars[0].name, "P1_INP");
    EXPECT_EQ(vars[0].type_name, "uint");
    EXPECT_EQ(vars[0].size_in_bits, 32u);
    EXPECT_EQ(vars[0].comment, "VEK Siemens DB5 byte 10");
    EXPECT_EQ(vars[0].parameters, (TextMap{{"SiemensAddress", "10"}, {"SiemensBit", "0"}, {"SiemensDataType", "DataBlock"},
                                           {"SiemensDb", "5"}}));
    // Addresses the S7 driver cannot use are written as given, so it fails them alone.
    EXPECT_EQ(vars[1].type_name, "bool");
    EXPECT_EQ(vars[1].comment, "VEK Siemens DB-3 byte 0");
    EXPECT_EQ(vars[1].parameters.at("SiemensDb"), "-3");
    EXPECT_EQ(vars[1].parameters.at("SiemensBit"), "9");
    EXPECT_EQ(vars[2].name, "P1_PRM");  // no entity: the block address itself
    EXPECT_EQ(vars[2].type_name, "ushort");

    p.entity_id = unit;
    std::vector<BlockAlgoParameter> params{param("SP", 4, 32, 4), param("Big", 2, std::nullopt, 1)};
    params[0].unit_id = unit;
    params[0].write_access = 1;
    params[0].grouping_text = "G";
    params[0].sort_order_no = 3;
    params[0].format = 2;
    params[0].read_bit_no = 9;
    auto with = siemens_import(p, &params, texts);
    ASSERT_EQ(with.size(), 4u);
    EXPECT_EQ(with[2].name, "P1.SP");
    EXPECT_EQ(with[2].type_name, "float");
    EXPECT_TRUE(with[2].write);
    EXPECT_EQ(with[2].comment, "SP");
    EXPECT_EQ(with[2].custom_data, (TextMap{{"Decimals", "2"}, {"Gt", "G"}, {"Sort", "3"}, {"Unit", "rpm"}}));
    EXPECT_EQ(with[2].parameters.at("SiemensAddress"), "2147483651");  // summed in 64 bits
    EXPECT_EQ(with[2].parameters.at("SiemensBit"), "9");
    EXPECT_EQ(with[3].type_name, "ushort");
    EXPECT_EQ(with[3].size_in_bits, 16u);
    EXPECT_EQ(with[3].parameters.at("SiemensAddress"), "2147483648");
    EXPECT_EQ(with[3].custom_data.at("Unit"), "");
}

wcf::ModiconAddress mod(std::optional<std::string> text, std::optional<std::int64_t> reg = std::nullopt) {
    wcf::ModiconAddress a;
    a.address = std::move(text);
    a.converted_register = reg;
    return a;
}

TEST(ModiconImport, PointsAndBlockParameters) {
    struct Case {
        std::string what;
        wcf::ModiconPointAddresses point;
        std::optional<TextMap> want;  // parameters of the one variable, or none
        std::string type = "";
    };
    auto point = [](std::optional<wcf::ModiconAddress> in, std::optional<wcf::ModiconAddress> out1 = std::nullopt,
                    std::optional<wcf::ModiconAddress> out2 = std::nullopt) {
        wcf::ModiconPointAddresses p;
        p.pointcode = "C";
        p.input_address = std::move(in);
        p.output_address1 = std::move(out1);
        p.output_address2 = std::move(out2);
        return p;
    };
    auto mb = [](std::string area, std::string address) {
        return TextMap{{"ModbusAddress", address}, {"ModbusArea", area}, {"ModbusBit", "0"}, {"ModbusSlaveId", "1"}};
    };
    wcf::ModiconAddress sized = mod("400010");
    sized.converted_size = 32;
    const Case cases[] = {
        {"text form", point(mod("%MW100")), mb("HoldingRegister", "99"), "ushort"},
        {"converted register wins", point(mod("%MW5", 12)), mb("HoldingRegister", "12"), "ushort"},
        {"empty text with a register", point(mod("", 12), mod("%MW1")), std::nullopt},
        {"double word", point(mod("%MD4")), mb("HoldingRegister", "3"), "uint"},
        {"converted size 32", point(sized), mb("HoldingRegister", "9"), "uint"},
        {"coil", point(mod("%M5")), mb("Coil", "4"), "bool"},
        {"unusable input, output tried", point(mod(" "), mod("30010")), mb("InputRegister", "9"), "ushort"},
        {"only output 2", point(std::nullopt, std::nullopt, mod("%MW1")), std::nullopt},
        {"invalid text", point(mod("%XW5")), std::nullopt},
    };
    for (const auto& c : cases) {
        auto vars = modicon_import(c.point, nullptr, {});
        if (!c.want) {
            EXPECT_TRUE(vars.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(vars.size(), 1u) << c.what;
        EXPECT_EQ(vars[0].name, "C") << c.what;
        EXPECT_EQ(vars[0].parameters, *c.want) << c.what;
        EXPECT_EQ(vars[0].type_name, c.type) << c.what;
        EXPECT_EQ(vars[0].size_in_bits, 0u);
        EXPECT_TRUE(vars[0].comment.starts_with("Modicon ")) << c.what;
    }

    // Block parameters from the base register: block address first, offsets summed in 64 bits.
    wcf::ModiconPointAddresses p = point(mod("%MW1"));
    p.entity_id = wcf::parse_guid("0f8fad5bd9cb469fa16570867728950e").value();
    p.block_address = mod("%MW100");
    std::vector<BlockAlgoParameter> params{param("A", 2, 16, 2), param("", 10, 1, -200)};
    params[1].read_bit_no = 3;
    auto vars = modicon_import(p, &params, {});
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0].name, "C.A");
    EXPECT_EQ(vars[0].parameters, (TextMap{{"ModbusAddress", "101"}, {"ModbusArea", "HoldingRegister"}, {"ModbusBit", "0"},
                                           {"ModbusSlaveId", "1"}}));
    EXPECT_EQ(vars[1].name, "C");
    EXPECT_EQ(vars[1].type_name, "bool");
    EXPECT_EQ(vars[1].parameters.at("ModbusAddress"), "-101");  // written as computed
    EXPECT_EQ(vars[1].parameters.at("ModbusBit"), "3");
    // No usable base at all: the plain point variable instead.
    p.block_address = mod("%XW1");
    p.input_address.reset();
    p.output_address1 = mod("%MW7");
    vars = modicon_import(p, &params, {});
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(vars[0].name, "C");
    EXPECT_EQ(vars[0].comment, "Modicon %MW7");
    EXPECT_EQ(vars[0].parameters.at("ModbusAddress"), "6");
    // The first usable address decides even when its text does not parse.
    p.input_address = mod("%XW1");
    EXPECT_TRUE(modicon_import(p, &params, {}).empty());
}

}  // namespace
}  // namespace wb::io::orb
