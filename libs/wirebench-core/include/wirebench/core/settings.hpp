#pragma once
// Reading protocol and transport settings, variable address fields, and describing settings forms.

#include "wirebench/core/comm_type.hpp"
#include "wirebench/core/error.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/core/variable.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wb {

// ---------------------------------------------------------------------------------------------
// Form fields

struct FieldString {
    friend bool operator==(const FieldString&, const FieldString&) = default;
};
struct FieldInteger {
    std::int64_t min = 0;
    std::int64_t max = 0;
    friend bool operator==(const FieldInteger&, const FieldInteger&) = default;
};
struct FieldDropdown {
    std::vector<std::string> options;
    friend bool operator==(const FieldDropdown&, const FieldDropdown&) = default;
};
struct FieldBool {
    friend bool operator==(const FieldBool&, const FieldBool&) = default;
};

// JSON: an object tagged by "kind": "string", "integer" (min, max), "dropdown" (options), "bool".
using FieldType = std::variant<FieldString, FieldInteger, FieldDropdown, FieldBool>;

std::string_view field_kind_name(const FieldType& t);

// One field of a settings form or one address column of a variable list.
struct FieldDescriptor {
    std::string key;    // JSON "name"
    std::string label;
    FieldType field_type;  // JSON "fieldType"

    FieldDescriptor(std::string key_, std::string label_, FieldType type)
        : key(std::move(key_)), label(std::move(label_)), field_type(std::move(type)) {}
    friend bool operator==(const FieldDescriptor&, const FieldDescriptor&) = default;
};

// The common reply-timeout field: "timeoutMs", 0 to 600000.
FieldDescriptor timeout_field();

// ---------------------------------------------------------------------------------------------
// Accessors on a JSON settings object. A value of another JSON kind counts as absent, never as
// an error; a non-object reads every key as absent.

std::optional<std::string> setting_str(const nlohmann::json& obj, std::string_view key);
// CommError::InvalidSetting "'{key}' is required" when absent; the empty text is accepted.
CommResult<std::string> setting_required_str(const nlohmann::json& obj, std::string_view key);
// Only JSON integers that fit a signed 64-bit value.
std::optional<std::int64_t> setting_int(const nlohmann::json& obj, std::string_view key);
std::int64_t setting_int_or(const nlohmann::json& obj, std::string_view key, std::int64_t fallback);
std::string setting_str_or(const nlohmann::json& obj, std::string_view key, std::string_view fallback);
std::optional<bool> setting_bool(const nlohmann::json& obj, std::string_view key);
bool setting_bool_or(const nlohmann::json& obj, std::string_view key, bool fallback);

// ---------------------------------------------------------------------------------------------
// Accessors on a map of texts (a variable's parameters or custom data).

std::optional<std::string> json_get_str(const TextMap& map, std::string_view key);
// Unicode white space removed at both ends; an empty result is absent.
std::optional<std::string> json_get_trimmed(const TextMap& map, std::string_view key);
// The trimmed text, or the error text "missing {key}" when absent or blank.
std::expected<std::string, std::string> json_require_str(const TextMap& map, std::string_view key);

// Unicode White_Space trimmed from both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Common rules

// "timeoutMs" (default when absent): 0 or below gives no timeout.
std::optional<Duration> reply_timeout_setting(const nlohmann::json& settings, std::int64_t default_ms);

// Whole milliseconds of a duration (seconds * 1000 + nanoseconds / 1 000 000).
std::uint64_t duration_ms(Duration d);

// True for TcpServer and WsServer; for Serial and WebSerial the "serverMode" setting.
bool is_server_mode(CommType comm_type, const nlohmann::json& connection);

// ---------------------------------------------------------------------------------------------
// Registry lookups (exact, case-sensitive names).

class IoSystem;
class CommFactory;

const IoSystem* find_io_system(std::span<const IoSystem* const> systems, std::string_view name);
const CommFactory* find_comm_factory(std::span<const CommFactory* const> factories, CommType type);
bool has_comm_type(std::span<const CommFactory* const> factories, CommType type);

}  // namespace wb
