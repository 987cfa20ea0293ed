/*
 * Describes how VariableDef and CommType map to JSON, in tables built once on first use and shared
 * by later calls.
 */
#include "wirebench/core/json/variable.hpp"

namespace wb {

const json::Record& json_record(json::Tag<VariableDef>) {
    static const json::Record record("VariableDef", {
        json::required<&VariableDef::name>("name"),
        json::required<&VariableDef::type_name>("typeName"),
        json::required<&VariableDef::size_in_bits>("sizeInBits"),
        json::defaulted<&VariableDef::write>("write"),
        json::defaulted<&VariableDef::comment>("comment"),
        json::defaulted<&VariableDef::parameters>("parameters"),
        json::defaulted<&VariableDef::custom_data>("customData"),
    });
    return record;
}

const json::Enum& json_enum(json::Tag<CommType>) {
    // Names are listed for codes 0 to kCommTypeCount - 1 in order, so a name's position in the
    // list equals its numeric code.
    static const json::Enum names = [] {
        std::vector<std::string_view> list;
        for (std::uint8_t code = 0; code < kCommTypeCount; ++code)
            list.push_back(comm_type_name(static_cast<CommType>(code)));
        return json::Enum(list);
    }();
    return names;
}

}  // namespace wb
