#pragma once
// The S7 Plus link: ISO-on-TCP connection set-up, the switch to TLS 1.3, the S7p frame and the
// request/reply exchange over TLS.

#include "wirebench/core/comm.hpp"
#include "wirebench/io/siemens_plus/s7p.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace wb::io::siemens_plus {

using Bytes = std::vector<std::uint8_t>;

// The 36-byte COTP connection request to the TSAP "SIMATIC-ROOT-HMI".
Bytes plus_connection_request();
// The 33-byte TLS start request inside one COTP data TPDU.
Bytes plus_tls_start_packet();
// The 58-byte CreateObject request body (sequence number 2).
Bytes plus_create_object_body();

// 72, version, u16 body length, body, 72, version, 00 00.
Bytes s7plus_frame(std::uint8_t version, std::span<const std::uint8_t> body);
// The first whole frame at the start of `received`: its version byte followed by the body; none
// while more bytes are needed. The trailer is not checked.
PlusResult<std::optional<Bytes>> plus_extract_frame(std::span<const std::uint8_t> received);

// One TPKT frame whose length is at least 7 and its COTP PDU type (the byte after the length
// indicator); a refusal text for anything else.
PlusResult<std::uint8_t> plus_tpkt_pdu_type(std::span<const std::uint8_t> frame);

// The TLS version a server chose, read from the first bytes it sent: the version its ServerHello
// names in supported_versions (0x0304 for TLS 1.3), else the ServerHello's own version field;
// 0 when the first record is no handshake record (an alert: the engine reports it); none while
// the ServerHello is incomplete. A ServerHello that does not fit its record is refused (text).
std::expected<std::optional<std::uint16_t>, std::string> plus_server_hello_version(std::span<const std::uint8_t> received);

// An open S7 Plus link: TLS established over the Comm.
class PlusTransport {
public:
    virtual ~PlusTransport() = default;
    // Sends one request and returns the reply's version byte followed by its body. Each
    // exchange starts afresh: bytes after the reply frame are dropped.
    virtual Task<PlusResult<Bytes>> exchange(std::uint8_t version, std::span<const std::uint8_t> body) = 0;
    // The link under the TLS session.
    virtual bool is_connected() const = 0;
};
using PlusTransportPtr = std::unique_ptr<PlusTransport>;

// Connection request and confirm, TLS start and its reply (each read as whole TPKT frames),
// then the TLS 1.3 handshake with server name "plc.local" and the server certificate pinned
// under "<hostname>:<port>" of `connection` in the "tls" trust store (first use trusted).
// A server that chooses an older TLS version fails: "the PLC chose TLS version 0x{:04x}; only TLS
// 1.3 is accepted". A confirm of another kind fails: "the PLC did not confirm the connection (COTP TPDU 0x{:02X})".
Task<PlusResult<PlusTransportPtr>> plus_open_link(CommPtr comm, const nlohmann::json& connection);

}  // namespace wb::io::siemens_plus
