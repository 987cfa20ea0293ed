/*
 * Turns variable definitions and connection settings into Modbus sessions, and supplies the
 * defaults and form fields behind those settings. Both ways of opening a session end in
 * build_session, which parses the variables with a default slave chosen by the link's framing,
 * gives the addresses and error rows to a poller, and hands link and poller to the session. A
 * variable that does not parse becomes an error row, so it does not stop the session from opening.
 * The stream path wraps a link it is given, while the datagram path first resolves the peer and
 * puts timeout and retries into the link.
 */
#include "modbus_session.hpp"
#include "wirebench/io/modbus/server.hpp"
#include "wirebench/io/modbus/system.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

namespace wb::io::modbus {

namespace {

// parse_one accepts only the areas listed here. Its error message spells out the same names by
// hand, so both lists must change together.
constexpr std::array<ModbusArea, 4> kAreaOrder = {ModbusArea::DiscreteInput, ModbusArea::Coil,
                                                  ModbusArea::InputRegister, ModbusArea::HoldingRegister};

// `max` only fills in the message; the check has already happened, so callers pass the same bound
// here as to parse_unsigned_decimal.
std::string not_a_number(std::string_view field, std::string_view text, std::uint64_t max) {
    return fmt::format("{} \"{}\" is not a number in {}..={}", field, text, 0, max);
}

// Returns at the first fault, so a variable with several reports just one. The area comes first
// because the meaning of ModbusBit depends on it.
std::expected<ModbusVarAddr, std::string> parse_one(const VariableDef& v, std::uint8_t default_slave) {
    ModbusVarAddr a;
    a.name = v.name;
    a.type_name = v.type_name;
    a.size_in_bits = v.size_in_bits;

    auto area_text = json_get_trimmed(v.parameters, "ModbusArea");
    if (!area_text) return std::unexpected(std::string("missing ModbusArea"));
    bool found = false;
    for (ModbusArea area : kAreaOrder) {
        if (iequals_ascii(*area_text, area_name(area))) {
            a.area = area;
            found = true;
        }
    }
    if (!found)
        return std::unexpected(fmt::format("unknown {} \"{}\" (expected one of {})", "ModbusArea", *area_text,
                                           "DiscreteInput, Coil, InputRegister, HoldingRegister"));

    auto address_text = json_get_trimmed(v.parameters, "ModbusAddress");
    if (!address_text) return std::unexpected(std::string("missing ModbusAddress"));
    // The bound makes the cast to 16 bits below lossless: 65535 passes and 65536 is reported
    // instead of wrapping to 0.
    auto address = parse_unsigned_decimal(*address_text, 0xFFFF);
    if (!address) return std::unexpected(not_a_number("ModbusAddress", *address_text, 0xFFFF));
    a.address = static_cast<std::uint16_t>(*address);

    if (auto bit_text = json_get_trimmed(v.parameters, "ModbusBit")) {
        // Parsed against 255 rather than 15, so that 16 on a register reaches the clearer range
        // message below, while 300 is refused here.
        auto bit = parse_unsigned_decimal(*bit_text, 0xFF);
        if (!bit) return std::unexpected(not_a_number("ModbusBit", *bit_text, 0xFF));
        // A coil or discrete input is already a single bit, so only an explicit 0 is tolerated,
        // and a.bit is left untouched.
        if (is_bit_area(a.area)) {
            if (*bit != 0)
                return std::unexpected(fmt::format("{} {} is not applicable to {} (the address already selects the bit)",
                                                   "ModbusBit", *bit, area_name(a.area)));
        } else {
            if (*bit >= 16) return std::unexpected(fmt::format("{} {} is out of range ({}..={})", "ModbusBit", *bit, 0, 15));
            // The end is exclusive: bit 12 with 4 bits ends at 16 and fits, bit 12 with 8 bits
            // ends at 20 and is refused. Bit 0 is exempt, so a 32-bit value may start there and
            // run into the next register.
            const std::uint64_t end = *bit + std::uint64_t{v.size_in_bits};
            if (*bit != 0 && end > 16)
                return std::unexpected(fmt::format(
                    "{} {} + {} bits ends at bit {} of a 16-bit register; the value \n{:17}would overlap the variables "
                    "packed after it",
                    "ModbusBit", *bit, v.size_in_bits, end, ""));
            a.bit = static_cast<std::uint8_t>(*bit);
        }
    }

    // Only a missing ModbusSlaveId leaves the default in place; an explicit 0 is kept as 0, even
    // on a serial line where the default is 1.
    a.slave = default_slave;
    if (auto slave_text = json_get_trimmed(v.parameters, "ModbusSlaveId")) {
        auto slave = parse_unsigned_decimal(*slave_text, 0xFF);
        if (!slave) return std::unexpected(not_a_number("ModbusSlaveId", *slave_text, 0xFF));
        a.slave = static_cast<std::uint8_t>(*slave);
    }

    if (v.size_in_bits == 0)
        return std::unexpected(std::string("no size: the variable is 0 bits wide, so there is nothing to read; set its size"));
    return a;
}

struct SessionSettings {
    bool optimize_gaps = true;
    bool ignore_slave_id = false;
    std::size_t concurrent = 8;
};

// The fallbacks repeat the member defaults of SessionSettings and the values in default_settings,
// so a configuration without these keys behaves like a new one.
SessionSettings read_session_settings(const nlohmann::json& settings) {
    SessionSettings s;
    s.optimize_gaps = setting_bool_or(settings, "optimizeGaps", true);
    s.ignore_slave_id = setting_bool_or(settings, "ignoreSlaveId", false);
    const std::int64_t concurrent = setting_int_or(settings, "concurrentRequests", 8);
    // Compared while still signed, because a negative number cast to size_t would become huge: -5
    // and 0 both give 1, and 100000 gives 65536.
    s.concurrent = concurrent < 2 ? 1 : static_cast<std::size_t>(std::min<std::int64_t>(concurrent, 65536));
    return s;
}

IoSessionPtr build_session(ModbusLink link, const IoConfig& config) {
    const SessionSettings s = read_session_settings(config.settings);
    // The framing has to be read before the link is moved into the session below.
    auto parsed = modbus_parse_address(config.variables, modbus_default_slave(link.framing()));
    auto poller = modbus_poller_new(parsed.addresses, s.optimize_gaps, s.ignore_slave_id, std::move(parsed.errors));
    return std::make_unique<ModbusSession>(std::move(link), std::move(poller), s.concurrent);
}

}  // namespace

// Puts each variable in exactly one of the two lists. Both keep the input order, but after a
// failure an index into `addresses` no longer matches `variables`.
ParsedAddresses modbus_parse_address(const std::vector<VariableDef>& variables, std::uint8_t default_slave) {
    ParsedAddresses out;
    for (const auto& v : variables) {
        auto a = parse_one(v, default_slave);
        if (a) {
            out.addresses.push_back(std::move(*a));
            continue;
        }
        // The row carries the variable's name, which is what ties the error back to its variable.
        ValueUpdate row;
        row.name = v.name;
        row.value = nullptr;
        row.ok = false;
        row.error = std::move(a.error());
        out.errors.push_back(std::move(row));
    }
    return out;
}

// Only the exact text "Ascii" selects ASCII on a serial link; another spelling such as "ascii"
// falls to RTU. Types not named here, WebSocket among them, use MBAP.
ModbusFraming modbus_framing(CommType comm_type, const nlohmann::json& settings) {
    if (comm_type == CommType::Udp) return ModbusFraming::Udp;
    if (comm_type == CommType::Serial || comm_type == CommType::WebSerial)
        return setting_str_or(settings, "commSerialType", "Rtu") == "Ascii" ? ModbusFraming::Ascii : ModbusFraming::Rtu;
    return ModbusFraming::Mbap;
}

// On a serial line address 0 is the Modbus broadcast address, which devices do not answer, so
// reads there default to slave 1.
std::uint8_t modbus_default_slave(ModbusFraming framing) {
    return framing == ModbusFraming::Rtu || framing == ModbusFraming::Ascii ? 1 : 0;
}

std::optional<DefaultPorts> ModbusSystem::default_ports(CommType type) const {
    if (type == CommType::Serial || type == CommType::WebSerial) return std::nullopt;
    return DefaultPorts{kModbusTcpPort};
}

std::vector<CommType> ModbusSystem::supported_comm_types() const {
    return {CommType::TcpClient, CommType::TcpServer, CommType::Udp,
            CommType::Serial,    CommType::WebSerial, CommType::WebSocket};
}

IoSettings ModbusSystem::default_settings() const {
    std::vector<SettingsTab> tabs(1);
    tabs[0].title = "Clone";
    tabs[0].group_title = "I/O";
    tabs[0].settings_view_id = "io.modbus.clone";
    tabs[0].icon = "wirebench-icon-Tab-Clone";
    IoSettings s(std::string(io_type()), kind(), std::string(settings_view_id()), std::move(tabs));
    s.set_setting("commType", "TcpClient");
    s.set_setting("commSerialType", "Rtu");
    s.set_setting("commNetHostname", "");
    s.set_setting("commNetPort", kModbusTcpPort);
    s.set_setting("optimizeGaps", true);
    s.set_setting("concurrentRequests", 8);
    s.set_setting("ignoreSlaveId", false);
    return s;
}

// The ranges mirror the limits in parse_one, which checks the text again. The area options must be
// names that area_name returns, since they are matched by name; their order is free.
std::vector<FieldDescriptor> ModbusSystem::variable_fields() const {
    FieldDropdown areas;
    areas.options = {"Coil", "DiscreteInput", "HoldingRegister", "InputRegister"};
    return {
        FieldDescriptor("ModbusSlaveId", "Slave", FieldInteger{0, 255}),
        FieldDescriptor("ModbusArea", "Area", areas),
        FieldDescriptor("ModbusAddress", "Address", FieldInteger{0, 65535}),
        FieldDescriptor("ModbusBit", "Bit", FieldInteger{0, 15}),
    };
}

// The form stops at 256 concurrent requests, but read_session_settings honours larger stored
// values up to 65536.
std::vector<FieldDescriptor> ModbusSystem::settings_fields() const {
    return {
        FieldDescriptor("optimizeGaps", "Optimize gaps", FieldBool{}),
        FieldDescriptor("ignoreSlaveId", "Ignore slave id", FieldBool{}),
        FieldDescriptor("concurrentRequests", "Concurrent requests", FieldInteger{1, 256}),
        timeout_field(),
    };
}

// open_datagram_session makes the same call for its own link, so the 1000 has to be changed in
// both places.
std::optional<Duration> ModbusSystem::reply_timeout(const IoConfig& config) const {
    return reply_timeout_setting(config.settings, 1000);
}

bool ModbusSystem::keep_comm_on_timeout(const IoConfig& config) const {
    return config.comm_type == CommType::Serial || config.comm_type == CommType::WebSerial;
}

// Link and config are taken by value so that they live in the coroutine frame, whatever the caller
// does with its own objects after the call.
Task<SessionResult<IoSessionPtr>> ModbusSystem::open_session(CommPtr link, IoConfig config) const {
    ModbusLink modbus_link(std::move(link), modbus_framing(config.comm_type, config.settings));
    co_return build_session(std::move(modbus_link), config);
}

Task<SessionResult<IoSessionPtr>> ModbusSystem::open_datagram_session(DatagramPtr datagram, IoConfig config) const {
    namespace asio = boost::asio;
    // The peer comes from config.connection, whereas timeout and retries below come from
    // config.settings.
    const std::string host = setting_str_or(config.connection, "hostname", "127.0.0.1");
    const std::int64_t port = setting_int_or(config.connection, "port", kModbusTcpPort);
    if (port < 0 || port > 65535) co_return fail_message(fmt::format("'{}' out of range: {}", "port", port));

    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::resolver resolver(executor);
    // as_tuple delivers a failed lookup as an error code instead of an exception, so it can be
    // returned as a session error.
    auto [ec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail_message(fmt::format("resolve {}:{}: {}", host, port, ec.message()));
    if (results.empty()) co_return fail_message(fmt::format("no address for {}:{}", host, port));
    // The endpoint's socket speaks IPv4, so an IPv4 address is preferred when the name has one.
    auto chosen = results.begin()->endpoint();
    // Stops at the first IPv4 entry; if there is none, the first result of the lookup stays
    // chosen.
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
            chosen = entry.endpoint();
            break;
        }
    }
    IpEndpoint peer;
    peer.address = chosen.address();
    peer.port = chosen.port();

    std::optional<Duration> timeout = reply_timeout_setting(config.settings, 1000);
    const std::int64_t retries = setting_int_or(config.settings, "retries", 1);
    // Clamped before narrowing so that nothing wraps: -1 becomes 0 retries, and 5000000000 becomes
    // 4294967295.
    const auto retry_count = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(retries, 0, std::numeric_limits<std::uint32_t>::max()));
    ModbusLink link(std::move(datagram), Endpoint(peer), timeout, retry_count);
    co_return build_session(std::move(link), config);
}

SessionResult<DeviceServerPtr> ModbusSystem::create_server(const IoConfig& config, RequestLogPtr log) const {
    return modbus_create_server(config, std::move(log));
}

// Built on the first call and shared from then on; the language makes that initialisation
// thread-safe. Callers get a reference and must not delete it.
const ModbusSystem& modbus_system() {
    static const ModbusSystem system;
    return system;
}

std::vector<IoSystem::NewVariableType> ModbusSystem::new_variable_types() const {
    // The session swaps every register it reads, so the image holds each one low byte first: the
    // little-endian word reads a register as the protocol sends it (1234 by function 6 reads 1234).
    return {
        new_variable_type("Bool", "ModbusArea", "Coil"),
        new_variable_type("Bool", "ModbusArea", "DiscreteInput"),
        new_variable_type("Int16 LittleEndian"),
    };
}

}  // namespace wb::io::modbus
