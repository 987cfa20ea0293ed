#pragma once
// A connection's Structured Text simulation model. The front end's program engine runs it; the
// host only reads it with the connection, keeps it and writes it back, so what matters here is
// the exact JSON form:
//
//   json::from_text<StModelConfig>(text), json::from_value<StModelConfig>(value)
//   json::to_text(model, json::Style::Pretty), serialize(model)
//
// Every record is an object (unknown keys skipped, a key twice fails) or an array of its values
// in member order. Enumerations are written by name and read from the name or {"name": null}.
// Written with every key in member order, except that "devices" and "commands" are left out when
// empty and "scanPeriodMs" when unset. No cross-reference is checked: names and ids may name
// anything and need not be unique.

#include "wirebench/core/json/record.hpp"
#include "wirebench/core/variable.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wb::host {

// What a program unit declares. JSON: "program", "functionBlock", "function", "type", "globals".
enum class StUnitKind : std::uint8_t { Program, FunctionBlock, Function, Type, Globals };

// Where a device binding's variable lives. JSON: "io" (a connection variable), "st" (a symbol of
// the program).
enum class StBindingSource : std::uint8_t { Io, St };

// One program organisation unit: "id", "name", "kind" required.
struct StUnit {
    std::string id;
    std::string name;
    StUnitKind kind = StUnitKind::Program;
    std::string source;  // Structured Text
    friend bool operator==(const StUnit&, const StUnit&) = default;
};

// One field of an instance joined to a connection variable: "field", "variable" required.
struct StBinding {
    std::string field;
    std::string variable;
    bool write = false;  // true: the program drives the variable
    friend bool operator==(const StBinding&, const StBinding&) = default;
};

// One function-block instance: "name" required.
struct StInstance {
    std::string name;
    std::string type_name;  // JSON "typeName"
    std::vector<StBinding> bindings;
    friend bool operator==(const StInstance&, const StInstance&) = default;
};

// One device property joined to a variable: "property", "variable" required.
struct StDeviceBinding {
    std::string property;
    std::string variable;
    StBindingSource source = StBindingSource::Io;
    bool write = false;   // true: the device drives the variable
    bool invert = false;  // inverted between variable and device
    friend bool operator==(const StDeviceBinding&, const StDeviceBinding&) = default;
};

// One virtual device of the panel: "id", "kind" required.
struct StDevice {
    std::string id;
    std::string kind;  // a name from the front end's catalogue; any text
    std::string label;
    nlohmann::json params;  // any JSON value, kept as given; null when absent
    std::vector<StDeviceBinding> bindings;
    friend bool operator==(const StDevice&, const StDevice&) = default;
};

// One operator command: "id" required.
struct StCommand {
    std::string id;
    std::string label;
    std::string procedure;
    friend bool operator==(const StCommand&, const StCommand&) = default;
};

// The model; no key is required, so {} and [] are the all-default model.
struct StModelConfig {
    std::vector<std::string> sources;
    std::vector<std::string> source_files;  // JSON "sourceFiles"
    std::vector<std::string> reads;
    std::vector<std::string> writes;
    std::string dt_var = "Sim_DtSeconds";   // JSON "dtVar"
    std::string entry = "MAIN";
    TextMap renames;                        // a name given twice: the later value wins
    std::vector<StUnit> units;
    std::vector<StInstance> instances;
    std::vector<StDevice> devices;          // not written when empty
    std::optional<std::uint32_t> scan_period_ms;  // JSON "scanPeriodMs"; null or absent: unset, not written
    std::vector<StCommand> commands;        // not written when empty
    friend bool operator==(const StModelConfig&, const StModelConfig&) = default;
};

// The model as a JSON value (keys then ordered by bytes, like every JSON value's).
nlohmann::json serialize(const StModelConfig& model);

const json::Enum& json_enum(json::Tag<StUnitKind>);
const json::Enum& json_enum(json::Tag<StBindingSource>);
const json::Record& json_record(json::Tag<StUnit>);
const json::Record& json_record(json::Tag<StBinding>);
const json::Record& json_record(json::Tag<StInstance>);
const json::Record& json_record(json::Tag<StDeviceBinding>);
const json::Record& json_record(json::Tag<StDevice>);
const json::Record& json_record(json::Tag<StCommand>);
const json::Record& json_record(json::Tag<StModelConfig>);

}  // namespace wb::host
