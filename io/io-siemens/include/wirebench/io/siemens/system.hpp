#pragma once
// The S7 driver's descriptor ("Siemens S7") and the reading of a variable's S7 address.
//
// Protocol settings: cpuType (S71500; chooses the called TSAP and the simulator's Userdata
// format), rack and slot (0), sourceTsap and destTsap ("0100", H1 only), timeoutMs (1000 over
// ISO-on-TCP, 2000 over H1), retries (2, H1 only). Over ISO-on-TCP the session negotiates its PDU
// size with Setup Communication and cuts every read span and write to what fits in it.
//
// Variable fields (`parameters`): SiemensDataType (required; one of the nine area names in any
// ASCII case), SiemensDb (0..65535, blank = 0), SiemensAddress (required; the byte address, or
// the element number for Timer and Counter, whose elements are 2 bytes each), SiemensBit (0..7).

#include "wirebench/core/io.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace wb::io::siemens {

struct S7Address {
    std::string name;
    std::string type_name;
    std::uint32_t size_in_bits = 0;  // never 0
    std::uint16_t db = 0;
    std::uint16_t address = 0;
    std::uint8_t area = 0x84;
    std::uint8_t bit = 0;
};

struct S7ParsedAddresses {
    std::vector<S7Address> addresses;  // in variable order
    std::vector<ValueUpdate> errors;   // one not-ok row per variable that did not parse
};

S7ParsedAddresses s7_variable_address(const std::vector<VariableDef>& variables);

// The registered ISO-TSAP port (RFC 1006, "iso-tsap", 102) that S7 talks over TCP: new client
// connections start on it, the S7 simulator listens on it.
inline constexpr std::uint16_t kIsoTsapPort = 102;

class SiemensSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Plc; }
    std::string_view io_type() const override { return "Siemens S7"; }
    std::string_view settings_view_id() const override { return "io.siemens.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    // TcpClient, TcpServer, RawEther.
    std::vector<CommType> supported_comm_types() const override;
    IoSettings default_settings() const override;
    bool supports_memory() const override { return true; }
    bool supports_memory_write() const override { return true; }
    // SiemensDataType, SiemensDb, SiemensAddress, SiemensBit.
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: "Int16 BigEndian": a word in the PLC's byte order.
    std::vector<NewVariableType> new_variable_types() const override;
    // cpuType, rack, slot, sourceTsap, destTsap, timeoutMs.
    std::vector<FieldDescriptor> settings_fields() const override;
    // kIsoTsapPort on TcpClient and TcpServer; none on raw Ethernet.
    std::optional<DefaultPorts> default_ports(CommType type) const override;
    std::optional<Duration> reply_timeout(const IoConfig& config) const override;
    // ISO-on-TCP: COTP connection, Setup Communication; fails with the S7 error's text.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
    // H1: TP4 connection over the raw-Ethernet datagram, Setup Communication.
    Task<SessionResult<IoSessionPtr>> open_datagram_session(DatagramPtr datagram, IoConfig config) const override;
    // The S7 simulator (server.hpp).
    SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const override;
};

const SiemensSystem& siemens_system();

}  // namespace wb::io::siemens
