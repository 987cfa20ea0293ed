/*
 * Looks up call parameters by key and words the error for a bad one; params that are no object, a
 * missing key and an explicit null all read as null.
 */
#include "wirebench/host/rpc/params.hpp"

#include <fmt/format.h>

namespace wb::host {

// The reference points into params or to a static null, so params must outlive it.
const nlohmann::json& param_value(const nlohmann::json& params, std::string_view key) {
    static const nlohmann::json kNull;
    if (!params.is_object()) return kNull;
    auto it = params.find(key);
    return it == params.end() ? kNull : *it;
}

std::string bad_argument(std::string_view key, std::string_view message) {
    return fmt::format("bad argument '{}': {}", key, message);
}

nlohmann::json settings_param(const nlohmann::json& params, std::string_view key) { return param_value(params, key); }

std::optional<nlohmann::json> optional_object_param(const nlohmann::json& params, std::string_view key) {
    const nlohmann::json& v = param_value(params, key);
    if (!v.is_object()) return std::nullopt;
    return v;
}

}  // namespace wb::host
