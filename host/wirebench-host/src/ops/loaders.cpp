/*
 * Maps JSON parameters onto loader requests and forwards those requests to operations on a loader
 * table. The json_record overloads pair struct members with their JSON keys, while the functions
 * at the end unpack a filled struct into a single call. They keep no state of their own: the table
 * comes in by const reference, and results and error strings go back unchanged.
 */
#include "wirebench/host/ops/loaders.hpp"

namespace wb::host::ops {

// The unnamed tag carries no data and only selects the overload. The record is built on the first
// call, with thread-safe initialisation, and the returned reference stays usable because the
// static outlives the call.
const json::Record& json_record(json::Tag<LoaderListParams>) {
    static const json::Record r("LoaderListParams", {json::required<&LoaderListParams::io_system>("ioSystem")});
    return r;
}

const json::Record& json_record(json::Tag<LoaderIdParams>) {
    // The quoted key is what JSON callers send, so renaming the C++ member leaves the protocol
    // alone, while changing the string breaks those callers.
    static const json::Record r("LoaderIdParams", {json::required<&LoaderIdParams::loader_id>("loaderId")});
    return r;
}

const json::Record& json_record(json::Tag<LoaderFileParams>) {
    static const json::Record r("LoaderFileParams", {
        json::required<&LoaderFileParams::loader_id>("loaderId"),
        json::required<&LoaderFileParams::path>("path"),
    });
    return r;
}

const json::Record& json_record(json::Tag<LoaderFilesParams>) {
    static const json::Record r("LoaderFilesParams", {
        json::required<&LoaderFilesParams::loader_id>("loaderId"),
        json::required<&LoaderFilesParams::paths>("paths"),
    });
    return r;
}

const json::Record& json_record(json::Tag<LoaderSettingsParams>) {
    static const json::Record r("LoaderSettingsParams", {
        json::required<&LoaderSettingsParams::loader_id>("loaderId"),
        json::required<&LoaderSettingsParams::settings>("settings"),
    });
    return r;
}

const json::Record& json_record(json::Tag<LoaderPointsParams>) {
    static const json::Record r("LoaderPointsParams", {
        json::required<&LoaderPointsParams::loader_id>("loaderId"),
        json::required<&LoaderPointsParams::machine>("machine"),
    });
    return r;
}

const json::Record& json_record(json::Tag<LoaderVariablesParams>) {
    static const json::Record r("LoaderVariablesParams", {
        json::required<&LoaderVariablesParams::loader_id>("loaderId"),
        json::required<&LoaderVariablesParams::machine>("machine"),
        json::required<&LoaderVariablesParams::points>("points"),
    });
    return r;
}

// Unlike the setters below, this returns a plain vector, so the result type has no place for an
// error text.
std::vector<LoaderInfo> list_loaders(const LoaderTable& table, const LoaderListParams& p) {
    return loaders_for_io_system(table, p.io_system);
}

std::expected<void, std::string> loader_set_file(const LoaderTable& table, const LoaderFileParams& p) {
    return apply_loader_file(table, p.loader_id, p.path);
}

std::expected<void, std::string> loader_set_files(const LoaderTable& table, const LoaderFilesParams& p) {
    return apply_loader_files(table, p.loader_id, p.paths);
}

std::expected<void, std::string> loader_set_settings(const LoaderTable& table, const LoaderSettingsParams& p) {
    return apply_loader_settings(table, p.loader_id, p.settings);
}

}  // namespace wb::host::ops
