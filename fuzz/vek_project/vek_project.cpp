// The laboratory-system project loaders over arbitrary files, as a user hands them over: loose
// XML documents and zip archives (entries declared or inflating huge, archives inside archives,
// entity declarations, deep nesting), loaded together and walked through both loaders' steps.
//
// - A load either fails with a text or gives a project; machines are never none, points come
//   sorted.
// - The variables of every machine and all its points carry the flavour's address fields, in
//   address order, and stay within the loaders' cap (or fail with its text).
//
// Input: the files, separated by "@@file@@"; each is a document, or an archive when it starts
// with a zip signature.
#include "fuzz.hpp"

#include "wirebench/loaders/vek/loaders.hpp"

#include <algorithm>
#include <charconv>

namespace {

using namespace wb;
using namespace wb::loaders::vek;

constexpr std::string_view kSeparator = "@@file@@";
constexpr std::size_t kMaxMachines = 4;

std::vector<InMemoryFile> files_of(std::string_view input) {
    std::vector<InMemoryFile> files;
    for (;;) {
        const std::size_t at = input.find(kSeparator);
        const std::string_view one = input.substr(0, at);
        files.push_back({"file" + std::to_string(files.size()) + ".xml", {one.begin(), one.end()}});
        if (at == std::string_view::npos) return files;
        input.remove_prefix(at + kSeparator.size());
    }
}

std::uint32_t field(const VariableDef& v, const char* key) {
    const auto it = v.parameters.find(key);
    fuzz::check(it != v.parameters.end(), "a variable without its address field");
    std::uint32_t n = 0;
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    return n;
}

void check_variables(const VekFlavour& flavour, const LoadVariablesResult& result) {
    const bool siemens = &flavour == &vek_siemens_flavour();
    std::vector<std::uint32_t> last;
    for (const VariableDef& v : result.variables) {
        const std::vector<std::uint32_t> key =
            siemens ? std::vector{field(v, "SiemensDb"), field(v, "SiemensAddress"), field(v, "SiemensBit")}
                    : std::vector{field(v, "ModbusAddress"), field(v, "ModbusBit")};
        fuzz::check(last <= key, "variables out of address order");
        last = key;
    }
}

Task<void> walk(const VekFlavour& flavour, std::vector<InMemoryFile> files) {
    VekXmlLoader loader(flavour);
    if (!loader.set_file_contents(std::move(files))) co_return;
    auto machines = co_await loader.get_machines();
    fuzz::check(machines.has_value() && !machines->empty(), "a loaded project offers no machine");
    machines->resize(std::min(machines->size(), kMaxMachines));
    for (VarMachineDto& machine : *machines) {
        auto points = co_await loader.get_points(machine);
        fuzz::check(points.has_value(), "points of a loaded project failed");
        fuzz::check(std::ranges::is_sorted(*points), "points out of order");
        auto variables = co_await loader.get_variables(machine, *points);
        if (!variables) {
            fuzz::check(variables.error() == too_many_variables_text(), "variables failed for another reason");
            continue;
        }
        fuzz::check(variables->variables.size() <= kMaxProjectVariables, "more variables than the cap");
        check_variables(flavour, *variables);
    }
}

int one_input(const std::uint8_t* data, std::size_t size) {
    const auto files = files_of(fuzz::as_text({data, size}));
    for (const VekFlavour* flavour : {&vek_siemens_flavour(), &vek_modbus_flavour()}) {
        fuzz::run([&]() -> Task<void> { co_await walk(*flavour, files); });
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
