/*
 * Describes the variable loaders as JSON and passes calls on to one of them by id. The describing
 * half turns table entries into LoaderInfo records, each with the IO systems the loader accepts.
 * The calling half looks the loader up with find_loader, returns its error if the id is unknown,
 * and otherwise hands back the loader's own result unchanged. Files and settings are applied to
 * the same loader objects that are later asked for machines, points and variables.
 */
#include "wirebench/host/rpc/loaders.hpp"

#include "wirebench/host/records/encodings.hpp"

#include <fmt/format.h>

namespace wb {

// The parameters may be missing from a machine's JSON, while name and hostname are required.
const json::Record& json_record(json::Tag<VarMachineDto>) {
    static const json::Record r("VarMachineDto", {
        json::required<&VarMachineDto::name>("name"),
        json::required<&VarMachineDto::hostname>("hostname"),
        json::defaulted<&VarMachineDto::parameters>("parameters"),
    });
    return r;
}

const json::Record& json_record(json::Tag<HostPrompt>) {
    static const json::Record r("HostPrompt", {
        json::required<&HostPrompt::label>("label"),
        json::required<&HostPrompt::placeholder>("placeholder"),
    });
    return r;
}

}  // namespace wb

namespace wb::host {

// Copies the loader's texts, so the info stays valid without the loader. Of the candidates, only
// the accepted ones are kept, in the order given; an empty candidate list leaves io_systems empty.
LoaderInfo LoaderInfo::from_loader(const Loader& loader, std::span<const std::string> candidates) {
    LoaderInfo info;
    info.id = std::string(loader.id());
    info.group = std::string(loader.group());
    info.name = std::string(loader.label());
    info.needs_file = loader.needs_file();
    info.needs_host = loader.needs_host();
    info.host_prompt = loader.host_prompt();
    info.supports_multi_file = loader.supports_multi_file();
    for (const auto& name : candidates) {
        if (loader.accepts_io_system(name)) info.io_systems.push_back(name);
    }
    return info;
}

// The host prompt is left out of the JSON when the loader has none, so readers must expect the key
// to be absent.
const json::Record& json_record(json::Tag<LoaderInfo>) {
    static const json::Record r("LoaderInfo", {
        json::required<&LoaderInfo::id>("id"),
        json::required<&LoaderInfo::group>("group"),
        json::required<&LoaderInfo::name>("name"),
        json::required<&LoaderInfo::needs_file>("needsFile"),
        json::required<&LoaderInfo::needs_host>("needsHost"),
        json::defaulted<&LoaderInfo::host_prompt>("hostPrompt").omitted_when_empty(),
        json::required<&LoaderInfo::supports_multi_file>("supportsMultiFile"),
        json::required<&LoaderInfo::io_systems>("ioSystems"),
    });
    return r;
}

nlohmann::json serialize(const std::vector<LoaderInfo>& infos) { return json::to_value(infos); }

// Starts from an explicit array so that no machines gives [] and not null.
nlohmann::json serialize(const std::vector<VarMachineDto>& machines) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : machines) out.push_back(json::to_value(m));
    return out;
}

// Metadata that is not an object, such as null or a list, is replaced by {}, so readers can look
// up keys in it without checking its type.
nlohmann::json serialize(const LoadVariablesResult& result) {
    nlohmann::json metadata = result.metadata.is_object() ? result.metadata : nlohmann::json::object();
    return {{"variables", serialize(result.variables)}, {"metadata", std::move(metadata)}};
}

// Names in registry order, in the form loader_infos expects for its candidates.
std::vector<std::string> io_system_names(const Registry& registry) {
    std::vector<std::string> out;
    out.reserve(registry.io_systems.size());
    for (const IoSystem* io : registry.io_systems) out.emplace_back(io->io_type());
    return out;
}

// The pointer still belongs to the table and is valid only while its entry exists. Empty entries
// are skipped, and the first loader with the id wins.
std::expected<Loader*, std::string> find_loader(const LoaderTable& table, std::string_view id) {
    for (const auto& loader : table) {
        if (loader && loader->id() == id) return loader.get();
    }
    return std::unexpected(fmt::format("loader not found: {}", id));
}

std::vector<LoaderInfo> loader_infos(const LoaderTable& table, std::span<const std::string> io_systems) {
    std::vector<LoaderInfo> out;
    for (const auto& loader : table) {
        if (loader) out.push_back(LoaderInfo::from_loader(*loader, io_systems));
    }
    return out;
}

// Works like loader_infos narrowed to one IO system: loaders that do not accept it are dropped,
// and those that remain list only this name, even if they accept others.
std::vector<LoaderInfo> loaders_for_io_system(const LoaderTable& table, std::string_view io_system) {
    const std::string candidate(io_system);
    std::vector<LoaderInfo> out;
    for (const auto& loader : table) {
        if (loader && loader->accepts_io_system(candidate)) {
            // The span covers the single local string. That is enough because from_loader copies
            // the names it keeps.
            out.push_back(LoaderInfo::from_loader(*loader, std::span<const std::string>(&candidate, 1)));
        }
    }
    return out;
}

// The table is const but its loaders are not: the file is set on the shared loader object, so it
// affects later callers using the same id.
std::expected<void, std::string> apply_loader_file(const LoaderTable& table, std::string_view id,
                                                   const std::string& path) {
    auto loader = find_loader(table, id);
    if (!loader) return std::unexpected(std::move(loader.error()));
    return (*loader)->set_file(path);
}

std::expected<void, std::string> apply_loader_files(const LoaderTable& table, std::string_view id,
                                                    const std::vector<std::string>& paths) {
    auto loader = find_loader(table, id);
    if (!loader) return std::unexpected(std::move(loader.error()));
    return (*loader)->set_files(paths);
}

// The JSON goes to the loader as it came; checking it is left to the loader, whose error is
// returned to the caller.
std::expected<void, std::string> apply_loader_settings(const LoaderTable& table, std::string_view id,
                                                       const nlohmann::json& settings) {
    auto loader = find_loader(table, id);
    if (!loader) return std::unexpected(std::move(loader.error()));
    return (*loader)->set_settings(settings);
}

// The id is taken by value because a coroutine may run on after its caller's string is gone. The
// table is only referenced, and the loader pointer is held across the await, so the table and this
// entry must remain until the task ends.
Task<std::expected<std::vector<VarMachineDto>, std::string>> loader_machines(const LoaderTable& table,
                                                                            std::string id) {
    auto loader = find_loader(table, id);
    if (!loader) co_return std::unexpected(std::move(loader.error()));
    co_return co_await (*loader)->get_machines();
}

Task<std::expected<std::vector<std::string>, std::string>> loader_points(const LoaderTable& table, std::string id,
                                                                        VarMachineDto machine) {
    auto loader = find_loader(table, id);
    if (!loader) co_return std::unexpected(std::move(loader.error()));
    co_return co_await (*loader)->get_points(std::move(machine));
}

// Needs the same lifetimes as loader_machines. Machine and points are owned by the coroutine and
// moved on to the loader, so they cannot be used here after the call.
Task<std::expected<LoadVariablesResult, std::string>> loader_variables(const LoaderTable& table, std::string id,
                                                                      VarMachineDto machine,
                                                                      std::vector<std::string> points) {
    auto loader = find_loader(table, id);
    if (!loader) co_return std::unexpected(std::move(loader.error()));
    co_return co_await (*loader)->get_variables(std::move(machine), std::move(points));
}

}  // namespace wb::host
