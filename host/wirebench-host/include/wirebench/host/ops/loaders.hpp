#pragma once
// Operations of the variable-list loaders, shared by the router's methods and the page's
// commands of the same names. Each runs against the loader table its caller may use.

#include "wirebench/host/rpc/loaders.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <vector>

namespace wb::host::ops {

// list_loaders {ioSystem}
struct LoaderListParams {
    std::string io_system;
};
// loader_get_machines {loaderId}
struct LoaderIdParams {
    std::string loader_id;
};
// loader_set_file {loaderId, path}
struct LoaderFileParams {
    std::string loader_id;
    std::string path;
};
// loader_set_files {loaderId, paths}
struct LoaderFilesParams {
    std::string loader_id;
    std::vector<std::string> paths;
};
// loader_set_settings {loaderId, settings}: the settings may be any JSON value
struct LoaderSettingsParams {
    std::string loader_id;
    nlohmann::json settings;
};
// loader_get_points {loaderId, machine}
struct LoaderPointsParams {
    std::string loader_id;
    VarMachineDto machine;
};
// loader_get_variables {loaderId, machine, points}
struct LoaderVariablesParams {
    std::string loader_id;
    VarMachineDto machine;
    std::vector<std::string> points;
};

const json::Record& json_record(json::Tag<LoaderListParams>);
const json::Record& json_record(json::Tag<LoaderIdParams>);
const json::Record& json_record(json::Tag<LoaderFileParams>);
const json::Record& json_record(json::Tag<LoaderFilesParams>);
const json::Record& json_record(json::Tag<LoaderSettingsParams>);
const json::Record& json_record(json::Tag<LoaderPointsParams>);
const json::Record& json_record(json::Tag<LoaderVariablesParams>);

std::vector<LoaderInfo> list_loaders(const LoaderTable& table, const LoaderListParams& p);
std::expected<void, std::string> loader_set_file(const LoaderTable& table, const LoaderFileParams& p);
std::expected<void, std::string> loader_set_files(const LoaderTable& table, const LoaderFilesParams& p);
std::expected<void, std::string> loader_set_settings(const LoaderTable& table, const LoaderSettingsParams& p);

}  // namespace wb::host::ops
