#pragma once
// The parameter readers of router methods. A call's parameters are one JSON value, normally an
// object; a parameter is its member under a key, and a missing member (or parameters that are
// no object) reads as JSON null. Three kinds:
//
//   required_param<T>   fails with "bad argument '<key>': <the reader's message>", null included
//   optional_param<T>   never fails: missing, null and a value that does not read are all none
//   settings_param      the member as it is, null when missing
//
// and nullable_param<T> for parameters where null or absence means "none" but a value that is
// given must read (a wrong value is an error, not silently none).
//
// T is any type the record kit reads (std::string, bool, std::uint64_t for counts, std::uint32_t
// for source ids, double for numbers, std::vector<std::uint8_t> for byte lists,
// std::vector<std::string> for text lists, records, enumerations), or a record with its own
// `static std::expected<T, std::string> from_json_value(const nlohmann::json&)`.

#include "wirebench/core/json/record.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wb::host {

// What a router method answers: its JSON result, or the whole error text.
using RpcResult = std::expected<nlohmann::json, std::string>;

// JSON null on success, else the error text: the answer of methods that return nothing.
inline RpcResult null_or_error(std::expected<void, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return nlohmann::json();
}

// The error of a method whose store the context does not hold ("connection", "runtime").
inline std::string store_not_open(std::string_view which) {
    return std::string("the ") + std::string(which) + " store is not open";
}

// The member under `key`, or a null value.
const nlohmann::json& param_value(const nlohmann::json& params, std::string_view key);

// "bad argument '{}': {}"
std::string bad_argument(std::string_view key, std::string_view message);

template <class T>
concept HasOwnJsonReader = requires(const nlohmann::json& v) {
    { T::from_json_value(v) } -> std::same_as<std::expected<T, std::string>>;
};

// One value read as T, or the reader's message.
template <class T>
std::expected<T, std::string> read_json_as(const nlohmann::json& value) {
    if constexpr (HasOwnJsonReader<T>) {
        return T::from_json_value(value);
    } else {
        auto r = json::from_value<T>(value);
        if (!r) return std::unexpected(r.error().text());
        return std::move(*r);
    }
}

template <class T>
std::expected<T, std::string> required_param(const nlohmann::json& params, std::string_view key) {
    auto r = read_json_as<T>(param_value(params, key));
    if (!r) return std::unexpected(bad_argument(key, r.error()));
    return std::move(*r);
}

template <class T>
std::optional<T> optional_param(const nlohmann::json& params, std::string_view key) {
    const nlohmann::json& v = param_value(params, key);
    if (v.is_null()) return std::nullopt;
    auto r = read_json_as<T>(v);
    if (!r) return std::nullopt;
    return std::move(*r);
}

template <class T>
std::expected<std::optional<T>, std::string> nullable_param(const nlohmann::json& params, std::string_view key) {
    const nlohmann::json& v = param_value(params, key);
    if (v.is_null()) return std::optional<T>();
    auto r = read_json_as<T>(v);
    if (!r) return std::unexpected(bad_argument(key, r.error()));
    return std::optional<T>(std::move(*r));
}

// The member as it is; null when missing.
nlohmann::json settings_param(const nlohmann::json& params, std::string_view key);

// The member when it is a JSON object, else none.
std::optional<nlohmann::json> optional_object_param(const nlohmann::json& params, std::string_view key);

}  // namespace wb::host
