#pragma once
// The net.tcp message framing as plain functions over byte buffers, shared by the client
// connection and the fake service: 7-bit integers, the preamble, sized envelopes, faults, End.

#include "wirebench/wcf/error.hpp"
#include "wirebench/wcf/nbfx.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wb::wcf {

// A received record longer than this fails before anything is allocated for it.
inline constexpr std::uint32_t kMaxRecordBytes = 64u << 20;
// A fault text longer than this likewise.
inline constexpr std::uint32_t kMaxFaultBytes = 64u << 10;
inline constexpr std::uint16_t kDefaultNetTcpPort = 808;

inline constexpr std::uint8_t kRecordVersion = 0x00;
inline constexpr std::uint8_t kRecordMode = 0x01;
inline constexpr std::uint8_t kRecordVia = 0x02;
inline constexpr std::uint8_t kRecordKnownEncoding = 0x03;
inline constexpr std::uint8_t kRecordSizedEnvelope = 0x06;
inline constexpr std::uint8_t kRecordEnd = 0x07;
inline constexpr std::uint8_t kRecordFault = 0x08;
inline constexpr std::uint8_t kRecordPreambleAck = 0x0B;
inline constexpr std::uint8_t kRecordPreambleEnd = 0x0C;
inline constexpr std::uint8_t kModeDuplex = 0x02;
inline constexpr std::uint8_t kEncodingBinarySession = 0x08;

// "net.tcp://host/path", with ":port" only when the port is not 808.
std::string via_uri(std::string_view host, std::uint16_t port, std::string_view path);

void write_7bit_int(Bytes& out, std::uint32_t value);

// A 7-bit integer at the front of `bytes`: its value and length, nullopt when more bytes are
// needed, or FramingError "Invalid 7-bit encoded int".
struct Int7 {
    std::uint32_t value = 0;
    std::size_t length = 0;
};
std::expected<std::optional<Int7>, WcfError> read_7bit_int(std::span<const std::uint8_t> bytes);

// Version 1.0, duplex, via, binary session encoding, preamble end: what the client sends first.
Bytes preamble_bytes(std::string_view via);
// 06, the payload length, then the payload: an empty session header (00) and the message.
Bytes sized_envelope(std::span<const std::uint8_t> message);
// 06, length, payload as given (the fake service sends headers with strings).
Bytes sized_envelope_payload(std::span<const std::uint8_t> payload);
// 08, the length, the text.
Bytes fault_record(std::string_view text);

// The server's answer to the preamble at the front of `bytes`: the bytes it took once it is a
// Preamble Ack, nullopt when more bytes are needed, or the FramingError it amounts to.
std::expected<std::optional<std::size_t>, WcfError> check_preamble_reply(std::span<const std::uint8_t> bytes);

// One sized envelope at the front of `bytes`: the payload (session header included) and the
// bytes the record took, nullopt when more are needed, or a FramingError.
struct EnvelopeFrame {
    std::span<const std::uint8_t> payload;
    std::size_t consumed = 0;
};
std::expected<std::optional<EnvelopeFrame>, WcfError> extract_sized_envelope(std::span<const std::uint8_t> bytes);
// True when `bytes` hold the type byte and the whole length of a record: an end of stream after
// that falls inside the payload.
bool envelope_header_complete(std::span<const std::uint8_t> bytes);

// The client's preamble as the service sees it.
struct ClientPreamble {
    std::uint8_t major = 0, minor = 0, mode = 0, encoding = 0;
    std::string via;
    std::size_t consumed = 0;
};
std::expected<std::optional<ClientPreamble>, WcfError> extract_client_preamble(std::span<const std::uint8_t> bytes);

}  // namespace wb::wcf
