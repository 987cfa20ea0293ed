/*
 * Turns one host event, a variant held in value, into an event name and a JSON payload. payload()
 * builds a nlohmann::json tree, while payload_text() produces text and goes back through payload()
 * only for log entries. Both choose a handler by the type the variant holds, so a field added in
 * one must be added by hand in the other. name() goes by the variant's index instead, which ties
 * it to the order in which the alternatives are declared.
 */
#include "wirebench/host/host_event.hpp"

#include "wirebench/core/json/variable.hpp"
#include "wirebench/core/json/write.hpp"

namespace wb::host {

namespace {

// Inherits the call operator of each lambda, so std::visit can pick one by argument type. No
// handler here takes auto, so a new alternative without its own lambda stops the build.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

nlohmann::json optional_text(const std::optional<std::string>& text) {
    // Both branches are wrapped so that the conditional has one type. Absent text becomes null,
    // while text that is present but empty stays "".
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void write_optional_text(json::TextWriter& w, const std::optional<std::string>& text) {
    if (text) w.string_value(*text);
    else w.null_value();
}

}  // namespace

std::string_view HostEvent::name() const {
    // Must follow the order of the variant's alternatives: index 0 gives "connection-state", index
    // 6 "write-status". The compiler does not check the order, so a reordered variant would send
    // wrong names.
    static constexpr std::string_view kNames[] = {"connection-state", "values",      "variables-discovered",
                                                  "replay-state",     "active-connection", "log-entries",
                                                  "write-status"};
    return kNames[value.index()];
}

nlohmann::json HostEvent::payload() const {
    return std::visit(
        Overloaded{
            [](const ConnectionState& e) { return serialize(e.status); },
            [](const Values& e) {
                // Starting from array() makes an event without updates come out as [] and not
                // null.
                nlohmann::json out = nlohmann::json::array();
                for (const auto& u : e.updates) {
                    out.push_back({{"name", u.name}, {"value", u.value}, {"ok", u.ok}, {"error", u.error}});
                }
                return out;
            },
            [](const VariablesDiscovered& e) {
                nlohmann::json out = nlohmann::json::object();
                out["connectionId"] = optional_text(e.connection_id);
                out["variables"] = json::to_value(e.variables);
                return out;
            },
            [](const ReplayState& e) { return e.state; },
            [](const ActiveConnection& e) { return optional_text(e.connection_id); },
            [](const LogEntries& e) {
                nlohmann::json out = nlohmann::json::array();
                for (const auto& entry : e.entries) {
                    nlohmann::json j;
                    log::to_json(j, entry);
                    out.push_back(std::move(j));
                }
                return out;
            },
            [](const WriteStatus& e) {
                nlohmann::json out = nlohmann::json::array();
                for (const auto& s : e.statuses) {
                    out.push_back({{"name", s.name}, {"error", optional_text(s.error)}, {"retrying", s.retrying}});
                }
                return out;
            },
        },
        value);
}

std::string HostEvent::payload_text() const {
    std::string out;
    // The writer fills out by reference, so out has to be declared first. Handlers that assign to
    // out directly leave w unused.
    json::TextWriter w(out);
    std::visit(Overloaded{
                   [&](const ConnectionState& e) { out = to_json(e.status); },
                   [&](const Values& e) {
                       w.begin_array();
                       for (const auto& u : e.updates) {
                           w.begin_object();
                           // Keys come out in call order here, whereas the tree from payload()
                           // keeps them sorted, so the two forms agree in content but not in key
                           // order.
                           w.key("name");
                           w.string_value(u.name);
                           w.key("value");
                           w.json_value(u.value);
                           w.key("ok");
                           w.bool_value(u.ok);
                           w.key("error");
                           w.string_value(u.error);
                           w.end_object();
                       }
                       w.end_array();
                   },
                   [&](const VariablesDiscovered& e) {
                       w.begin_object();
                       w.key("connectionId");
                       write_optional_text(w, e.connection_id);
                       w.key("variables");
                       json::write(w, e.variables);
                       w.end_object();
                   },
                   [&](const ReplayState& e) { w.json_value(e.state); },
                   [&](const ActiveConnection& e) { write_optional_text(w, e.connection_id); },
                   [&](const LogEntries&) { out = json::dump(payload()); },
                   [&](const WriteStatus& e) {
                       w.begin_array();
                       for (const auto& s : e.statuses) {
                           w.begin_object();
                           w.key("name");
                           w.string_value(s.name);
                           w.key("error");
                           // A status without an error gives null, unlike the error of a value
                           // update, which is written as a plain string even when empty.
                           write_optional_text(w, s.error);
                           w.key("retrying");
                           w.bool_value(s.retrying);
                           w.end_object();
                       }
                       w.end_array();
                   },
               },
               value);
    return out;
}

}  // namespace wb::host
