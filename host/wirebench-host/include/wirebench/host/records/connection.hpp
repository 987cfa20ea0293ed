#pragma once
// The stored connection record and its two reduced forms.
//
// Connection is the content of every connection-store file and every exported connection file;
// serialize_pretty() gives that text byte for byte (two spaces per level, keys in member order,
// settings objects in ascending key order, no final line break). PollPackage is a connection
// without identity and time stamps, accepted when a connection text is not a full Connection.
// PollConfig is what starting a session receives.
//
// Reading: an object whose members may come in any order; an unknown key is skipped with its value
// (PollPackage skips "id", "createdAt" and "updatedAt", PollConfig skips "name"); a key given twice
// in a text fails with "duplicate field `<key>`"; the first missing required key fails with
// "missing field `<key>`". null means none only for "signalGen", "stModel" and PollConfig's "id";
// anywhere else it is a wrong type. Messages from text and bytes end with " at line L column C".
// Callers put their own words around the message.

#include "wirebench/core/comm_type.hpp"
#include "wirebench/core/json/record.hpp"
#include "wirebench/core/json/variable.hpp"
#include "wirebench/core/signal_program.hpp"
#include "wirebench/core/variable.hpp"
#include "wirebench/host/records/signal_program.hpp"
#include "wirebench/host/records/st_model.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {

// A stored connection. Required on reading: id, name, ioName, commType, pollPeriodMs, variables.
struct Connection {
    std::string id;
    std::string name;
    std::string io_name;                                  // JSON "ioName": the registry name of the driver
    CommType comm_type = CommType::None;                  // JSON "commType", by name
    nlohmann::json connection = nlohmann::json::object(); // transport settings; absent: {}
    std::uint64_t poll_period_ms = 0;                     // JSON "pollPeriodMs"
    nlohmann::json settings = nlohmann::json::object();   // protocol settings; absent: {}
    std::vector<VariableDef> variables;                   // required, may be []
    std::optional<SignalProgram> signal_gen;              // JSON "signalGen"; written as null when none
    std::optional<StModelConfig> st_model;                // JSON "stModel"; written as null when none
    std::uint64_t created_at = 0;                         // JSON "createdAt", ms since 1970
    std::uint64_t updated_at = 0;                         // JSON "updatedAt", ms since 1970

    // The file text: pretty JSON, all twelve keys in member order, no final line break.
    std::string serialize_pretty() const;

    static std::expected<Connection, std::string> from_json_value(const nlohmann::json& value);
    static std::expected<Connection, std::string> from_json_slice(std::span<const std::uint8_t> bytes);
    static std::expected<Connection, std::string> from_json_text(std::string_view text);

    friend bool operator==(const Connection&, const Connection&) = default;
};

// A connection file's content without identity and time stamps; only read, never written.
// Required: name, ioName, commType, pollPeriodMs, variables.
struct PollPackage {
    std::string name;
    std::string io_name;
    CommType comm_type = CommType::None;
    nlohmann::json connection = nlohmann::json::object();
    std::uint64_t poll_period_ms = 0;
    nlohmann::json settings = nlohmann::json::object();
    std::vector<VariableDef> variables;
    std::optional<SignalProgram> signal_gen;
    std::optional<StModelConfig> st_model;

    static std::expected<PollPackage, std::string> from_json_text(std::string_view text);
    static std::expected<PollPackage, std::string> from_json_slice(std::span<const std::uint8_t> bytes);

    friend bool operator==(const PollPackage&, const PollPackage&) = default;
};

// What starting a session receives, from a parsed JSON value. Required: ioName, commType,
// pollPeriodMs, variables.
struct PollConfig {
    std::optional<std::string> id;  // absent or null: none
    std::string io_name;
    CommType comm_type = CommType::None;
    nlohmann::json connection = nlohmann::json::object();
    std::uint64_t poll_period_ms = 0;
    nlohmann::json settings = nlohmann::json::object();
    std::vector<VariableDef> variables;
    std::optional<SignalProgram> signal_gen;
    std::optional<StModelConfig> st_model;

    static std::expected<PollConfig, std::string> from_json_value(const nlohmann::json& value);

    friend bool operator==(const PollConfig&, const PollConfig&) = default;
};

// The transport kind named exactly `name` (letter case included, no aliases), or the message
// "unknown variant `<name>`, expected one of `None`, `TcpClient`, ..., `Ssh`". The reverse is
// comm_type_name().
std::expected<CommType, std::string> comm_type_from_text(std::string_view name);

const json::Record& json_record(json::Tag<Connection>);
const json::Record& json_record(json::Tag<PollPackage>);
const json::Record& json_record(json::Tag<PollConfig>);

}  // namespace wb::host
