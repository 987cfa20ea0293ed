/*
 * Turns a user's configuration into running S7 connections. Variable definitions are parsed into
 * addresses, and those that fail become error rows, so a bad variable does not prevent a session.
 * Opening a session connects the link first, because the poller is built from both the parsed
 * addresses and the PDU size the connection reports; link and poller then move into the session
 * together. The field descriptors name the same parameter keys that the parser reads, so the two
 * must change together.
 */
#include "s7_session.hpp"
#include "wirebench/io/siemens/server.hpp"
#include "wirebench/io/siemens/system.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <optional>

namespace wb::io::siemens {

namespace {

std::string not_a_number(std::string_view field, std::string_view text, std::uint64_t max) {
    return fmt::format("{} \"{}\" is not a number in 0..={}", field, text, max);
}

// Stops at the first fault and returns its text, so a variable with several faults reports just
// one. DB and bit are optional; area, address and a size above zero are required.
std::expected<S7Address, std::string> parse_one(const VariableDef& v) {
    S7Address a;
    a.name = v.name;
    a.type_name = v.type_name;
    a.size_in_bits = v.size_in_bits;

    auto area_text = json_get_trimmed(v.parameters, "SiemensDataType");
    if (!area_text) return std::unexpected(std::string("missing SiemensDataType"));
    bool found = false;
    std::string names;
    for (S7Area area : s7_areas()) {
        // The list of names is built alongside the search so that the error text can offer every
        // valid choice. Matching ignores ASCII case.
        if (!names.empty()) names += ", ";
        names += s7_area_name(area);
        if (!found && iequals_ascii(*area_text, s7_area_name(area))) {
            a.area = static_cast<std::uint8_t>(area);
            found = true;
        }
    }
    if (!found)
        return std::unexpected(fmt::format("unknown SiemensDataType \"{}\" (expected one of {})", *area_text, names));

    // A missing DB keeps the default of S7Address, while one that is present but unreadable is an
    // error. The 0xFFFF limit makes the cast to 16 bits lossless.
    if (auto db_text = json_get_trimmed(v.parameters, "SiemensDb")) {
        auto db = parse_unsigned_decimal(*db_text, 0xFFFF);
        if (!db) return std::unexpected(not_a_number("SiemensDb", *db_text, 0xFFFF));
        a.db = static_cast<std::uint16_t>(*db);
    }

    auto address_text = json_get_trimmed(v.parameters, "SiemensAddress");
    if (!address_text) return std::unexpected(std::string("missing SiemensAddress"));
    auto address = parse_unsigned_decimal(*address_text, 0xFFFF);
    if (!address) return std::unexpected(not_a_number("SiemensAddress", *address_text, 0xFFFF));
    a.address = static_cast<std::uint16_t>(*address);

    if (auto bit_text = json_get_trimmed(v.parameters, "SiemensBit")) {
        // Parsed against 0xFF first, so 9 gets the out-of-range message with its number, while 300
        // is reported as not a number in 0..=255.
        auto bit = parse_unsigned_decimal(*bit_text, 0xFF);
        if (!bit) return std::unexpected(not_a_number("SiemensBit", *bit_text, 0xFF));
        if (*bit >= 8) return std::unexpected(fmt::format("SiemensBit {} is out of range (0..=7)", *bit));
        a.bit = static_cast<std::uint8_t>(*bit);
    }
    if (v.size_in_bits == 0)
        return std::unexpected(std::string("no size: the variable is 0 bits wide, so there is nothing to read; set its size"));
    return a;
}

}  // namespace

// Sorts each variable into one of two lists, both in input order.
S7ParsedAddresses s7_variable_address(const std::vector<VariableDef>& variables) {
    S7ParsedAddresses out;
    for (const auto& v : variables) {
        auto a = parse_one(v);
        if (a) {
            out.addresses.push_back(std::move(*a));
            continue;
        }
        ValueUpdate row;
        // The error row carries the variable's name, so the message can be shown against the right
        // variable.
        row.name = v.name;
        row.value = nullptr;
        row.ok = false;
        row.error = std::move(a.error());
        out.errors.push_back(std::move(row));
    }
    return out;
}

std::optional<DefaultPorts> SiemensSystem::default_ports(CommType type) const {
    // Ports exist only for the two TCP types; RawEther is supported too but has none.
    if (type != CommType::TcpClient && type != CommType::TcpServer) return std::nullopt;
    return DefaultPorts{kIsoTsapPort};
}

std::vector<CommType> SiemensSystem::supported_comm_types() const {
    return {CommType::TcpClient, CommType::TcpServer, CommType::RawEther};
}

IoSettings SiemensSystem::default_settings() const {
    IoSettings s(std::string(io_type()), kind(), std::string(settings_view_id()));
    s.set_setting("commType", "TcpClient");
    s.set_setting("commNetHostname", "");
    s.set_setting("commNetPort", kIsoTsapPort);
    s.set_setting("cpuType", "S71500");
    s.set_setting("rack", 0);
    s.set_setting("slot", 0);
    s.set_setting("sourceTsap", "0100");
    s.set_setting("destTsap", "0100");
    return s;
}

// The first argument of each descriptor is the key parse_one looks up; the second is just the
// label. The integer ranges match the limits enforced there.
std::vector<FieldDescriptor> SiemensSystem::variable_fields() const {
    FieldDropdown areas;
    areas.options = {"DataBlock", "Input", "Output", "Memory", "Timer", "Counter"};
    return {
        FieldDescriptor("SiemensDataType", "Area", areas),
        FieldDescriptor("SiemensDb", "DB", FieldInteger{0, 65535}),
        FieldDescriptor("SiemensAddress", "Address", FieldInteger{0, 65535}),
        FieldDescriptor("SiemensBit", "Bit", FieldInteger{0, 7}),
    };
}

std::vector<FieldDescriptor> SiemensSystem::settings_fields() const {
    FieldDropdown cpus;
    cpus.options = {"S7200", "S7300", "S7400", "S71200", "S71500", "Logo0BA8", "S7200Smart"};
    return {
        FieldDescriptor("cpuType", "CPU type", cpus),
        FieldDescriptor("rack", "Rack", FieldInteger{0, 7}),
        FieldDescriptor("slot", "Slot", FieldInteger{0, 31}),
        FieldDescriptor("sourceTsap", "Source TSAP (H1)", FieldString{}),
        FieldDescriptor("destTsap", "Dest TSAP (H1)", FieldString{}),
        timeout_field(),
    };
}

std::optional<Duration> SiemensSystem::reply_timeout(const IoConfig& config) const {
    return reply_timeout_setting(config.settings, 1000);
}

// A failed connect ends the coroutine with its message before any poller is made.
Task<SessionResult<IoSessionPtr>> SiemensSystem::open_session(CommPtr link, IoConfig config) const {
    auto connected = co_await S7IsoLink::connect(std::move(link), config.settings);
    if (!connected) co_return fail_message(to_string(connected.error()));
    // The poller has to be created before connected is moved into the session, since it needs the
    // PDU size from it.
    auto poller = s7_poller_new(s7_variable_address(config.variables), connected->pdu_size());
    IoSessionPtr session = std::make_unique<SiemensIsoSession>(std::move(*connected), std::move(poller));
    co_return session;
}

Task<SessionResult<IoSessionPtr>> SiemensSystem::open_datagram_session(DatagramPtr datagram, IoConfig config) const {
    // Settings are checked before the datagram is handed over, so a bad option is reported without
    // starting a connection.
    auto options = h1_options(config.connection, config.settings);
    if (!options) co_return fail_message(std::move(options.error()));
    auto connected = co_await S7H1Link::connect(std::move(datagram), std::move(*options));
    if (!connected) co_return fail_message(to_string(connected.error()));
    auto poller = s7_poller_new(s7_variable_address(config.variables), connected->pdu_size());
    IoSessionPtr session = std::make_unique<SiemensH1Session>(std::move(*connected), std::move(poller));
    co_return session;
}

SessionResult<DeviceServerPtr> SiemensSystem::create_server(const IoConfig& config, RequestLogPtr log) const {
    return s7_create_server(config, std::move(log));
}

// The one shared instance is built on the first call, and C++ makes that initialisation
// thread-safe.
const SiemensSystem& siemens_system() {
    static const SiemensSystem system;
    return system;
}

std::vector<IoSystem::NewVariableType> SiemensSystem::new_variable_types() const { return {new_variable_type("Int16 BigEndian")}; }

}  // namespace wb::io::siemens
