/*
 * Describes the model configuration and its nested parts to the JSON layer as tables instead of
 * hand-written conversion code. Each overload is picked by its json::Tag type and returns a table
 * pairing member pointers with JSON keys, or a list of names for an enum. Serialize then passes a
 * whole StModelConfig to json::to_value. The tables are function-local statics, built on the first
 * call and shared by later ones, so the returned references stay valid while the program runs.
 */
#include "wirebench/host/records/st_model.hpp"

namespace wb::host {

// Only names are passed here, so position alone can tie them to the StUnitKind enumerators:
// reordering or inserting one on either side must be mirrored on the other.
const json::Enum& json_enum(json::Tag<StUnitKind>) {
    static const json::Enum e{"program", "functionBlock", "function", "type", "globals"};
    return e;
}

const json::Enum& json_enum(json::Tag<StBindingSource>) {
    static const json::Enum e{"io", "st"};
    return e;
}

const json::Record& json_record(json::Tag<StUnit>) {
    static const json::Record r("StUnit", {
        json::required<&StUnit::id>("id"),
        json::required<&StUnit::name>("name"),
        json::required<&StUnit::kind>("kind"),
        json::defaulted<&StUnit::source>("source"),
    });
    return r;
}

const json::Record& json_record(json::Tag<StBinding>) {
    static const json::Record r("StBinding", {
        json::required<&StBinding::field>("field"),
        json::required<&StBinding::variable>("variable"),
        json::defaulted<&StBinding::write>("write"),
    });
    return r;
}

// The key is spelled separately from the member, so type_name appears as "typeName" in JSON;
// renaming the C++ member leaves the stored format unchanged, while changing the string does not.
const json::Record& json_record(json::Tag<StInstance>) {
    static const json::Record r("StInstance", {
        json::required<&StInstance::name>("name"),
        json::defaulted<&StInstance::type_name>("typeName"),
        json::defaulted<&StInstance::bindings>("bindings"),
    });
    return r;
}

const json::Record& json_record(json::Tag<StDeviceBinding>) {
    static const json::Record r("StDeviceBinding", {
        json::required<&StDeviceBinding::property>("property"),
        json::required<&StDeviceBinding::variable>("variable"),
        json::defaulted<&StDeviceBinding::source>("source"),
        json::defaulted<&StDeviceBinding::write>("write"),
        json::defaulted<&StDeviceBinding::invert>("invert"),
    });
    return r;
}

const json::Record& json_record(json::Tag<StDevice>) {
    static const json::Record r("StDevice", {
        json::required<&StDevice::id>("id"),
        json::required<&StDevice::kind>("kind"),
        json::defaulted<&StDevice::label>("label"),
        json::defaulted<&StDevice::params>("params"),
        json::defaulted<&StDevice::bindings>("bindings"),
    });
    return r;
}

const json::Record& json_record(json::Tag<StCommand>) {
    static const json::Record r("StCommand", {
        json::required<&StCommand::id>("id"),
        json::defaulted<&StCommand::label>("label"),
        json::defaulted<&StCommand::procedure>("procedure"),
    });
    return r;
}

// Every key is registered as defaulted, none as required, unlike the nested records, which each
// require at least one key such as "id" or "name". The last three keys also carry
// omitted_when_empty, which the other nine do not.
const json::Record& json_record(json::Tag<StModelConfig>) {
    static const json::Record r("StModelConfig", {
        json::defaulted<&StModelConfig::sources>("sources"),
        json::defaulted<&StModelConfig::source_files>("sourceFiles"),
        json::defaulted<&StModelConfig::reads>("reads"),
        json::defaulted<&StModelConfig::writes>("writes"),
        json::defaulted<&StModelConfig::dt_var>("dtVar"),
        json::defaulted<&StModelConfig::entry>("entry"),
        json::defaulted<&StModelConfig::renames>("renames"),
        json::defaulted<&StModelConfig::units>("units"),
        json::defaulted<&StModelConfig::instances>("instances"),
        json::defaulted<&StModelConfig::devices>("devices").omitted_when_empty(),
        json::defaulted<&StModelConfig::scan_period_ms>("scanPeriodMs").omitted_when_empty(),
        json::defaulted<&StModelConfig::commands>("commands").omitted_when_empty(),
    });
    return r;
}

nlohmann::json serialize(const StModelConfig& model) { return json::to_value(model); }

}  // namespace wb::host
