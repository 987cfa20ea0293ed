#pragma once
// One OPC UA secure channel over a connected Comm: the Hello handshake, the OpenSecureChannel
// exchange, service requests split into chunks and responses joined from chunks, aborts, ERR
// messages, renewal of the security token and CloseSecureChannel.
//
// A channel carries one request at a time and is owned by one task; it has no lock and no timer
// (the reply deadline is the Comm's). Every received chunk is checked against the channel
// (SecureChannelId, TokenId, RequestId, SequenceNumber); a chunk that fails the check closes
// the Comm. After any error the channel is left as it is for its owner to drop.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/io/opcua/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wb::io::opcua {

inline constexpr std::uint32_t kHelloBufferSize = 65535;
inline constexpr std::uint32_t kMaxResponseSize = 16777216;  // announced in HEL, enforced on joined responses
inline constexpr std::uint32_t kMaxResponseChunks = 5000;    // announced in HEL, enforced likewise
inline constexpr std::uint32_t kRequestedLifetimeMs = 3600000;
// Earlier tokens a channel still accepts after renewals (see SecureChannel::previous_token_ids).
inline constexpr std::size_t kKeptTokens = 3;
// The most a channel keeps of its send and receive buffers between round trips: a larger chunk
// (a server that announced larger buffers than it needs) gets a buffer of its own.
inline constexpr std::size_t kKeptBufferSize = 262144;
inline constexpr std::string_view kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

enum class OpenRequestType : std::uint32_t { Issue = 0, Renew = 1 };

class SecureChannel;

// The symmetric header fields of one received chunk.
struct ChunkHeader {
    std::uint32_t channel_id = 0;
    std::uint32_t token_id = 0;
    std::uint32_t sequence_number = 0;
    std::uint32_t request_id = 0;
};

// Those fields and the chunk's service bytes, after any protection has been checked and removed.
struct OpenedChunk : ChunkHeader {
    Bytes service;
};

// The same, opened where the chunk lies: `service` points into the chunk's own bytes.
struct OpenedChunkView : ChunkHeader {
    std::span<const std::uint8_t> service;
};

// One received message: its three type letters, chunk type and body (after the 8-byte header).
struct RawMessage {
    std::string type;
    char chunk_type = 'F';
    Bytes body;
};

// The protection of a secured channel, attached by the secured OpenSecureChannel exchange.
// Without it the channel is unsecured (policy None) and chunks travel in the plain form.
class ChannelSecurity {
public:
    virtual ~ChannelSecurity() = default;
    // Largest service part that fits one protected chunk of at most `chunk_limit` bytes.
    virtual std::size_t max_chunk_payload(std::uint32_t chunk_limit) const = 0;
    // One whole chunk (message header included) of type "MSG" with chunk type 'C' or 'F', or
    // the "CLO" of a secured channel, which is protected the same way.
    virtual UaResult<Bytes> protect_chunk(const SecureChannel& channel, std::string_view message_type, char chunk_type,
                                          std::uint32_t sequence_number,
                                          std::uint32_t request_id, std::span<const std::uint8_t> service) = 0;
    // The same written into `out` (cleared first, its capacity kept), so that a channel sends
    // every chunk from one buffer. The default goes through protect_chunk.
    virtual UaResult<void> protect_chunk_into(Bytes& out, const SecureChannel& channel, std::string_view message_type,
                                              char chunk_type, std::uint32_t sequence_number, std::uint32_t request_id,
                                              std::span<const std::uint8_t> service);
    // Checks and opens one received MSG chunk (its whole bytes, header included) in the chunk's
    // own bytes, which it may overwrite (a secured channel decrypts them in place). The service
    // bytes are a part of `chunk`.
    virtual UaResult<OpenedChunkView> unprotect_chunk_in_place(const SecureChannel& channel,
                                                               std::span<std::uint8_t> chunk) = 0;
    // The secured OpenSecureChannel exchange for a renewal of the token.
    virtual Task<UaResult<void>> renew(SecureChannel& channel) = 0;
    // Its two halves, for a renewal while a request waits for its answer: the OPN request sent
    // (the channel's pending_renewal set to its request id), and its answer taken when the
    // channel's reader meets it.
    virtual Task<UaResult<void>> post_renewal(SecureChannel& channel) = 0;
    virtual UaResult<void> finish_renewal(SecureChannel& channel, const RawMessage& reply) = 0;
    // What CreateSession sends of a secured channel: the client nonce and our certificate.
    virtual std::optional<Bytes> client_nonce() const { return std::nullopt; }
    virtual std::optional<Bytes> client_certificate() const { return std::nullopt; }

};

class SecureChannel {
public:
    using Clock = std::chrono::steady_clock;

    SecureChannel() = default;
    SecureChannel(std::string endpoint_url, CommPtr comm) : endpoint_url(std::move(endpoint_url)), comm(std::move(comm)) {}

    std::shared_ptr<ChannelSecurity> security;  // empty: unsecured
    std::string endpoint_url;
    CommPtr comm;
    std::uint32_t send_limit = kHelloBufferSize;
    std::uint32_t receive_limit = kHelloBufferSize;
    std::uint32_t server_max_message = 0;  // from the ACK; 0: no limit
    std::uint32_t server_max_chunks = 0;   // from the ACK; 0: no limit
    std::uint32_t channel_id = 0;
    std::uint32_t token_id = 0;
    // Tokens before the current one, oldest first, accepted after a renewal until a chunk of the
    // current one arrives: a server may answer a held request with the token it went out under,
    // renewals ago. At most kKeptTokens.
    std::vector<std::uint32_t> previous_token_ids;
    std::uint32_t sequence_counter = 0;
    std::uint32_t request_id_counter = 0;
    std::optional<std::uint32_t> server_sequence;  // the last SequenceNumber the server sent
    std::uint32_t revised_lifetime_ms = 0;
    Clock::time_point token_issued_at{};
    // The request id of a renewal's OPN sent while a request waited, until its answer is read.
    std::optional<std::uint32_t> pending_renewal;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };  // replaceable in tests
    // The chunk being sent and the one just received (opened in place), reused from one round
    // trip to the next so that a steady exchange neither allocates nor touches fresh pages.
    // Up to kKeptBufferSize of each is kept.
    Bytes send_buffer;
    Bytes receive_buffer;

    bool is_secured() const { return security != nullptr; }
    // A renewal replaces the current token: it joins the accepted earlier ones.
    void keep_previous_token();
    // The client nonce and certificate of a secured channel; absent (a null ByteString) otherwise.
    std::optional<Bytes> client_nonce() const { return security ? security->client_nonce() : std::nullopt; }
    std::optional<Bytes> client_certificate() const { return security ? security->client_certificate() : std::nullopt; }
    // True once 75 % of the token's RevisedLifetime has passed (and no renewal is under way).
    bool renewal_due() const;
    // When that is, by the channel's clock; none without a lifetime or with a renewal under way.
    std::optional<Clock::time_point> renewal_time() const;

    // The checks every received chunk passes: the channel's id, the current token (or one
    // before it after a renewal), the pending request id and the next sequence number. A
    // failure closes the Comm. Used by the secured exchange too, after decrypting.
    UaResult<void> accept_chunk(const ChunkHeader& chunk, std::uint32_t pending_request_id, bool check_channel_id);
};

// HEL and ACK: a new unsecured channel with the limits of the ACK.
Task<UaResult<SecureChannel>> opcua_send_hello(std::string endpoint_url, CommPtr comm);
// The unsecured OpenSecureChannel exchange (Issue or Renew); sets channel id and token id.
Task<UaResult<void>> opcua_open_channel(SecureChannel& channel, OpenRequestType type = OpenRequestType::Issue);
// Sends one service request (its encoding id and encoded body), split into as many chunks as the
// server's buffer needs, and returns the joined response body (starting with its type NodeId).
// A renewal of the token goes first once it is due.
Task<UaResult<Bytes>> opcua_send_request(SecureChannel& channel, std::uint32_t request_type_id,
                                         std::span<const std::uint8_t> request);
// The sending half of it: the request's id, whose response opcua_receive_response then joins.
Task<UaResult<std::uint32_t>> opcua_post_request(SecureChannel& channel, std::uint32_t request_type_id,
                                                 std::span<const std::uint8_t> request);
// Sends CloseSecureChannel and closes the Comm; never fails.
Task<void> opcua_close_channel(SecureChannel& channel);

Task<UaResult<void>> opcua_write_message(SecureChannel& channel, std::string_view type, char chunk_type,
                                         std::span<const std::uint8_t> body);
Task<UaResult<RawMessage>> opcua_read_message(SecureChannel& channel);
// The same, but waiting for the message's first bytes only until `wake_at` (steady clock):
// nullopt then, with nothing lost. Once bytes arrived the whole message is read.
Task<UaResult<std::optional<RawMessage>>> opcua_read_message_until(SecureChannel& channel,
                                                                   std::optional<SecureChannel::Clock::time_point> wake_at);
// A renewal of the token started while a request waits: its OPN sent, and its answer applied.
Task<UaResult<void>> opcua_post_renewal(SecureChannel& channel);
UaResult<void> opcua_finish_renewal(SecureChannel& channel, const RawMessage& reply);
// Joins the chunks of the response to `request_id`. A renewal's answer met on the way is
// applied. `held`: the server may hold the answer (a Publish) longer than the token lives; the
// token is then renewed while it waits, once 75 % of its lifetime passed.
Task<UaResult<Bytes>> opcua_receive_response(SecureChannel& channel, std::uint32_t request_id, bool held = false);

// Pure building blocks shared with the secured exchange.
Bytes opcua_hello_body(std::string_view endpoint_url);
// The OpenSecureChannel request (encoding id included) for the given request id.
Bytes opcua_open_request(std::uint32_t request_id, OpenRequestType type, std::uint32_t security_mode,
                         const std::optional<Bytes>& client_nonce);
struct OpenResponse {
    std::uint32_t channel_id = 0;
    std::uint32_t token_id = 0;
    std::uint32_t revised_lifetime_ms = 0;
    std::optional<Bytes> server_nonce;
};
UaResult<OpenResponse> opcua_parse_open_response(std::span<const std::uint8_t> service);
// The ERR message's error: Protocol "server ERR 0x{:08X} ({}): {}".
OpcUaError opcua_err_error(std::span<const std::uint8_t> body);

}  // namespace wb::io::opcua
