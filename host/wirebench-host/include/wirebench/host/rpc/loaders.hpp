#pragma once
// Access to the variable-list loaders registered at start-up: listing them, finding one by id,
// handing it files and settings, and running its three steps (machines, points, variables).
// Every operation that names a loader finds it first, exactly by id (first match in table
// order); an unknown id fails with "loader not found: {}" before the loader is asked anything.
// A loader's own failures come back as its texts.

#include "wirebench/core/json/record.hpp"
#include "wirebench/core/loader.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/host/loader_table.hpp"
#include "wirebench/host/registry.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb {

// "machine" of the loader steps: {name, hostname, parameters}; name and hostname required,
// parameters (a map of texts) defaults to empty; also read from [name, hostname(, parameters)].
const json::Record& json_record(json::Tag<VarMachineDto>);
// {label, placeholder}
const json::Record& json_record(json::Tag<HostPrompt>);

}  // namespace wb

namespace wb::host {

// The description of one loader for the page.
struct LoaderInfo {
    std::string id;
    std::string group;
    std::string name;  // the loader's label
    bool needs_file = false;
    bool needs_host = false;
    std::optional<HostPrompt> host_prompt;  // left out of the JSON form when none
    bool supports_multi_file = false;
    std::vector<std::string> io_systems;  // the candidates the loader accepts, in their order
    friend bool operator==(const LoaderInfo&, const LoaderInfo&) = default;

    // `candidates`: the I/O-system names to ask the loader about.
    static LoaderInfo from_loader(const Loader& loader, std::span<const std::string> candidates);
};

// {"id", "group", "name", "needsFile", "needsHost", ("hostPrompt"), "supportsMultiFile",
// "ioSystems"}, in this order; hostPrompt is left out when none.
const json::Record& json_record(json::Tag<LoaderInfo>);

// The LoaderInfo records as a JSON value.
nlohmann::json serialize(const std::vector<LoaderInfo>& infos);
// [{"name", "hostname", "parameters": {...}}...]
nlohmann::json serialize(const std::vector<VarMachineDto>& machines);
// {"variables": [VariableDef...], "metadata": {...}}
nlohmann::json serialize(const LoadVariablesResult& result);

// The names of the registry's protocol drivers, in registry order.
std::vector<std::string> io_system_names(const Registry& registry);

// The loader with exactly this id, or "loader not found: {}".
std::expected<Loader*, std::string> find_loader(const LoaderTable& table, std::string_view id);

// Every loader in table order, each with the candidates it accepts (possibly none).
std::vector<LoaderInfo> loader_infos(const LoaderTable& table, std::span<const std::string> io_systems);
// The loaders that accept this I/O-system name, each with ioSystems = [that name]. The name is
// not checked against any registry.
std::vector<LoaderInfo> loaders_for_io_system(const LoaderTable& table, std::string_view io_system);

std::expected<void, std::string> apply_loader_file(const LoaderTable& table, std::string_view id,
                                                   const std::string& path);
std::expected<void, std::string> apply_loader_files(const LoaderTable& table, std::string_view id,
                                                    const std::vector<std::string>& paths);
std::expected<void, std::string> apply_loader_settings(const LoaderTable& table, std::string_view id,
                                                       const nlohmann::json& settings);

// The steps. The table must outlive the returned task.
Task<std::expected<std::vector<VarMachineDto>, std::string>> loader_machines(const LoaderTable& table,
                                                                            std::string id);
Task<std::expected<std::vector<std::string>, std::string>> loader_points(const LoaderTable& table, std::string id,
                                                                        VarMachineDto machine);
Task<std::expected<LoadVariablesResult, std::string>> loader_variables(const LoaderTable& table, std::string id,
                                                                      VarMachineDto machine,
                                                                      std::vector<std::string> points);

}  // namespace wb::host
