/*
 * Describes the JSON form of what the host reports: connection summaries, server status, poll
 * blocks, memory areas and the field descriptors of a settings form. The serialize overloads start
 * from a whole object or list, and json::to_value then works down through the nested tables, for
 * example from MemoryArea to its blocks and vars. FieldType is the exception to the table scheme:
 * its members depend on the kind held, so it has a hand-written codec with one function for text
 * output and one for JSON values.
 */
#include "wirebench/host/records/results.hpp"

#include "wirebench/core/json/variable.hpp"

namespace wb::host {

const json::Record& json_record(json::Tag<ConnectionSummary>) {
    static const json::Record r("ConnectionSummary", {
        json::required<&ConnectionSummary::id>("id"),
        json::required<&ConnectionSummary::name>("name"),
        json::required<&ConnectionSummary::io_name>("ioName"),
        json::required<&ConnectionSummary::comm_type>("commType"),
        json::required<&ConnectionSummary::address>("address"),
        json::required<&ConnectionSummary::is_server>("isServer"),
        json::required<&ConnectionSummary::target>("target"),
        json::required<&ConnectionSummary::variable_count>("variableCount"),
        json::required<&ConnectionSummary::write_count>("writeCount"),
        json::required<&ConnectionSummary::updated_at>("updatedAt"),
    });
    return r;
}

const json::Record& json_record(json::Tag<McpStatus>) {
    static const json::Record r("McpStatus", {
        json::required<&McpStatus::running>("running"),
        json::required<&McpStatus::port>("port"),
        json::required<&McpStatus::address>("address"),
        json::required<&McpStatus::clients>("clients"),
    });
    return r;
}

nlohmann::json serialize(const ConnectionSummary& summary) { return json::to_value(summary); }
nlohmann::json serialize(const McpStatus& status) { return json::to_value(status); }
nlohmann::json serialize(const std::vector<PollRequestBlock>& blocks) { return json::to_value(blocks); }
nlohmann::json serialize(const std::vector<MemoryArea>& areas) { return json::to_value(areas); }

// Adds the list under key and replaces a member already there. A null object becomes a JSON object
// through operator[], while an array or a scalar makes nlohmann::json throw.
void field_descriptors_to_json(nlohmann::json& object, std::string_view key,
                               const std::vector<FieldDescriptor>& fields) {
    object[std::string(key)] = json::to_value(fields);
}

}  // namespace wb::host

namespace wb {

const json::Record& json_record(json::Tag<PollBlockVarMeta>) {
    static const json::Record r("PollBlockVarMeta", {
        json::required<&PollBlockVarMeta::name>("name"),
        json::required<&PollBlockVarMeta::rel_offset>("relOffset"),
        json::required<&PollBlockVarMeta::bit>("bit"),
    });
    return r;
}

const json::Record& json_record(json::Tag<PollRequestBlock>) {
    // The ok member goes through defaulted but error does not, so the two are treated differently
    // although they describe the same outcome.
    static const json::Record r("PollRequestBlock", {
        json::required<&PollRequestBlock::key>("key"),
        json::required<&PollRequestBlock::offset>("offset"),
        json::required<&PollRequestBlock::length>("length"),
        json::defaulted<&PollRequestBlock::ok>("ok"),
        json::required<&PollRequestBlock::error>("error"),
        json::required<&PollRequestBlock::vars>("vars"),
    });
    return r;
}

const json::Record& json_record(json::Tag<MemoryBlock>) {
    static const json::Record r("MemoryBlock", {
        json::required<&MemoryBlock::offset>("offset"),
        json::required<&MemoryBlock::bytes>("bytes"),
    });
    return r;
}

const json::Record& json_record(json::Tag<MemVarSpan>) {
    static const json::Record r("MemVarSpan", {
        json::required<&MemVarSpan::name>("name"),
        json::required<&MemVarSpan::offset>("offset"),
        json::required<&MemVarSpan::bit>("bit"),
        json::required<&MemVarSpan::size_in_bits>("sizeInBits"),
    });
    return r;
}

const json::Record& json_record(json::Tag<MemoryArea>) {
    // The blocks and vars lists use the MemoryBlock and MemVarSpan tables, so a key changed there
    // changes this output too.
    static const json::Record r("MemoryArea", {
        json::required<&MemoryArea::key>("key"),
        json::required<&MemoryArea::blocks>("blocks"),
        json::required<&MemoryArea::vars>("vars"),
        json::defaulted<&MemoryArea::ok>("ok"),
    });
    return r;
}

const json::Record& json_record(json::Tag<FieldDescriptor>) {
    // The C++ member is key but its JSON name is "name"; anyone searching the output for "key"
    // will not find it.
    static const json::Record r("FieldDescriptor", {
        json::required<&FieldDescriptor::key>("name"),
        json::required<&FieldDescriptor::label>("label"),
        json::required<&FieldDescriptor::field_type>("fieldType"),
    });
    return r;
}

namespace {

// Writes the kind first and then the members that belong to it. The codec passes an untyped
// pointer, so in must point to a FieldType. An integer field from 1 to 247 yields its kind
// followed by "min": 1 and "max": 247.
void write_field_type(json::TextWriter& w, const void* in) {
    const auto& type = *static_cast<const FieldType*>(in);
    w.begin_object();
    w.key("kind");
    w.string_value(field_kind_name(type));
    // Kinds other than integer and dropdown get no further members, so the object holds "kind"
    // alone. A new kind with data needs a branch here and in field_type_to_value.
    if (const auto* integer = std::get_if<FieldInteger>(&type)) {
        w.key("min");
        w.i64_value(integer->min);
        w.key("max");
        w.i64_value(integer->max);
    } else if (const auto* dropdown = std::get_if<FieldDropdown>(&type)) {
        w.key("options");
        json::write(w, dropdown->options);
    }
    w.end_object();
}

// Builds the same object as write_field_type, as a JSON value instead of text. The two must agree
// in keys and branches, or the output would depend on the route taken.
void field_type_to_value(const void* in, nlohmann::json& out) {
    const auto& type = *static_cast<const FieldType*>(in);
    // Replaces whatever out held before, so no old members survive.
    out = nlohmann::json::object();
    out["kind"] = std::string(field_kind_name(type));
    if (const auto* integer = std::get_if<FieldInteger>(&type)) {
        out["min"] = integer->min;
        out["max"] = integer->max;
    } else if (const auto* dropdown = std::get_if<FieldDropdown>(&type)) {
        out["options"] = dropdown->options;
    }
}

}  // namespace

const json::Codec& json_codec(json::Tag<FieldType>) {
    // The first two slots, for reading text and reading a value, are null: this codec only writes,
    // and a FieldType cannot be parsed back through it.
    static const json::Codec c{nullptr, nullptr, &write_field_type, &field_type_to_value, nullptr};
    return c;
}

}  // namespace wb
