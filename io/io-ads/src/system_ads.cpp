/*
 * Describes the ADS protocol to the rest of the program: its default settings, its editable
 * fields, and how a session or a simulated server is made. Variable definitions enter through
 * parse_ads_variables, which turns each one into either an addressed variable or an error row, so
 * a bad entry doesn't stop the others. The name helpers give symbol names the forms used for
 * lookup and for the wire. AdsSystem itself keeps no connection state; open_session and
 * create_server pass the link and configuration on.
 */
#include "ads_session.hpp"
#include "wirebench/io/ads/server.hpp"
#include "wirebench/io/ads/system.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <limits>

namespace wb::io::ads {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A missing or blank field is 0, not an error; as an index group, 0 is how the simulator
// recognises a variable addressed by its symbol name. Text that isn't a number, or is above
// 4294967295, gives an error naming the field.
std::expected<std::uint32_t, std::string> address_field(const VariableDef& v, std::string_view key) {
    auto text = json_get_trimmed(v.parameters, key);
    if (!text || text->empty()) return 0u;
    auto value = parse_unsigned_decimal(*text, kU32Max);
    if (!value) return std::unexpected(fmt::format("{} \"{}\" is not a number in 0..={}", key, *text, kU32Max));
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

AdsParsedVariables parse_ads_variables(const std::vector<VariableDef>& variables) {
    AdsParsedVariables out;
    for (const auto& v : variables) {
        auto group = address_field(v, "AdsIndexGroup");
        std::expected<std::uint32_t, std::string> offset = 0u;
        // The offset is parsed only when the group was good, so a variable with two bad fields
        // reports the group alone.
        if (group) offset = address_field(v, "AdsIndexOffset");
        std::string error;
        if (!group) {
            error = std::move(group.error());
        } else if (!offset) {
            error = std::move(offset.error());
        } else if (v.size_in_bits == 0) {
            error = "no size: the variable is 0 bits wide, so there is nothing to read; set its size";
        }
        if (!error.empty()) {
            ValueUpdate row;
            row.name = v.name;
            row.value = nullptr;
            row.ok = false;
            row.error = std::move(error);
            out.errors.push_back(std::move(row));
            continue;
        }
        AdsVariable a;
        a.name = v.name;
        a.type_name = v.type_name;
        a.index_group = *group;
        a.index_offset = *offset;
        a.size_in_bits = v.size_in_bits;
        out.addressed.push_back(std::move(a));
    }
    return out;
}

// Applying this twice changes nothing: "MAIN.x" becomes ".MAIN.x", and ".MAIN.x" stays as it is.
// Case is kept, so lookups that ignore it need a comparison that does.
std::string normalize_symbol_name(std::string_view name) {
    if (!name.empty() && name.front() == '.') return std::string(name);
    return "." + std::string(name);
}

// The name as sent in a handle request: ASCII bytes as they are, then a closing zero byte. "Tür"
// goes out as "T?r" and 0, five UTF-8 bytes less one for the two-byte character, plus the zero.
std::vector<std::uint8_t> ads_symbol_request(std::string_view name) {
    std::vector<std::uint8_t> out;
    out.reserve(name.size() + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    std::size_t i = 0;
    while (i < name.size()) {
        if (p[i] < 0x80) {
            out.push_back(p[i]);
            ++i;
            continue;
        }
        // One "?" per character: a multi-byte sequence is one character.
        const std::size_t len = utf8_sequence_length(p + i, name.size() - i);
        out.push_back('?');
        // Moves on by at least one byte, so a length of 0 for a malformed sequence can't stall the
        // loop.
        i += std::max<std::size_t>(len, 1);
    }
    out.push_back(0);
    return out;
}

// Only the exact text "TwinCAT 3" selects 851; an empty or unknown version falls back to 801.
std::uint16_t ads_default_target_port(std::string_view twincat_version) {
    return twincat_version == "TwinCAT 3" ? 851 : 801;
}

IoSettings AdsSystem::default_settings() const {
    IoSettings s(std::string(io_type()), kind(), std::string(settings_view_id()));
    s.set_setting("sourceAmsNetId", "");
    s.set_setting("targetAmsNetId", "");
    s.set_setting("twincatVersion", "TwinCAT 2");
    s.set_setting("amsPortTarget", 0);
    s.set_setting("amsPortSource", 32905);
    s.set_setting("ncEmulation", false);
    s.set_setting("ncAxes", "");
    return s;
}

std::vector<FieldDescriptor> AdsSystem::variable_fields() const {
    return {
        FieldDescriptor("AdsIndexGroup", "Index group", FieldInteger{0, 4294967295LL}),
        FieldDescriptor("AdsIndexOffset", "Index offset", FieldInteger{0, 4294967295LL}),
    };
}

std::vector<FieldDescriptor> AdsSystem::settings_fields() const {
    FieldDropdown versions;
    versions.options = {"TwinCAT 2", "TwinCAT 3"};
    return {
        FieldDescriptor("sourceAmsNetId", "Source AmsNetId", FieldString{}),
        FieldDescriptor("targetAmsNetId", "Target AmsNetId", FieldString{}),
        FieldDescriptor("twincatVersion", "TwinCAT version", versions),
        FieldDescriptor("amsPortTarget", "AMS port (target, 0 = from TwinCAT version)", FieldInteger{0, 65535}),
        FieldDescriptor("amsPortSource", "AMS port (source)", FieldInteger{0, 65535}),
        FieldDescriptor("secureAds", "Secure ADS (TLS, port 8016)", FieldBool{}),
        FieldDescriptor("secureRouteName", "Secure ADS: route name on the PLC", FieldString{}),
        FieldDescriptor("secureStateDir", "Secure ADS: certificate/pin directory (blank = default)", FieldString{}),
        FieldDescriptor("secureRegisterRoute", "Secure ADS: register the route on connect", FieldBool{}),
        FieldDescriptor("ncEmulation", "Emulate the NC (answer AMS 501/511)", FieldBool{}),
        FieldDescriptor("ncAxes", "NC axes (JSON)", FieldString{}),
        timeout_field(),
    };
}

std::optional<Duration> AdsSystem::reply_timeout(const IoConfig& config) const {
    // The default settings don't contain secureAds, so a missing value has to count as off.
    const bool secure = setting_bool_or(config.settings, "secureAds", false);
    return reply_timeout_setting(config.settings, secure ? 5000 : 1000);
}

// Link and configuration are taken by value: the coroutine's frame then owns them while it is
// suspended, when a caller's references might already be gone.
Task<SessionResult<IoSessionPtr>> AdsSystem::open_session(CommPtr link, IoConfig config) const {
    co_return co_await ads_connect(std::move(link), config);
}

SessionResult<DeviceServerPtr> AdsSystem::create_server(const IoConfig& config, RequestLogPtr log) const {
    return ads_create_server(config, std::move(log));
}

// Built on the first call, which C++ makes safe across threads, and kept until the program ends,
// so callers may hold the reference.
const AdsSystem& ads_system() {
    static const AdsSystem system;
    return system;
}

std::vector<IoSystem::NewVariableType> AdsSystem::new_variable_types() const { return {new_variable_type("Int16 LittleEndian")}; }

}  // namespace wb::io::ads
