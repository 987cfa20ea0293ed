// The registry of this build and its description for the page.

#include "wirebench/desktop/registry.hpp"

#include "wirebench/io/barcode/system.hpp"
#include "wirebench/io/capture/system.hpp"
#include "wirebench/comm/ether.hpp"
#include "wirebench/comm/ether_driver.hpp"
#include "wirebench/comm/serial.hpp"
#include "wirebench/comm/ssh.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/udp.hpp"
#include "wirebench/comm/ws.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/host/records/results.hpp"
#include "wirebench/host/rpc/host_ops.hpp"
#include "wirebench/io/abx/system.hpp"
#include "wirebench/io/ads/system.hpp"
#include "wirebench/io/clx/system.hpp"
#include "wirebench/io/firmata/system.hpp"
#include "wirebench/io/history/system.hpp"
#include "wirebench/io/modbus/system.hpp"
#include "wirebench/io/mqtt/system.hpp"
#include "wirebench/io/opc_da/system.hpp"
#include "wirebench/io/opcua/system.hpp"
#include "wirebench/io/orb/system.hpp"
#include "wirebench/io/siemens/system.hpp"
#include "wirebench/io/siemens_plus/system.hpp"
#include "wirebench/io/virtual/system.hpp"
#include "wirebench/io/ioserial/system.hpp"
#include "wirebench/loaders/ads/online.hpp"
#include "wirebench/loaders/ads/tpy.hpp"
#include "wirebench/loaders/mqtt/broker_loader.hpp"
#include "wirebench/loaders/orb/loaders.hpp"
#include "wirebench/loaders/vek/loaders.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace wb::desktop {

// The registry collects plain pointers and owns none of the objects behind them, so what each
// accessor returns must outlive the registry and anything that copies pointers out of it.
host::Registry build_registry() {
    host::Registry r;
    // Seven fixed factories plus the Ethernet one, which is added only when its driver is
    // available.
    r.comm_factories.reserve(8);
    r.comm_factories.push_back(&tcp_client_factory());
    r.comm_factories.push_back(&tcp_server_factory());
    r.comm_factories.push_back(&comm::udp_factory());
    r.comm_factories.push_back(&ws_client_factory());
    r.comm_factories.push_back(&ws_server_factory());
    r.comm_factories.push_back(&comm::serial_factory());
    r.comm_factories.push_back(&ssh_factory());
    // Asked anew each time: a capture backend installed while the program runs shows up in the
    // registries built afterwards.
    if (comm::driver_available()) r.comm_factories.push_back(&comm::ether_factory());

    // The drivers in their fixed order; a driver this build does not have is simply absent.
    r.io_systems.reserve(16);
    // Sixteen pushes match the reserve above. The order does not reach the page directly, because
    // registry_snapshot_json sorts the drivers; it decides only between drivers with equal sort
    // keys.
    r.io_systems.push_back(&io::modbus::modbus_system());
    r.io_systems.push_back(&io::siemens::siemens_system());
    r.io_systems.push_back(&io::siemens_plus::siemens_plus_system());
    r.io_systems.push_back(&io::ads::ads_system());
    r.io_systems.push_back(&io::opc_da::opc_da_system());
    r.io_systems.push_back(&io::opcua::opcua_system());
    r.io_systems.push_back(&io::barcode::barcode_system());
    r.io_systems.push_back(&io::capture::capture_system());
    r.io_systems.push_back(&io::clx::clx_system());
    r.io_systems.push_back(&io::abx::abx_system());
    r.io_systems.push_back(&io::mqtt::mqtt_system());
    r.io_systems.push_back(&io::firmata::firmata_system());
    r.io_systems.push_back(&io::ioserial::ioserial_system());
    r.io_systems.push_back(&io::orb::orb_system());
    r.io_systems.push_back(&io::history::history_io_system());
    r.io_systems.push_back(&io::virtual_io::virtual_io_system());
    return r;
}

// Unlike the registry, this table owns its entries: each call creates a fresh set of loader
// objects, and they die with the table. Two tables therefore never share a loader.
host::LoaderTable build_loader_table() {
    host::LoaderTable loaders;
    loaders.push_back(std::make_unique<loaders::vek::VekXmlModbusLoader>());
    loaders.push_back(std::make_unique<loaders::vek::VekXmlSiemensLoader>());
    loaders.push_back(std::make_unique<loaders::ads::AdsTpyLoader>());
    loaders.push_back(std::make_unique<loaders::ads::AdsOnlineLoader>());
    loaders.push_back(std::make_unique<wb::loaders::orb::OrbOnlineLoader>());
    loaders.push_back(std::make_unique<wb::loaders::orb::ModiconModbusOnlineLoader>());
    loaders.push_back(std::make_unique<wb::loaders::orb::SimSiemensOnlineLoader>());
    loaders.push_back(std::make_unique<wb::loaders::mqtt::MqttBrokerLoader>());
    return loaders;
}

namespace {

// Indexed by the numeric value of IoKind, so the order must follow the enumerators. Inserting one
// in the middle without a name here would shift the names after it.
constexpr std::array<std::string_view, 6> kIoKindNames{"Virtual", "Plc", "Field", "Remote", "Capture", "Other"};

std::string_view io_kind_name(IoKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    // A kind beyond the list, such as 6, reads as "Other" instead of indexing past the end. The
    // cast to an unsigned type makes a negative value fail the same test.
    return i < kIoKindNames.size() ? kIoKindNames[i] : std::string_view("Other");
}

// The type a new variable starts with, by the address field that decides it (an area).
void write_new_variable_types(json::TextWriter& w, const IoSystem& io) {
    w.begin_array();
    for (const IoSystem::NewVariableType& t : io.new_variable_types()) {
        w.begin_object();
        // An entry without a field applies regardless of the address, so "field" and "value" are
        // left out together; a reader can test for "field" alone.
        if (!t.field.empty()) {
            w.key("field");
            w.string_value(t.field);
            w.key("value");
            w.string_value(t.value);
        }
        w.key("typeName");
        w.string_value(t.type_name);
        w.key("sizeInBits");
        w.u64_value(t.size_in_bits);
        w.end_object();
    }
    w.end_array();
}

// Writes one driver as a JSON object, straight into the shared writer. Calls must keep alternating
// between a key and its one value, and each begin needs its end, or the text stops being valid
// JSON. The registry is needed only for the transport defaults at the end.
void write_io_system(json::TextWriter& w, const host::Registry& registry, const IoSystem& io) {
    w.begin_object();
    w.key("name");
    w.string_value(io.io_type());
    w.key("ioType");
    w.string_value(io_kind_name(io.kind()));
    w.key("settingsViewId");
    w.string_value(io.settings_view_id());
    w.key("variableFields");
    json::write(w, io.variable_fields());
    w.key("newVariableTypes");
    write_new_variable_types(w, io);
    w.key("settingsFields");
    json::write(w, io.settings_fields());
    w.key("supportedCommTypes");
    w.begin_array();
    for (CommType t : io.supported_comm_types()) w.string_value(comm_type_name(t));
    w.end_array();
    w.key("isPolling");
    // Taken from the driver's default settings, so it describes a new connection and not one whose
    // settings were changed.
    w.bool_value(io.default_settings().is_polling());
    w.key("supportsMemory");
    w.bool_value(io.supports_memory());
    w.key("supportsMemoryWrite");
    w.bool_value(io.supports_memory_write());
    w.key("transports");
    w.json_value(host::transport_defaults(registry, io));
    w.end_object();
}

}  // namespace

// Builds the whole description as one string. Communication types keep the registry's order, while
// drivers are sorted by key. Key spelling is mixed, "comm_type" and "view_id" in one list against
// "ioType" and "settingsViewId" in the other, and a reader depends on these exact names.
std::string registry_snapshot_json(const host::Registry& registry) {
    std::string out;
    json::TextWriter w(out);
    w.begin_object();
    w.key("comm_types");
    w.begin_array();
    for (const CommFactory* f : registry.comm_factories) {
        w.begin_object();
        w.key("comm_type");
        w.string_value(comm_type_name(f->comm_type()));
        w.key("view_id");
        w.string_value(f->view_id());
        w.key("is_server");
        w.bool_value(f->is_server());
        w.end_object();
    }
    w.end_array();

    // Pairs a driver with its sort key, so that the key is computed once per driver and not at
    // each comparison. The driver pointer is borrowed from the registry.
    struct Sorted {
        std::string key;
        const IoSystem* io;
    };
    std::vector<Sorted> drivers;
    drivers.reserve(registry.io_systems.size());
    // Entries are dereferenced unchecked, so the registry must hold no null pointer.
    for (const IoSystem* io : registry.io_systems) drivers.push_back({host::registry_sort_key(io->io_type()), io});
    // The stable sort keeps drivers with equal keys in registry order, so the same registry gives
    // the same text each time.
    std::stable_sort(drivers.begin(), drivers.end(), [](const Sorted& a, const Sorted& b) { return a.key < b.key; });
    w.key("io_systems");
    w.begin_array();
    for (const auto& d : drivers) write_io_system(w, registry, *d.io);
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace wb::desktop
