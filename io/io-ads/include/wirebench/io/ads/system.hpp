#pragma once
// The ADS driver's descriptor ("ADS") and the reading of a variable's ADS address.
//
// Protocol settings: sourceAmsNetId and targetAmsNetId (texts that must parse as net ids),
// twincatVersion ("TwinCAT 3" exactly selects target port 851, else 801), amsPortTarget (0 = from
// the version), amsPortSource (32905), secureAds (the link becomes a Secure ADS tunnel carrying raw
// AMS; wirebench/io/ads/secure.hpp), ncEmulation with ncAxes (the NC emulation: the axes' image
// variables, answers to AMS ports 501 and 511, the "nc-axes" value source), timeoutMs (1000 ms,
// 5000 ms with secureAds; 0 or below: none).
//
// Variable fields (`parameters`, trimmed, blank = 0): AdsIndexGroup, AdsIndexOffset (decimal,
// optional "+", 0..4294967295). Index group 0 addresses the variable by its symbol name; the
// session resolves it to a handle (index group 0xF005) at connect time and releases the handles
// when it is closed.

#include "wirebench/core/io.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace wb::io::ads {

// One variable's parsed address.
struct AdsVariable {
    std::string name;
    std::string type_name;
    std::uint32_t index_group = 0;
    std::uint32_t index_offset = 0;
    std::uint32_t size_in_bits = 0;  // never 0
};

struct AdsParsedVariables {
    std::vector<AdsVariable> addressed;  // in variable order
    std::vector<ValueUpdate> errors;     // one not-ok row per variable that could not be addressed
};

AdsParsedVariables parse_ads_variables(const std::vector<VariableDef>& variables);
// "." in front unless the name already begins with one.
std::string normalize_symbol_name(std::string_view name);
// The bytes of a symbol-handle request: one byte per character, "?" for those above U+007F, and
// a closing zero byte.
std::vector<std::uint8_t> ads_symbol_request(std::string_view name);
// 851 for exactly "TwinCAT 3", else 801.
std::uint16_t ads_default_target_port(std::string_view twincat_version);

// The registered ADS-over-TCP port (AMS/TCP, 48898), and the port of Secure ADS (ADS over TLS,
// 8016) that the "secureAds" setting switches to.
inline constexpr std::uint16_t kAdsTcpPort = 48898;
inline constexpr std::uint16_t kSecureAdsPort = 8016;

class AdsSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Plc; }
    std::string_view io_type() const override { return "ADS"; }
    std::string_view settings_view_id() const override { return "io.ads.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    std::vector<CommType> supported_comm_types() const override { return {CommType::TcpClient}; }
    IoSettings default_settings() const override;
    bool supports_memory() const override { return true; }
    bool supports_memory_write() const override { return true; }
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: "Int16 LittleEndian": a word in the PLC's own byte order.
    std::vector<NewVariableType> new_variable_types() const override;
    std::vector<FieldDescriptor> settings_fields() const override;
    // kAdsTcpPort, and kSecureAdsPort with "secureAds".
    std::optional<DefaultPorts> default_ports(CommType) const override {
        return DefaultPorts{kAdsTcpPort, kSecureAdsPort, "secureAds"};
    }
    // timeoutMs; 5000 ms by default with secureAds, else 1000 ms; none for 0 or below.
    std::optional<Duration> reply_timeout(const IoConfig& config) const override;
    // Connects as the settings say and resolves symbol variables to handles; fails with the
    // first text that stops the connect.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
    // The ADS simulator (server.hpp).
    SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const override;
};

const AdsSystem& ads_system();

}  // namespace wb::io::ads
