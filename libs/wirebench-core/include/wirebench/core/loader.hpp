#pragma once
// Variable-list importers.

#include "wirebench/core/task.hpp"
#include "wirebench/core/variable.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb {

struct HostPrompt {
    std::string label;
    std::string placeholder;
    friend bool operator==(const HostPrompt&, const HostPrompt&) = default;
};

// One machine a loader offers.
struct VarMachineDto {
    std::string name;
    std::string hostname;
    TextMap parameters;
    friend bool operator==(const VarMachineDto&, const VarMachineDto&) = default;
};

// What a loader produces for a machine.
struct LoadVariablesResult {
    std::vector<VariableDef> variables;
    nlohmann::json metadata = nlohmann::json::object();  // text -> any JSON value
};

// One file handed over in memory.
struct InMemoryFile {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// Loader failures are plain texts.
using LoaderResult = std::expected<void, std::string>;
template <class T>
using LoaderValue = std::expected<T, std::string>;

class Loader {
public:
    virtual ~Loader() = default;

    virtual std::string_view id() const = 0;
    virtual std::string_view group() const = 0;
    virtual std::string_view label() const = 0;
    virtual bool accepts_io_system(std::string_view io_type) const = 0;
    virtual bool needs_file() const = 0;
    virtual bool supports_multi_file() const = 0;
    // Default: none -> "no file selected"; one -> set_file; more -> "this loader accepts only a single file".
    virtual LoaderResult set_files(const std::vector<std::string>& paths);
    // Default: the same rule over set_bytes.
    virtual LoaderResult set_file_contents(std::vector<InMemoryFile> files);
    virtual bool needs_host() const = 0;
    virtual std::optional<HostPrompt> host_prompt() const = 0;
    // Default: "this loader does not accept a file".
    virtual LoaderResult set_file(const std::string& path);
    // Default: "this loader does not accept in-memory bytes".
    virtual LoaderResult set_bytes(const std::string& name, std::vector<std::uint8_t> bytes);
    // Default: success.
    virtual LoaderResult set_settings(const nlohmann::json& settings);
    virtual Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() = 0;
    virtual Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) = 0;
    virtual Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto machine,
                                                                 std::vector<std::string> points) = 0;
};

using LoaderPtr = std::unique_ptr<Loader>;

}  // namespace wb
