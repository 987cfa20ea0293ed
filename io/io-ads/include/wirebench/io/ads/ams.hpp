#pragma once
// The AMS/ADS message layer: net ids, the addressing of one connection, frames with and without
// the 6-byte AMS/TCP prefix, the three commands the client sends and one request/response
// exchange over a Comm. Shared by the ADS session, its simulator and the symbol loader.
//
// Every multi-byte number on the wire is little-endian.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/error.hpp"
#include "wirebench/core/frame.hpp"
#include "wirebench/core/task.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::ads {

inline constexpr std::size_t kAmsTcpPrefixSize = 6;
inline constexpr std::size_t kAmsHeaderSize = 32;
// The largest AMS packet either side takes from a peer.
inline constexpr std::uint32_t kAmsMaxPacket = 4u * 1024 * 1024;
// The longest frame of any AMS stream: the largest packet behind the longer of the two heads.
inline constexpr std::size_t kAmsMaxFrame = kAmsHeaderSize + kAmsMaxPacket;

inline constexpr std::uint16_t kAdsReadDeviceInfo = 1;
inline constexpr std::uint16_t kAdsRead = 2;
inline constexpr std::uint16_t kAdsWrite = 3;
inline constexpr std::uint16_t kAdsReadState = 4;
inline constexpr std::uint16_t kAdsWriteControl = 5;
inline constexpr std::uint16_t kAdsDeviceNotification = 8;
inline constexpr std::uint16_t kAdsReadWrite = 9;

inline constexpr std::uint16_t kAmsStateRequest = 0x0004;
inline constexpr std::uint16_t kAmsStateResponse = 0x0005;

// Index groups of the symbol services.
inline constexpr std::uint32_t kAdsGetSymbolHandle = 0xF003;
inline constexpr std::uint32_t kAdsValueByHandle = 0xF005;
inline constexpr std::uint32_t kAdsReleaseHandle = 0xF006;

// Six bytes; text form "5.12.34.56.1.1".
struct AmsNetId {
    std::array<std::uint8_t, 6> bytes{};
    friend bool operator==(const AmsNetId&, const AmsNetId&) = default;
};

std::string to_string(const AmsNetId& id);
// Six "."-separated decimal parts, blanks around each allowed, optionally signed, 0..255 each
// ("+7" is 7, "-0" is 0); anything else gives none.
std::optional<AmsNetId> parse_ams_net_id(std::string_view text);

// Answers requests that the controller sends to us over the same link (the NC emulation).
class AmsRequestHandler {
public:
    virtual ~AmsRequestHandler() = default;
    // `packet` is the whole AMS packet (header and data). A body to answer with, or none to drop it.
    virtual std::optional<std::vector<std::uint8_t>> handle(std::span<const std::uint8_t> packet) = 0;
};

// The addressing of one connection; its invoke id grows with every request.
struct AmsPeer {
    AmsNetId source;
    AmsNetId target;
    std::uint16_t target_port = 0;
    std::uint16_t source_port = 0;
    std::shared_ptr<AmsRequestHandler> handler;
    std::uint32_t invoke_id = 0;  // of the last request sent
    bool raw_ams = false;         // frames without the AMS/TCP prefix
    // How long one exchange may wait for its response after the request went out, whatever
    // else arrives meanwhile; none: only the link's own reply timeout bounds each read.
    std::optional<Duration> reply_timeout;
    // Bytes of the link read past the last packet; the peer goes with its link.
    FrameBuffer received;
};

// The error of this layer and of the ADS session.
struct AdsError {
    enum class Kind : std::uint8_t {
        Comm,     // "comm error: {}"
        Message,  // "ADS error: {}"
        Code,     // "ADS error: {} (ADS error 0x...)" / "ADS error: ADS error 0x..."
        Failure,  // "{}"
    };
    Kind kind = Kind::Failure;
    CommError comm;
    std::string text;
    std::uint32_t code = 0;

    static AdsError from_comm(CommError e) { return {Kind::Comm, std::move(e), {}, 0}; }
    static AdsError message(std::string t) { return {Kind::Message, {}, std::move(t), 0}; }
    static AdsError with_code(std::uint32_t c) { return {Kind::Code, {}, {}, c}; }
    static AdsError failure(std::string t) { return {Kind::Failure, {}, std::move(t), 0}; }
    friend bool operator==(const AdsError&, const AdsError&) = default;
};

std::string to_string(const AdsError& e);
// The text of a known ADS result code; none for others.
std::optional<std::string_view> ads_code_text(std::uint32_t code);
// "0x" and at least three upper-case hex digits: 0x745, 0x00C, 0x1234.
std::string ads_code_hex(std::uint32_t code);

template <class T>
using AdsResult = std::expected<T, AdsError>;

// The request frame of the peer's current invoke id (the caller advances it first).
std::vector<std::uint8_t> ads_build_request(const AmsPeer& peer, std::uint16_t command, std::span<const std::uint8_t> data);
// The response frame to a request packet (header and data, no prefix): addresses swapped,
// command and invoke id copied, state flags 0x0005, error 0, then the body; with the prefix
// unless `raw_ams`.
std::vector<std::uint8_t> ads_sim_build_response(std::span<const std::uint8_t> request, std::span<const std::uint8_t> body,
                                                 bool raw_ams);
// The packet length a 6-byte prefix announces.
std::uint32_t ams_prefix_length(std::span<const std::uint8_t> prefix);

// The AMS streams and who reads them: the simulator takes requests behind the AMS/TCP prefix, a
// client takes replies behind it or, on a raw-AMS link, without it.
enum class AmsStream : std::uint8_t {
    TcpRequests,  // prefix, then a packet of at least the 32-byte header
    TcpReplies,   // prefix announcing any length but 0
    RawReplies,   // the 32-byte header, then the data length it announces
};
// The cutter of AMS streams: one frame, prefix or header included. A length above kAmsMaxPacket,
// or one the stream never carries (0 for replies, less than a header for requests), breaks the
// stream: nothing behind it can be found.
FrameCut ams_cut(AmsStream stream, std::span<const std::uint8_t> bytes);
// State-flag bit 0 clear and not a Device Notification (packets of at least 20 bytes).
bool is_ams_request(std::span<const std::uint8_t> packet);
std::uint16_t ams_command(std::span<const std::uint8_t> packet);
std::uint32_t ams_invoke_id(std::span<const std::uint8_t> packet);
// The bytes after the 32-byte header (packets of at least 32 bytes).
std::span<const std::uint8_t> ams_packet_data(std::span<const std::uint8_t> packet);
// Whether a packet (at least 36 bytes) is the response to the peer's request `invoke_id`.
bool ams_is_response_to(const AmsPeer& peer, std::uint32_t invoke_id, std::span<const std::uint8_t> packet);
// The response data of the matching response packet of `command`, or its error.
AdsResult<std::vector<std::uint8_t>> ads_response_data(std::uint16_t command, std::span<const std::uint8_t> packet);

// Every byte as the character of the same code point.
std::string latin1_text(std::span<const std::uint8_t> bytes);
// A fixed-width, zero-ended text field; a start beyond the buffer gives "".
std::string read_c_string_field(std::span<const std::uint8_t> buffer, std::size_t start, std::size_t width);

// One exchange: the next invoke id, the request written in one piece, frames read until the
// response arrives (requests of the controller meanwhile go to the peer's handler, anything else
// is dropped). Errors as AdsError: the link's errors as Comm, a lost stream or a response that
// never comes as "no matching ADS reply", error codes as Message or Code.
Task<AdsResult<std::vector<std::uint8_t>>> ads_comm_request(AmsPeer& peer, Comm& link, std::uint16_t command,
                                                            std::span<const std::uint8_t> data);
Task<AdsResult<std::vector<std::uint8_t>>> ads_read(AmsPeer& peer, Comm& link, std::uint32_t index_group,
                                                    std::uint32_t index_offset, std::uint32_t length);
Task<AdsResult<void>> ads_write(AmsPeer& peer, Comm& link, std::uint32_t index_group, std::uint32_t index_offset,
                                std::span<const std::uint8_t> bytes);
Task<AdsResult<std::vector<std::uint8_t>>> ads_read_write(AmsPeer& peer, Comm& link, std::uint32_t index_group,
                                                          std::uint32_t index_offset, std::uint32_t read_length,
                                                          std::span<const std::uint8_t> write_bytes);

}  // namespace wb::io::ads
