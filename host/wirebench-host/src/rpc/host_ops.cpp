/*
 * Carries out host-wide actions for callers and describes the registry as JSON. The actions are
 * short coroutines that await the host one step at a time. registry_snapshot builds the
 * description: it lists the comm types, then one row per IO system, with transport_defaults
 * filling in the transports of each row and registry_sort_key deciding the order of the rows.
 */
#include "wirebench/host/rpc/host_ops.hpp"

#include "wirebench/host/connections_store.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/records/results.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace wb::host {

namespace {

// The names are part of the snapshot's JSON. There is no default label, so a compiler can warn
// when a new enumerator is not handled; a value outside the enum still ends up as Other.
std::string_view io_kind_name(IoKind kind) {
    switch (kind) {
    case IoKind::Virtual: return "Virtual";
    case IoKind::Plc: return "Plc";
    case IoKind::Field: return "Field";
    case IoKind::Remote: return "Remote";
    case IoKind::Capture: return "Capture";
    case IoKind::Other: break;
    }
    return "Other";
}

}  // namespace

// Lowercases code point by code point, independent of the locale, so that names sort without
// regard to case: "S7" and "s7" give the same key. The key is for comparing, not for display.
std::string registry_sort_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t cp = -1;
        const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                          static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
        // Bytes that are not valid UTF-8 are copied as they are, one at a time. Advancing by one
        // keeps the loop moving and lets decoding resume at the next valid character.
        if (len <= 0) {
            out.push_back(text[pos++]);
            continue;
        }
        // Four bytes are the longest UTF-8 sequence. Input and output lengths are tracked apart
        // because lowercasing can change the length: the three-byte Kelvin sign becomes a one-byte
        // k.
        utf8proc_uint8_t buf[4];
        const auto n = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        pos += static_cast<std::size_t>(len);
    }
    return out;
}

// The session is stopped first, so the clearing that follows does not compete with a running one.
// The announcement comes after the connection, values, variables and status have been reset, and
// the returned status is read back from the host.
Task<ConnectionStatus> disconnect_host(Host& host) {
    co_await host.stop_session();
    co_await host.set_active_connection(std::nullopt);
    co_await host.clear_latest_values();
    std::vector<VariableDef> none;
    co_await host.set_variables(std::move(none));
    co_await host.set_connection_status(LinkState::Disconnected, "Disconnected");
    co_await host.announce_active_connection();
    co_return co_await host.connection_status();
}

Task<void> reset_connection_stats(Host& host) {
    host.request_stats_reset();
    co_await host.zero_stats();
}

// The request is taken by value so that it lives in the coroutine; the host is only referenced and
// must outlive the task.
Task<void> queue_memory_write(Host& host, MemoryWriteRequest write) {
    co_await host.queue_memory_write(std::move(write));
}

// Lists the transports of one IO system in the order it names them. A comm type without a factory
// in the registry is left out, so the array can be shorter than the supportedCommTypes of the same
// row.
nlohmann::json transport_defaults(const Registry& registry, const IoSystem& io) {
    const std::vector<FieldDescriptor> fields = io.settings_fields();
    nlohmann::json out = nlohmann::json::array();
    for (CommType type : io.supported_comm_types()) {
        const CommFactory* factory = find_comm_factory(registry.comm_factories, type);
        if (!factory) continue;
        nlohmann::json entry = {{"commType", comm_type_name(type)}, {"connection", new_transport_settings(*factory, io)}};
        // Both TLS keys are present together or absent together, depending on whether this
        // transport has a TLS port.
        if (const auto ports = io.default_ports(type); ports && ports->tls) {
            entry["tlsPort"] = *ports->tls;
            entry["tlsSetting"] = ports->tls_setting;
        }
        // Written only when this transport's fields differ from the general ones. A reader that
        // finds no settingsFields here uses those of the IO system's row, which registry_snapshot
        // writes from the same settings_fields call.
        if (std::vector<FieldDescriptor> read = io.settings_fields_for(type); read != fields) {
            field_descriptors_to_json(entry, "settingsFields", read);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

nlohmann::json registry_snapshot(const Registry& registry) {
    nlohmann::json comm_types = nlohmann::json::array();
    for (const CommFactory* f : registry.comm_factories) {
        comm_types.push_back({
            {"comm_type", comm_type_name(f->comm_type())},
            {"view_id", f->view_id()},
            {"is_server", f->is_server()},
        });
    }
    // Keeps the key beside its row so that it is computed once per IO system and not in every
    // comparison.
    struct Row {
        std::string sort_key;
        nlohmann::json value;
    };
    std::vector<Row> rows;
    for (const IoSystem* io : registry.io_systems) {
        nlohmann::json supported = nlohmann::json::array();
        for (CommType t : io->supported_comm_types()) supported.push_back(comm_type_name(t));
        nlohmann::json row = {
            {"name", io->io_type()},
            {"ioType", io_kind_name(io->kind())},
            {"settingsViewId", io->settings_view_id()},
            {"supportedCommTypes", std::move(supported)},
            {"isPolling", io->default_settings().is_polling()},
            {"supportsMemory", io->supports_memory()},
            {"supportsMemoryWrite", io->supports_memory_write()},
        };
        field_descriptors_to_json(row, "variableFields", io->variable_fields());
        nlohmann::json new_types = nlohmann::json::array();
        for (const IoSystem::NewVariableType& t : io->new_variable_types()) {
            nlohmann::json rule = nlohmann::json::object();
            // A type without a field gets neither field nor value, so a reader must test for the
            // keys and not for empty text.
            if (!t.field.empty()) {
                rule["field"] = t.field;
                rule["value"] = t.value;
            }
            rule["typeName"] = t.type_name;
            rule["sizeInBits"] = t.size_in_bits;
            new_types.push_back(std::move(rule));
        }
        row["newVariableTypes"] = std::move(new_types);
        field_descriptors_to_json(row, "settingsFields", io->settings_fields());
        row["transports"] = transport_defaults(registry, *io);
        rows.push_back(Row{registry_sort_key(io->io_type()), std::move(row)});
    }
    // Stable, so IO systems whose names differ only in case keep their registry order. The comm
    // types above are not sorted and follow the registry.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.sort_key < b.sort_key; });
    nlohmann::json io_systems = nlohmann::json::array();
    for (auto& r : rows) io_systems.push_back(std::move(r.value));
    return {{"comm_types", std::move(comm_types)}, {"io_systems", std::move(io_systems)}};
}

}  // namespace wb::host
