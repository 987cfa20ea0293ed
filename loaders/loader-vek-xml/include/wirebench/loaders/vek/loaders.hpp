#pragma once
// The two loaders that turn a laboratory-system project into variables: S7 variables for its
// simulated Siemens PLCs, Modbus variables for its Modicon PLCs.

#include "wirebench/core/loader.hpp"
#include "wirebench/loaders/vek/project.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace wb::loaders::vek {

// The register number in an address text: its ASCII digits read as one signed 32-bit number,
// minus one ("%MW100" gives 99, "0" gives -1); 0 when there are no digits or they overflow.
std::int64_t address_digits_minus_one(std::string_view text);

// The variable type of a block parameter's Type and Size (bits, or characters for text).
struct ParameterType {
    std::string_view type_name;
    std::uint32_t size_in_bits = 0;
};
ParameterType parameter_type_name(std::int32_t type, std::int32_t size);

// One variable of a block parameter, with the driver's address fields given.
VariableDef build_parameter_variable(const PointBlockParameter& parameter, TextMap address_fields);

// Fail with too_many_variables_text() beyond kMaxProjectVariables.
LoaderValue<LoadVariablesResult> vek_siemens_variables(const VekProject& project, const VarMachineDto& machine,
                                                       std::span<const std::string> points);
LoaderValue<LoadVariablesResult> vek_modbus_variables(const VekProject& project, const VarMachineDto& machine,
                                                      std::span<const std::string> points);

// What tells the two loaders apart.
struct VekFlavour {
    std::string_view id;
    std::string_view label;
    std::string_view io_type;
    std::string_view section;
    std::string_view machine_element;
    std::string_view hostname_child;
    std::string_view point_element;
    LoaderValue<LoadVariablesResult> (*variables)(const VekProject&, const VarMachineDto&, std::span<const std::string>);
};

// A loader holding at most one project: every successful load replaces it whole, a failed one
// keeps it; queries see the old or the new project, never a mixture.
class VekXmlLoader : public Loader {
public:
    explicit VekXmlLoader(const VekFlavour& flavour) : flavour_(flavour) {}

    std::string_view id() const override { return flavour_.id; }
    std::string_view group() const override { return "VEK"; }
    std::string_view label() const override { return flavour_.label; }
    bool accepts_io_system(std::string_view io_type) const override { return io_type == flavour_.io_type; }
    bool needs_file() const override { return true; }
    bool supports_multi_file() const override { return true; }
    bool needs_host() const override { return false; }
    std::optional<HostPrompt> host_prompt() const override { return std::nullopt; }

    LoaderResult set_files(const std::vector<std::string>& paths) override;
    LoaderResult set_file_contents(std::vector<InMemoryFile> files) override;
    LoaderResult set_file(const std::string& path) override;
    LoaderResult set_bytes(const std::string& name, std::vector<std::uint8_t> bytes) override;

    Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() override;
    Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) override;
    Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto machine,
                                                         std::vector<std::string> points) override;

private:
    LoaderResult store(ProjectResult loaded);
    std::shared_ptr<const VekProject> project() const;

    const VekFlavour& flavour_;
    mutable std::mutex mutex_;
    std::shared_ptr<const VekProject> project_;
};

const VekFlavour& vek_siemens_flavour();
const VekFlavour& vek_modbus_flavour();

// "vek-xml-siemens" and "vek-xml-modbus", each with its own project.
class VekXmlSiemensLoader final : public VekXmlLoader {
public:
    VekXmlSiemensLoader() : VekXmlLoader(vek_siemens_flavour()) {}
};

class VekXmlModbusLoader final : public VekXmlLoader {
public:
    VekXmlModbusLoader() : VekXmlLoader(vek_modbus_flavour()) {}
};

}  // namespace wb::loaders::vek
