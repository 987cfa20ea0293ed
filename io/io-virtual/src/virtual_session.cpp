/*
 * Works out initial values and serves them from a map keyed by name. The constructor fills names_,
 * which fixes the order and number of polled values, and values_, which write_values later
 * overwrites; poll joins the two by name. Both operations also count as good in stats_.
 */
#include "virtual_session.hpp"

#include "wirebench/core/decoder.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/virtual/system.hpp"

namespace wb::io::virtual_io {

namespace {

// The zero value of a data type: its decoder's reading of all-zero bytes.
nlohmann::json zero_value(std::string_view type_name) {
    const Decoder* decoder = find_decoder_default(type_name);
    if (!decoder) return nullptr;
    const std::vector<std::uint8_t> zeros(decoder->byte_width(), 0);
    const TypedValue v = decoder->decode(zeros);
    switch (v.kind()) {
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Float:
    // A value that has no JSON form becomes null.
    case ValueKind::Text: return typed_value_to_json(v).value_or(nullptr);
    case ValueKind::Bytes:
    case ValueKind::Failed: return nullptr;
    }
    return nullptr;
}

}  // namespace

nlohmann::json virtual_initial_value(const VariableDef& variable) {
    const auto it = variable.parameters.find("InitialValue");
    if (it != variable.parameters.end()) {
        std::string text = trim_unicode_space(it->second);
        // Blank text falls through to the zero value, so a lone space on a Bool gives false, while
        // a quoted empty string is JSON and gives an empty text.
        if (!text.empty()) {
            auto parsed = json::parse(text);
            if (parsed) return std::move(*parsed);
            return text;
        }
    }
    return zero_value(variable.type_name);
}

VirtualSession::VirtualSession(const std::vector<VariableDef>& variables) {
    names_.reserve(variables.size());
    for (const VariableDef& v : variables) {
        names_.push_back(v.name);
        values_.insert_or_assign(v.name, virtual_initial_value(v));
    }
}

Task<std::vector<ValueUpdate>> VirtualSession::poll() {
    std::vector<ValueUpdate> out;
    out.reserve(names_.size());
    for (const std::string& name : names_) {
        const auto it = values_.find(name);
        ValueUpdate u;
        u.name = name;
        // The constructor stores a value for every name and no method erases one, so the null is
        // only a guard.
        u.value = it == values_.end() ? nlohmann::json(nullptr) : it->second;
        out.push_back(std::move(u));
    }
    kpi_record_read(stats_, 0.0, true);
    co_return out;
}

Task<SessionResult<void>> VirtualSession::write_values(std::vector<WriteRequest> writes) {
    for (WriteRequest& w : writes) values_.insert_or_assign(std::move(w.name), std::move(w.value));
    kpi_record_write(stats_, 0.0, true);
    co_return SessionResult<void>{};
}

}  // namespace wb::io::virtual_io
