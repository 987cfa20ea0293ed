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

// A variable-list importer, described to the front end as LoaderInfo. The host keeps one instance
// per loader for the whole process and calls it from command handlers, possibly at the same time:
// a loader that keeps state between calls (the chosen files, the settings) guards it itself.
//
// The usual order of calls: set_files or set_file_contents (when needs_file), set_settings, then
// get_machines, get_points for the machine the user picked, get_variables. A call out of that
// order fails with a text that says what is missing, never crashes. Every failure is a plain text
// that the host shows to the user unchanged; nothing of a failed call is kept.
class Loader {
public:
    virtual ~Loader() = default;

    // Fixed texts: the loader id ("ads-tpy"), its group and display label.
    virtual std::string_view id() const = 0;
    virtual std::string_view group() const = 0;
    virtual std::string_view label() const = 0;
    // Whether the loader offers its variables to connections of this driver (`io_type` text).
    virtual bool accepts_io_system(std::string_view io_type) const = 0;
    virtual bool needs_file() const = 0;
    virtual bool supports_multi_file() const = 0;
    // Chooses files by path (read now or later, the loader's choice; an unreadable file fails
    // with the system's text). Default: none -> "no file selected"; one -> set_file; more ->
    // "this loader accepts only a single file".
    virtual LoaderResult set_files(const std::vector<std::string>& paths);
    // The same with files handed over in memory (moved in). Default: the same rule over
    // set_bytes.
    virtual LoaderResult set_file_contents(std::vector<InMemoryFile> files);
    // Whether the loader needs a host to reach (a broker, a PLC), and how to ask for it.
    virtual bool needs_host() const = 0;
    virtual std::optional<HostPrompt> host_prompt() const = 0;
    // Default: "this loader does not accept a file".
    virtual LoaderResult set_file(const std::string& path);
    // Default: "this loader does not accept in-memory bytes".
    virtual LoaderResult set_bytes(const std::string& name, std::vector<std::uint8_t> bytes);
    // The loader's own settings (any JSON value). Default: success, nothing kept.
    virtual LoaderResult set_settings(const nlohmann::json& settings);
    // The machines the loader offers. May wait on a file or the network; cancelling it (the
    // command was abandoned) leaves the loader as it was before the call.
    virtual Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() = 0;
    // The points (variable names) of one machine (moved in); waits and cancels as get_machines.
    virtual Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) = 0;
    // The variables of the chosen points of a machine, with the loader's metadata; waits and
    // cancels as get_machines.
    virtual Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto machine,
                                                                 std::vector<std::string> points) = 0;
};

using LoaderPtr = std::unique_ptr<Loader>;

}  // namespace wb
