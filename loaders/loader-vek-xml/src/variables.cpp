// Variables from a project: the point variables of each address type, the block parameters of
// parameter blocks, and their order in the connection.

#include "wirebench/loaders/vek/loaders.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <unordered_map>

namespace wb::loaders::vek {
namespace {

// The root elements that the two flavours at the end hand to `section_elements`, so a loader finds
// its machines and points in its own section only.
constexpr std::string_view kSimSection = "Tav.Orb.Sim.Config";
constexpr std::string_view kModiconSection = "Tav.Orb.Modicon.Config";

std::string decimal(std::int64_t v) { return std::to_string(v); }

// Shortest text that reads back as the same value, never with an exponent: 100000, 0.5.
std::string real_text(double v) {
    // In fixed notation the longest doubles are the tiny ones: near 1e-308 there are some 307
    // zeros before up to 17 digits, about 330 characters with the sign. 512 therefore holds any
    // value, and the "0" below is only a fallback.
    std::array<char, 512> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    if (ec != std::errc{}) return "0";
    return std::string(buf.data(), end);
}

// A sort key read back from the address fields; missing, negative or unreadable counts as 0.
std::uint32_t key_u32(const TextMap& fields, const char* key) {
    const auto it = fields.find(key);
    if (it == fields.end()) return 0;
    std::uint32_t v = 0;
    const auto& s = it->second;
    // `from_chars` takes no minus sign for an unsigned type, so "-1" fails and sorts as 0. The end
    // check also turns text with trailing characters, such as "12a", into 0 instead of 12.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    return ec == std::errc{} && end == s.data() + s.size() ? v : 0;
}

// Compares key by key in the order given, and the first key that differs decides. The fields are
// text but are compared as numbers, so block "9" comes before "10".
template <std::size_t N>
void sort_by_address(std::vector<VariableDef>& vars, const std::array<const char*, N>& keys) {
    // Variables at the same address must keep the order they were made in, which a plain sort
    // would not guarantee.
    std::ranges::stable_sort(vars, [&](const VariableDef& a, const VariableDef& b) {
        for (const char* k : keys) {
            const std::uint32_t x = key_u32(a.parameters, k);
            const std::uint32_t y = key_u32(b.parameters, k);
            if (x != y) return x < y;
        }
        return false;
    });
}

// Starts from an explicit object so that a machine without a hostname yields {} and not a JSON
// null.
nlohmann::json metadata_for(const VarMachineDto& machine) {
    nlohmann::json meta = nlohmann::json::object();
    // Spelled as the front end's import reads it.
    if (!machine.hostname.empty()) meta["commNetHostname"] = machine.hostname;
    return meta;
}

// Builds a variable for one address slot of a point. `write`, `comment` and `custom_data` keep
// their defaults here; only block parameters fill them in.
VariableDef point_variable(const std::string& designation, std::string_view suffix, std::string_view type_name,
                           std::uint32_t bits, TextMap fields) {
    VariableDef v;
    v.name = designation + std::string(suffix);
    v.type_name = std::string(type_name);
    v.size_in_bits = bits;
    v.parameters = std::move(fields);
    return v;
}

// The key names must match those given to `sort_by_address`, since a key that is not found there
// sorts as 0. The numbers are 64 bits wide so that a word plus an offset can be written in full.
TextMap siemens_fields(std::int64_t block, std::int64_t address, std::int64_t bit) {
    return {{"SiemensDataType", "DataBlock"},
            {"SiemensDb", decimal(block)},
            {"SiemensAddress", decimal(address)},
            {"SiemensBit", decimal(bit)}};
}

TextMap modbus_fields(std::int64_t address, std::int64_t bit) {
    return {{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", decimal(address)}, {"ModbusBit", decimal(bit)}};
}

// Adds one 16-bit variable, or nothing when the address type is any other text, the empty one
// included. Callers can therefore pass every slot of a point without checking whether it is in
// use.
void combine_siemens_variables(std::vector<VariableDef>& out, const SimPointRecord& point,
                               std::string_view address_type, std::string_view suffix, std::int32_t block,
                               std::int32_t word, std::int32_t bit) {
    if (address_type != "SIMS7DBMSW16") return;
    out.push_back(point_variable(point.designation, suffix, "ushort", 16, siemens_fields(block, word, bit)));
}

// Same contract as the Siemens helper, but the address type also chooses the value type: three
// holding register types are known, and any other text adds nothing.
void combine_modbus_variables(std::vector<VariableDef>& out, const ModiconPointRecord& point,
                              std::string_view address_type, std::string_view suffix, std::string_view address) {
    ParameterType t;
    if (address_type == "HOLDINGREGMSW16")
        t = {"ushort", 16};
    else if (address_type == "HOLDINGREGMSW32")
        t = {"uint", 32};
    else if (address_type == "HRVALANAREAL")
        t = {"float", 32};
    else
        return;
    // The address text counts from one and the field from zero: "%MW201" is written as 200. The
    // bit is 0 because these types take whole registers.
    out.push_back(point_variable(point.designation, suffix, t.type_name, t.size_in_bits,
                                 modbus_fields(address_digits_minus_one(address), 0)));
}

// The block parameters of each point, in their order: a point looks at its own only, so that a
// project of many points stays linear.
using ParametersByPoint = std::unordered_map<std::string_view, std::vector<const PointBlockParameter*>>;

// The keys are views of the designations inside `parameters` and the values point at its elements.
// The vector must outlive the map and must not be changed while the map is in use.
ParametersByPoint parameters_by_point(const std::vector<PointBlockParameter>& parameters) {
    ParametersByPoint out;
    for (const auto& p : parameters) out[p.designation].push_back(&p);
    return out;
}

// Returns a reference to one shared empty list for a point without parameters, so the caller can
// loop without a special case. A found list belongs to `of_point` and lives as long as it does.
const std::vector<const PointBlockParameter*>& parameters_of(const ParametersByPoint& of_point,
                                                             std::string_view designation) {
    static const std::vector<const PointBlockParameter*> kNone;
    const auto it = of_point.find(designation);
    return it == of_point.end() ? kNone : it->second;
}

// Whether `more` variables still fit within kMaxProjectVariables.
bool fits(const std::vector<VariableDef>& vars, std::size_t more) {
    // The first test keeps the unsigned subtraction from wrapping below zero, and comparing
    // against the remaining room avoids an overflow that `vars.size() + more` could have.
    return vars.size() <= kMaxProjectVariables && more <= kMaxProjectVariables - vars.size();
}

}  // namespace

// Joins all digits and skips everything else, so "%MW100" gives 99 and "1a2" is read as 12 and
// gives 11. Text without digits gives 0, while "0" gives -1, which is passed on as it is.
std::int64_t address_digits_minus_one(std::string_view text) {
    std::int64_t value = 0;
    bool any = false;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        any = true;
        value = value * 10 + (c - '0');
        // Tested after each digit, so `value` is at most 2147483647 before the next multiplication
        // and cannot overflow 64 bits, however long the text is.
        if (value > std::numeric_limits<std::int32_t>::max()) return 0;
    }
    return any ? value - 1 : 0;
}

// Maps a numeric type and size to a type name and a width in bits. The signed and unsigned groups
// choose the name by width; a width outside the table keeps its bits under the fallback name, so
// type 13 with size 3 is "int" with 3 bits.
ParameterType parameter_type_name(std::int32_t type, std::int32_t size) {
    // A negative size becomes 0 bits. The table lookup below still compares the original `size`,
    // so a negative one matches no width and takes the fallback name.
    const auto bits = static_cast<std::uint32_t>(std::max(size, 0));
    auto by_width = [&](std::array<std::string_view, 7> names, std::string_view other) -> ParameterType {
        constexpr std::array<std::int32_t, 7> widths{1, 2, 4, 8, 16, 32, 64};
        for (std::size_t i = 0; i < widths.size(); ++i)
            if (size == widths[i]) return {names[i], bits};
        return {other, bits};
    };
    switch (type) {
        case 1: case 11: case 13: case 15:
            return by_width({"bool", "int", "int", "byte", "short", "int", "long"}, "int");
        case 2: case 3: case 12: case 14: case 16:
            return by_width({"bool", "uint", "uint", "byte", "ushort", "uint", "ulong"}, "uint");
        case 4:
            return size == 64 ? ParameterType{"double", 64} : ParameterType{"float", bits};
        case 8:
            // For strings the size counts bytes, not bits: 15 becomes 120.
            return {"string", size < 0 ? 0u : static_cast<std::uint32_t>(8ull * static_cast<std::uint64_t>(size))};
        case 10:
            return {"bool", bits};
        default:
            return {"ushort", bits};
    }
}

// The caller works out the address, since only that part differs between the two systems; name,
// type, texts and limits are filled in the same way for both.
VariableDef build_parameter_variable(const PointBlockParameter& p, TextMap address_fields) {
    VariableDef v;
    v.name = p.designation + "." + p.parameter_key;
    const ParameterType t = parameter_type_name(p.type, p.size);
    v.type_name = std::string(t.type_name);
    v.size_in_bits = t.size_in_bits;
    v.write = p.write_access != 0;
    if (!p.name.empty()) {
        v.comment = p.name;
    } else {
        // Without a display name the last part of the full name is shown. The name always contains
        // the dot added above, so `rfind` cannot fail; a key "a.b" gives "b".
        const auto dot = v.name.rfind('.');
        v.comment = v.name.substr(dot + 1);
    }
    v.parameters = std::move(address_fields);
    v.custom_data = {{"Gt", p.grouping_text},
                     {"Sort", decimal(p.sort_order_no)},
                     {"Unit", p.unit},
                     {"Decimals", decimal(p.format)},
                     {"Min", real_text(p.min_write_value)},
                     {"Max", real_text(p.max_write_value)}};
    return v;
}

// Collects the block parameters first, then walks the points, adds the variables of each slot and
// finally sorts by address. Only `points` selects what is made; `machine` supplies nothing but the
// metadata.
LoaderValue<LoadVariablesResult> vek_siemens_variables(const VekProject& project, const VarMachineDto& machine,
                                                       std::span<const std::string> points) {
    const auto parameters = collect_block_parameters(project, "SIM", points);
    if (!parameters) return std::unexpected(parameters.error());
    const auto of_point = parameters_by_point(*parameters);
    std::vector<VariableDef> vars;
    for (const SimPointRecord& p : read_sim_points(project, points)) {
        combine_siemens_variables(vars, p, p.input_type, "_INP", p.input_block, p.input_word, p.input_bit);
        combine_siemens_variables(vars, p, p.output_type1, "_OUT1", p.output_block1, p.output_word1, p.output_bit1);
        combine_siemens_variables(vars, p, p.output_type2, "_OUT2", p.output_block2, p.output_word2, p.output_bit2);
        if (p.parameter_type == "SIMS7DBBLOCK") {
            const auto& block = parameters_of(of_point, p.designation);
            // Checked before the loop so that a block too large for the remaining room is refused
            // before any of its variables is built.
            if (!fits(vars, block.size())) return std::unexpected(too_many_variables_text());
            for (const PointBlockParameter* param : block) {
                // Summed in 64 bits: written as computed, never wrapped onto another address.
                vars.push_back(build_parameter_variable(
                    *param, siemens_fields(p.parameter_block,
                                           std::int64_t{p.parameter_word} + std::int64_t{param->read_offset},
                                           param->read_bit_no)));
            }
        } else {
            combine_siemens_variables(vars, p, p.parameter_type, "_PRM", p.parameter_block, p.parameter_word, 0);
        }
        // The slot helpers add without checking, so the cap is tested once per point. At most four
        // variables can have gone over it by then.
        if (!fits(vars, 0)) return std::unexpected(too_many_variables_text());
    }
    sort_by_address(vars, std::array{"SiemensDb", "SiemensAddress", "SiemensBit"});
    return LoadVariablesResult{std::move(vars), metadata_for(machine)};
}

// Follows the same steps as the Siemens function, with two differences: the input variable has the
// bare designation as its name, and addresses come as text.
LoaderValue<LoadVariablesResult> vek_modbus_variables(const VekProject& project, const VarMachineDto& machine,
                                                      std::span<const std::string> points) {
    const auto parameters = collect_block_parameters(project, "Modicon", points);
    if (!parameters) return std::unexpected(parameters.error());
    const auto of_point = parameters_by_point(*parameters);
    std::vector<VariableDef> vars;
    for (const ModiconPointRecord& p : read_modicon_points(project, points)) {
        combine_modbus_variables(vars, p, p.input_type, "", p.inp_addr);
        combine_modbus_variables(vars, p, p.output_type1, "_OUT1", p.out_addr1);
        combine_modbus_variables(vars, p, p.output_type2, "_OUT2", p.out_addr2);
        if (p.parameter_type == "HRPARAMBLOCK") {
            // The block's address is converted once and each parameter's offset is added to it:
            // "%MW1001" gives base 1000, so an offset of 4 lands on 1004.
            const std::int64_t base = address_digits_minus_one(p.prm_addr);
            const auto& block = parameters_of(of_point, p.designation);
            if (!fits(vars, block.size())) return std::unexpected(too_many_variables_text());
            for (const PointBlockParameter* param : block) {
                vars.push_back(build_parameter_variable(
                    *param, modbus_fields(std::int64_t{param->read_offset} + base, param->read_bit_no)));
            }
        } else {
            combine_modbus_variables(vars, p, p.parameter_type, "_PRM", p.prm_addr);
        }
        if (!fits(vars, 0)) return std::unexpected(too_many_variables_text());
    }
    sort_by_address(vars, std::array{"ModbusAddress", "ModbusBit"});
    return LoadVariablesResult{std::move(vars), metadata_for(machine)};
}

// ---- the loaders ------------------------------------------------------------------------------

const VekFlavour& vek_siemens_flavour() {
    static const VekFlavour f{"vek-xml-siemens", "XML Siemens", "Siemens S7", kSimSection, "PLC", "IPAddressAA",
                              "Point", &vek_siemens_variables};
    return f;
}

const VekFlavour& vek_modbus_flavour() {
    static const VekFlavour f{"vek-xml-modbus", "XML Modbus", "Modbus", kModiconSection, "ModiconPLC", "IPAddressA",
                              "ModiconPoint", &vek_modbus_variables};
    return f;
}

// A failed load returns before the lock, so the project held until then stays in use. The new one
// is built completely first, and readers see either the old or the new project.
LoaderResult VekXmlLoader::store(ProjectResult loaded) {
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto project = std::make_shared<const VekProject>(std::move(*loaded));
    std::lock_guard lock(mutex_);
    project_ = std::move(project);
    return {};
}

// Hands out a share of the project, not a reference. A caller keeps its snapshot alive and
// unchanged even if another load replaces `project_` meanwhile.
std::shared_ptr<const VekProject> VekXmlLoader::project() const {
    std::lock_guard lock(mutex_);
    return project_;
}

// Each load reads and parses everything first, without the lock; only the swap takes it.
LoaderResult VekXmlLoader::set_files(const std::vector<std::string>& paths) { return store(load_project_files(paths)); }

LoaderResult VekXmlLoader::set_file_contents(std::vector<InMemoryFile> files) {
    std::vector<NamedBuffer> buffers;
    buffers.reserve(files.size());
    for (const auto& f : files) buffers.push_back({f.name, f.bytes});
    return store(load_project_buffers(buffers));
}

LoaderResult VekXmlLoader::set_file(const std::string& path) { return store(load_project_file(path)); }

LoaderResult VekXmlLoader::set_bytes(const std::string& name, std::vector<std::uint8_t> bytes) {
    return store(load_project_bytes(bytes, name));
}

namespace {
const std::string kNoFile = "no file loaded";
}

// `held` lives in the coroutine frame, so the XML nodes visited below stay valid until the
// machines have been copied out.
Task<LoaderValue<std::vector<VarMachineDto>>> VekXmlLoader::get_machines() {
    const auto held = project();
    if (!held) co_return std::unexpected(kNoFile);
    std::vector<VarMachineDto> machines;
    for (pugi::xml_node e : section_elements(*held, flavour_.section, flavour_.machine_element))
        machines.push_back({child_text(e, "Designation"), child_text(e, flavour_.hostname_child), {}});
    // A section without machine elements still gets one entry to choose. `get_points` knows the
    // name "None" and then lists the points of every machine.
    if (machines.empty()) machines.push_back({"None", "localhost", {}});
    co_return machines;
}

// The machine is taken by value because a coroutine may run after the caller's argument is gone.
Task<LoaderValue<std::vector<std::string>>> VekXmlLoader::get_points(VarMachineDto machine) {
    const auto held = project();
    if (!held) co_return std::unexpected(kNoFile);
    std::vector<std::string> points;
    const bool every = machine.name == "None";
    // The point's reference to its machine is named "PLC" in both flavours, even where the machine
    // element itself is "ModiconPLC".
    for (pugi::xml_node e : section_elements(*held, flavour_.section, flavour_.point_element))
        if (every || child_text(e, "PLC") == machine.name) points.push_back(child_text(e, "Designation"));
    std::ranges::sort(points);
    co_return points;
}

// Does not check that the points belong to `machine`; the caller's selection is passed on as it
// is, and an empty project differs from no project, which is an error.
Task<LoaderValue<LoadVariablesResult>> VekXmlLoader::get_variables(VarMachineDto machine,
                                                                   std::vector<std::string> points) {
    const auto held = project();
    if (!held) co_return std::unexpected(kNoFile);
    co_return flavour_.variables(*held, machine, points);
}

}  // namespace wb::loaders::vek
