/*
 * Carries OPC UA binary messages over a byte stream: the hello exchange, opening and renewing the
 * channel, and requests and responses split into chunks. A connection starts with
 * opcua_send_hello, which builds the SecureChannel and its limits, goes on with opcua_open_channel
 * and then requests, and ends with opcua_close_channel. That one SecureChannel is the shared
 * state: its counters number what goes out, while its last server sequence and token ids check
 * what comes in. Where channel.security is set, message chunks and renewals go through it;
 * otherwise they are built and opened here in plain form. Failures are returned as UaResult
 * errors, and some of them also close the connection.
 */
#include "wirebench/io/opcua/transport.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace wb::io::opcua {

namespace {

// Lower bound applied to both buffer limits taken from the server's ACK. It also keeps the
// subtraction of the 24 header bytes from the send limit from wrapping below zero.
constexpr std::uint32_t kMinBufferSize = 8192;
constexpr std::uint32_t kTimeoutHint = 10000;
// The last sequence number before the server's counter wraps to a value below 1024.
constexpr std::uint32_t kSequenceWrapFrom = 4294966271u;
constexpr std::size_t kSymmetricHeaderSize = 16;  // channel id, token id, sequence number, request id

// The header must hold at least three bytes. They come from the peer and end up in error texts, so
// they are made valid UTF-8 first; plain ASCII types such as MSG still compare equal.
std::string type_letters(std::span<const std::uint8_t> header) {
    return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(header.data()), 3));
}

// Below the wrap zone only last + 1 will do: after 41 comes 42. Within it a restart is accepted
// too, so 4294966271 may be followed by 4294966272 or by anything from 0 to 1023.
bool sequence_follows(std::uint32_t last, std::uint32_t next) {
    if (last < kSequenceWrapFrom) return next == last + 1;
    return next == last + 1 || next < 1024;
}

OpcUaError chunk_mismatch(std::string_view field, std::uint32_t got, std::uint32_t wanted) {
    return OpcUaError::protocol(fmt::format("chunk carries {} {} (expected {})", field, got, wanted));
}

// The plain symmetric chunk of an unsecured channel, or of a CLO on any channel.
Bytes plain_chunk(std::string_view type, char chunk_type, std::uint32_t channel_id, std::uint32_t token_id,
                  std::uint32_t sequence_number, std::uint32_t request_id, std::span<const std::uint8_t> service) {
    // The size field counts the whole chunk: 100 service bytes give 8 + 16 + 100 = 124. The type
    // must be three letters, since with the chunk type and the size they make up the 8-byte
    // header.
    ByteWriter w(8 + kSymmetricHeaderSize + service.size());
    w.text(type).u8(static_cast<std::uint8_t>(chunk_type));
    w.u32le(static_cast<std::uint32_t>(8 + kSymmetricHeaderSize + service.size()));
    w.u32le(channel_id).u32le(token_id).u32le(sequence_number).u32le(request_id);
    w.bytes(service);
    return w.take();
}

// The service bytes stay where they are, in `body`.
UaResult<OpenedChunkView> open_plain_chunk(std::span<const std::uint8_t> body) {
    // The body starts after the 8-byte message header. Fewer than 16 bytes fail in one of the four
    // reads; exactly 16 give an empty service. The result is a view, so the bytes behind the body
    // must outlive it.
    UaReader r(body);
    OpenedChunkView c;
    auto channel = r.read_u32();
    if (!channel) return std::unexpected(channel.error());
    auto token = r.read_u32();
    if (!token) return std::unexpected(token.error());
    auto seq = r.read_u32();
    if (!seq) return std::unexpected(seq.error());
    auto rid = r.read_u32();
    if (!rid) return std::unexpected(rid.error());
    c.channel_id = *channel;
    c.token_id = *token;
    c.sequence_number = *seq;
    c.request_id = *rid;
    c.service = r.rest();
    return c;
}

// A buffer grown past what a channel keeps is given back once used.
void trim_kept(Bytes& buffer) {
    // Swapping with an empty temporary releases the storage, whereas clear() would keep the
    // capacity.
    if (buffer.capacity() > kKeptBufferSize) Bytes().swap(buffer);
}

// Puts the request's type id, a numeric node id in namespace 0, in front of the encoded request.
// The result is what gets split into chunks, so the id appears once, in the first of them.
Bytes service_body(std::uint32_t type_id, std::span<const std::uint8_t> request) {
    ByteWriter w(request.size() + 4);
    write_node_id(w, NodeId{0, type_id});
    w.bytes(request);
    return w.take();
}

}  // namespace

// ------------------------------------------------------------------------------------------

UaResult<void> ChannelSecurity::protect_chunk_into(Bytes& out, const SecureChannel& channel, std::string_view message_type,
                                                   char chunk_type, std::uint32_t sequence_number,
                                                   std::uint32_t request_id, std::span<const std::uint8_t> service) {
    // Built on protect_chunk, which returns a buffer of its own. The target is assigned only on
    // success, so a failure leaves its old content in place.
    auto chunk = protect_chunk(channel, message_type, chunk_type, sequence_number, request_id, service);
    if (!chunk) return ua_fail(chunk.error());
    out = std::move(*chunk);
    return {};
}

// True once three quarters of the token's lifetime have passed: with 10000 ms, from 7500 ms on. A
// lifetime of 0 turns renewal off, and a renewal already posted keeps a second one from starting.
// The 64-bit arithmetic matters because three times a large 32-bit lifetime would overflow.
bool SecureChannel::renewal_due() const {
    if (revised_lifetime_ms == 0 || pending_renewal) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - token_issued_at);
    return elapsed.count() * 4 >= static_cast<std::int64_t>(revised_lifetime_ms) * 3;
}

// The moment at which renewal_due() turns true, or nullopt when no renewal is to be waited for.
// With a lifetime of 1001 ms the result is (3003 + 3) / 4 = 751 ms; at 750 ms the check would
// still fail, as 3000 is less than 3003, and a waiter would wake too early.
std::optional<SecureChannel::Clock::time_point> SecureChannel::renewal_time() const {
    if (revised_lifetime_ms == 0 || pending_renewal) return std::nullopt;
    // Rounded up to the millisecond so that renewal_due() holds once it has come.
    const auto three_quarters = std::chrono::milliseconds((static_cast<std::int64_t>(revised_lifetime_ms) * 3 + 3) / 4);
    return token_issued_at + three_quarters;
}

// Must run before token_id is overwritten, since it saves the current value. The oldest entry is
// dropped once more than kKeptTokens are held.
void SecureChannel::keep_previous_token() {
    previous_token_ids.push_back(token_id);
    if (previous_token_ids.size() > kKeptTokens) previous_token_ids.erase(previous_token_ids.begin());
}

// Checks a received chunk against the channel and the one request being waited for. After a
// renewal the server may still answer under an earlier token, so the remembered ids pass as well
// as the current one. With check_channel_id false, neither channel nor token is compared, as a
// first open needs.
UaResult<void> SecureChannel::accept_chunk(const ChunkHeader& chunk, std::uint32_t pending_request_id,
                                           bool check_channel_id) {
    // The first mismatch found is the one reported. Without a known server sequence, whatever
    // number arrives is taken as the start.
    std::optional<OpcUaError> error;
    if (check_channel_id && chunk.channel_id != channel_id) {
        error = chunk_mismatch("SecureChannelId", chunk.channel_id, channel_id);
    } else if (check_channel_id && chunk.token_id != token_id &&
               std::ranges::find(previous_token_ids, chunk.token_id) == previous_token_ids.end()) {
        error = chunk_mismatch("TokenId", chunk.token_id, token_id);
    } else if (chunk.request_id != pending_request_id) {
        error = chunk_mismatch("RequestId", chunk.request_id, pending_request_id);
    } else if (server_sequence && !sequence_follows(*server_sequence, chunk.sequence_number)) {
        error = chunk_mismatch("SequenceNumber", chunk.sequence_number, *server_sequence + 1);
    }
    if (error) {
        // A mismatch means the two sides no longer agree on the channel's state, so the connection
        // is closed here and the caller cannot carry on with it. The stored sequence stays as it
        // was.
        comm->close();
        return ua_fail(std::move(*error));
    }
    server_sequence = chunk.sequence_number;
    return {};
}

// The field order is fixed by the protocol: version, receive buffer, send buffer, largest message,
// most chunks, then the URL. The last two limits are the same constants that
// opcua_receive_response enforces on what comes back.
Bytes opcua_hello_body(std::string_view endpoint_url) {
    ByteWriter w;
    write_u32(w, 0);
    write_u32(w, kHelloBufferSize);
    write_u32(w, kHelloBufferSize);
    write_u32(w, kMaxResponseSize);
    write_u32(w, kMaxResponseChunks);
    write_string(w, endpoint_url);
    return w.take();
}

// Builds only the service part; the caller adds the security and sequence headers. Issue and Renew
// differ here in the type field alone. A nonce of nullopt is written as an absent byte string, as
// the unsecured exchange does.
Bytes opcua_open_request(std::uint32_t request_id, OpenRequestType type, std::uint32_t security_mode,
                         const std::optional<Bytes>& client_nonce) {
    ByteWriter w;
    write_node_id(w, NodeId{0, kOpenSecureChannelRequestId});
    opcua_request_header(w, NodeId{}, request_id, kTimeoutHint);
    write_u32(w, 0);
    write_u32(w, static_cast<std::uint32_t>(type));
    write_u32(w, security_mode);
    write_byte_string(w, client_nonce);
    write_u32(w, kRequestedLifetimeMs);
    return w.take();
}

// Fields have to be read in wire order, so the version and the creation time are read just to get
// past them. Token age is measured from local receipt instead, which keeps the server's clock out
// of the renewal timing.
UaResult<OpenResponse> opcua_parse_open_response(std::span<const std::uint8_t> service) {
    auto r = opcua_check_response(service, kOpenSecureChannelResponseId);
    if (!r) return std::unexpected(r.error());
    OpenResponse out;
    auto version = r->read_u32();
    if (!version) return std::unexpected(version.error());
    auto channel = r->read_u32();
    if (!channel) return std::unexpected(channel.error());
    auto token = r->read_u32();
    if (!token) return std::unexpected(token.error());
    auto created = r->read_i64();
    if (!created) return std::unexpected(created.error());
    auto lifetime = r->read_u32();
    if (!lifetime) return std::unexpected(lifetime.error());
    auto nonce = r->read_byte_string();
    if (!nonce) return std::unexpected(nonce.error());
    out.channel_id = *channel;
    out.token_id = *token;
    out.revised_lifetime_ms = *lifetime;
    out.server_nonce = std::move(*nonce);
    return out;
}

// Turns the body of an ERR message into an error and cannot fail itself: a body too short for a
// code reports 0x80000000, and a missing or null reason becomes empty text.
OpcUaError opcua_err_error(std::span<const std::uint8_t> body) {
    UaReader r(body);
    const std::uint32_t code = r.read_u32().value_or(0x80000000u);
    std::string reason;
    if (auto s = r.read_string(); s && *s) reason = **s;
    return OpcUaError::protocol(fmt::format("server ERR 0x{:08X} ({}): {}", code, opcua_status_name(code), reason));
}

// ------------------------------------------------------------------------------------------

Task<UaResult<void>> opcua_write_message(SecureChannel& channel, std::string_view type, char chunk_type,
                                         std::span<const std::uint8_t> body) {
    // The size written includes the 8 header bytes, so a 32-byte body announces 40. The body is
    // only a view, and the caller must keep its bytes alive until the task has finished.
    ByteWriter w(body.size() + 8);
    w.text(type).u8(static_cast<std::uint8_t>(chunk_type)).u32le(static_cast<std::uint32_t>(body.size() + 8));
    w.bytes(body);
    auto r = co_await channel.comm->write(w.data());
    if (!r) co_return ua_fail(OpcUaError::from_comm(r.error()));
    co_return UaResult<void>{};
}

// Without a wake-up time read_head has no path that returns nullopt, which is why the inner
// optional can be dereferenced unchecked.
Task<UaResult<RawMessage>> opcua_read_message(SecureChannel& channel) {
    auto m = co_await opcua_read_message_until(channel, std::nullopt);
    if (!m) co_return ua_fail(m.error());
    co_return std::move(**m);
}

namespace {

// The 8-byte message header and the body length it announces.
struct MessageHead {
    std::array<std::uint8_t, 8> bytes{};
    std::uint32_t body_length = 0;
};

// The next message's header, waiting for its first bytes only until `wake_at`: nullopt then,
// with nothing lost.
Task<UaResult<std::optional<MessageHead>>> read_head(SecureChannel& channel,
                                                     std::optional<SecureChannel::Clock::time_point> wake_at) {
    MessageHead head;
    // Counts header bytes already received by the timed read, so that the exact read below
    // continues behind them.
    std::size_t have = 0;
    if (wake_at) {
        // Only the wait for a message's first bytes is cut short: a read cancelled by the
        // timer keeps whatever arrived for the next one.
        const auto left = *wake_at - SecureChannel::Clock::now();
        // A wake-up time already reached returns before any read is started.
        if (left <= Duration::zero()) co_return std::optional<MessageHead>{};
        auto first = co_await with_timeout(channel.comm->read(head.bytes), std::chrono::duration_cast<Duration>(left));
        if (!first) co_return std::optional<MessageHead>{};
        if (!*first) co_return ua_fail(OpcUaError::from_comm(first->error()));
        if (**first == 0) co_return ua_fail(OpcUaError::protocol("connection closed during header read"));
        have = **first;
    }
    // Fetches the rest of the header without a deadline. If the timed read brought 3 bytes, the
    // other 5 are awaited here, because giving up halfway would lose the message boundary.
    auto got = co_await comm_read_exact(*channel.comm, std::span(head.bytes).subspan(have));
    if (!got) co_return ua_fail(OpcUaError::from_comm(got.error()));
    if (!*got) co_return ua_fail(OpcUaError::protocol("connection closed during header read"));
    UaReader hr(head.bytes);
    (void)hr.read_raw(4);
    const std::uint32_t size = *hr.read_u32();
    // Tested before the subtraction: a size of 5 minus 8 would wrap to a huge unsigned length.
    if (size < 8) co_return ua_fail(OpcUaError::protocol(fmt::format("frame size {} < header", size)));
    head.body_length = size - 8;
    // One chunk never exceeds the whole response we accept, whatever buffer size the server's
    // ACK announced: the body is allocated before any of it arrives.
    if (head.body_length > kMaxResponseSize)
        co_return ua_fail(OpcUaError::protocol(fmt::format("frame body {} too large", head.body_length)));
    co_return head;
}

// Fills the whole span or fails. A false result, as opposed to an error, means the stream ended
// before the announced bytes had arrived.
Task<UaResult<void>> read_body(SecureChannel& channel, std::span<std::uint8_t> body) {
    auto got = co_await comm_read_exact(*channel.comm, body);
    if (!got) co_return ua_fail(OpcUaError::from_comm(got.error()));
    if (!*got) co_return ua_fail(OpcUaError::protocol("connection closed during body read"));
    co_return UaResult<void>{};
}

// Gives the message a buffer of its own, so it stays valid across later reads. MSG chunks in
// opcua_receive_response take the shared receive buffer instead.
Task<UaResult<RawMessage>> read_raw_message(SecureChannel& channel, const MessageHead& head) {
    RawMessage m;
    m.type = type_letters(head.bytes);
    m.chunk_type = static_cast<char>(head.bytes[3]);
    m.body.resize(head.body_length);
    auto body = co_await read_body(channel, m.body);
    if (!body) co_return ua_fail(body.error());
    co_return m;
}

// The whole chunk (header included) read into the channel's receive buffer, which only grows:
// bytes about to be overwritten by the chunk are not cleared first.
Task<UaResult<std::span<std::uint8_t>>> read_into_receive_buffer(SecureChannel& channel, const MessageHead& head) {
    // The buffer may be larger than this chunk, hence the span over just its first bytes. That
    // span points into the channel and holds only until the buffer is next resized, trimmed or
    // read into.
    const std::size_t size = std::size_t{head.body_length} + 8;
    if (channel.receive_buffer.size() < size) channel.receive_buffer.resize(size);
    const auto chunk = std::span(channel.receive_buffer).first(size);
    std::ranges::copy(head.bytes, chunk.begin());
    auto body = co_await read_body(channel, chunk.subspan(8));
    if (!body) co_return ua_fail(body.error());
    co_return chunk;
}

}  // namespace

// Returns nullopt only when the wake-up time passes before a message has begun. Once a header has
// started to arrive, header and body are read to the end however long that takes.
Task<UaResult<std::optional<RawMessage>>> opcua_read_message_until(
    SecureChannel& channel, std::optional<SecureChannel::Clock::time_point> wake_at) {
    auto head = co_await read_head(channel, wake_at);
    if (!head) co_return ua_fail(head.error());
    if (!*head) co_return std::optional<RawMessage>{};
    auto m = co_await read_raw_message(channel, **head);
    if (!m) co_return ua_fail(m.error());
    co_return std::optional<RawMessage>(std::move(*m));
}

// Takes both arguments by value because the coroutine outlives the call expression; they move into
// the channel that is returned. An ERR reply is turned into the server's own error instead of a
// complaint about the message type.
Task<UaResult<SecureChannel>> opcua_send_hello(std::string endpoint_url, CommPtr comm) {
    SecureChannel channel(std::move(endpoint_url), std::move(comm));
    const Bytes hello = opcua_hello_body(channel.endpoint_url);
    auto sent = co_await opcua_write_message(channel, "HEL", 'F', hello);
    if (!sent) co_return ua_fail(sent.error());
    auto reply = co_await opcua_read_message(channel);
    if (!reply) co_return ua_fail(reply.error());
    if (reply->type == "ERR") co_return ua_fail(opcua_err_error(reply->body));
    if (reply->type != "ACK") co_return ua_fail(OpcUaError::protocol("expected ACK, got " + reply->type));
    UaReader r(reply->body);
    auto version = r.read_u32();
    // Each read runs only if the one before it succeeded, and an earlier error is passed along the
    // chain. Checking the last result therefore covers all five.
    auto receive = version ? r.read_u32() : UaResult<std::uint32_t>(std::unexpected(version.error()));
    auto send = receive ? r.read_u32() : receive;
    auto max_message = send ? r.read_u32() : send;
    auto max_chunks = max_message ? r.read_u32() : max_message;
    if (!max_chunks) co_return ua_fail(max_chunks.error());
    // The ACK is written from the server's side, so its receive size limits what is sent here and
    // its send size limits what is received.
    channel.send_limit = std::max(*receive, kMinBufferSize);
    channel.receive_limit = std::max(*send, kMinBufferSize);
    channel.server_max_message = *max_message;
    channel.server_max_chunks = *max_chunks;
    co_return std::move(channel);
}

namespace {

// The unsecured OPN request; its request id.
Task<UaResult<std::uint32_t>> post_plain_open(SecureChannel& channel, OpenRequestType type) {
    // Both counters are raised before use and shared with ordinary requests, so opens, messages
    // and the close form one continuous sequence.
    const std::uint32_t seq = ++channel.sequence_counter;
    const std::uint32_t rid = ++channel.request_id_counter;
    const Bytes request = opcua_open_request(rid, type, 1, std::nullopt);
    ByteWriter w;
    write_u32(w, channel.channel_id);
    write_string(w, kSecurityPolicyNone);
    write_byte_string(w, std::nullopt);
    write_byte_string(w, std::nullopt);
    write_u32(w, seq);
    write_u32(w, rid);
    w.bytes(request);
    auto sent = co_await opcua_write_message(channel, "OPN", 'F', w.data());
    if (!sent) co_return ua_fail(sent.error());
    co_return rid;
}

// The answer to the unsecured OPN request `rid`, applied to the channel.
UaResult<void> apply_plain_open(SecureChannel& channel, const RawMessage& reply, std::uint32_t rid, OpenRequestType type) {
    if (reply.type == "ERR") return ua_fail(opcua_err_error(reply.body));
    if (reply.type != "OPN") return ua_fail(OpcUaError::protocol("expected OPN, got " + reply.type));
    UaReader r(reply.body);
    OpenedChunk chunk;
    auto channel_id = r.read_u32();
    if (!channel_id) return ua_fail(channel_id.error());
    // Skips the three security header strings, which are the policy, the certificate and the
    // thumbprint. An unsecured exchange needs none of them.
    for (int i = 0; i < 3; ++i) {
        auto skipped = r.read_byte_string();
        if (!skipped) return ua_fail(skipped.error());
    }
    auto seq_in = r.read_u32();
    if (!seq_in) return ua_fail(seq_in.error());
    auto rid_in = r.read_u32();
    if (!rid_in) return ua_fail(rid_in.error());
    chunk.channel_id = *channel_id;
    // An OPN message has no token id. Filling in the current one lets the token check in
    // accept_chunk pass during a renewal.
    chunk.token_id = channel.token_id;
    chunk.sequence_number = *seq_in;
    chunk.request_id = *rid_in;
    // A first exchange learns the channel id and the server's sequence from this reply; a renewal
    // must continue both.
    const bool renewing = type == OpenRequestType::Renew;
    if (!renewing) channel.server_sequence.reset();
    auto accepted = channel.accept_chunk(chunk, rid, renewing);
    if (!accepted) return ua_fail(accepted.error());

    auto response = opcua_parse_open_response(r.rest());
    if (!response) return ua_fail(response.error());
    // The header's channel id was checked above; the response body carries its own copy, and a
    // renewal must not move to another channel.
    if (renewing && response->channel_id != channel.channel_id) {
        channel.comm->close();
        return ua_fail(chunk_mismatch("SecureChannelId", response->channel_id, channel.channel_id));
    }
    // The old token id has to be saved before the lines below replace it, or answers still sent
    // under it would be refused.
    if (renewing) channel.keep_previous_token();
    channel.channel_id = response->channel_id;
    channel.token_id = response->token_id;
    channel.revised_lifetime_ms = response->revised_lifetime_ms;
    // Uses the channel's own clock, the one renewal_due() later measures the age with.
    channel.token_issued_at = channel.now();
    return {};
}

}  // namespace

// Sends the request and takes the next message as its answer. In the plain exchange a MSG still on
// its way for another request would therefore fail with "expected OPN". A channel held open by a
// waiting request uses opcua_post_renewal instead.
Task<UaResult<void>> opcua_open_channel(SecureChannel& channel, OpenRequestType type) {
    if (type == OpenRequestType::Renew && channel.security) co_return co_await channel.security->renew(channel);
    auto rid = co_await post_plain_open(channel, type);
    if (!rid) co_return ua_fail(rid.error());
    auto reply = co_await opcua_read_message(channel);
    if (!reply) co_return ua_fail(reply.error());
    co_return apply_plain_open(channel, *reply, *rid, type);
}

// Sends a renewal without waiting for the answer. In the plain case the stored request id marks it
// as pending, which stops renewal_due() from asking again, and opcua_finish_renewal later matches
// the answer against it.
Task<UaResult<void>> opcua_post_renewal(SecureChannel& channel) {
    if (channel.security) co_return co_await channel.security->post_renewal(channel);
    auto rid = co_await post_plain_open(channel, OpenRequestType::Renew);
    if (!rid) co_return ua_fail(rid.error());
    channel.pending_renewal = *rid;
    co_return UaResult<void>{};
}

UaResult<void> opcua_finish_renewal(SecureChannel& channel, const RawMessage& reply) {
    if (channel.security) return channel.security->finish_renewal(channel, reply);
    const std::uint32_t rid = channel.pending_renewal.value_or(0);
    // Cleared before the reply is applied, so a refused answer does not leave the channel marked
    // as waiting for a renewal.
    channel.pending_renewal.reset();
    return apply_plain_open(channel, reply, rid, OpenRequestType::Renew);
}

// Sends one request as one or more chunks and returns its id, which opcua_receive_response needs
// to recognise the answer.
Task<UaResult<std::uint32_t>> opcua_post_request(SecureChannel& channel, std::uint32_t request_type_id,
                                                 std::span<const std::uint8_t> request) {
    const Bytes service = service_body(request_type_id, request);
    const std::size_t payload_limit = channel.security
                                          ? channel.security->max_chunk_payload(channel.send_limit)
                                          : channel.send_limit - 8 - kSymmetricHeaderSize;
    // Division rounded up. With a send limit of 8192 on a plain channel the payload limit is 8168,
    // so 20000 service bytes need (20000 + 8167) / 8168 = 3 chunks, carrying 8168, 8168 and 3664
    // bytes. With their headers that makes a message of 20072 bytes.
    const std::size_t chunks = std::max<std::size_t>(1, (service.size() + payload_limit - 1) / payload_limit);
    // Refused before anything is numbered or sent.
    const std::size_t message_size = service.size() + chunks * (8 + kSymmetricHeaderSize);
    // A limit of 0 means that the server set none; the same goes for the chunk count below.
    if (channel.server_max_message != 0 && message_size > channel.server_max_message)
        co_return ua_fail(OpcUaError::message(fmt::format("request ({} bytes) exceeds the server's message limit ({} bytes)",
                                                          message_size, channel.server_max_message)));
    if (channel.server_max_chunks != 0 && chunks > channel.server_max_chunks)
        co_return ua_fail(OpcUaError::message(fmt::format("request needs {} chunks; the server accepts {}", chunks,
                                                          channel.server_max_chunks)));

    // Comes before the first chunk is built, so that all chunks of the request carry the new token
    // and no OPN message falls between them.
    if (channel.renewal_due()) {
        auto renewed = co_await opcua_open_channel(channel, OpenRequestType::Renew);
        if (!renewed) co_return ua_fail(renewed.error());
    }

    // One id covers every chunk of the request, while each chunk takes a sequence number of its
    // own.
    const std::uint32_t rid = ++channel.request_id_counter;
    std::span<const std::uint8_t> rest(service);
    for (std::size_t i = 0; i < chunks; ++i) {
        const auto slice = rest.first(std::min(payload_limit, rest.size()));
        rest = rest.subspan(slice.size());
        // The last chunk is marked F and those before it C, which tells the receiver when the
        // message is complete. A request that fits in one chunk is sent as F straight away.
        const char chunk_type = i + 1 == chunks ? 'F' : 'C';
        const std::uint32_t seq = ++channel.sequence_counter;
        if (channel.security) {
            auto protected_chunk =
                channel.security->protect_chunk_into(channel.send_buffer, channel, "MSG", chunk_type, seq, rid, slice);
            if (!protected_chunk) co_return ua_fail(protected_chunk.error());
        } else {
            channel.send_buffer = plain_chunk("MSG", chunk_type, channel.channel_id, channel.token_id, seq, rid, slice);
        }
        auto sent = co_await channel.comm->write(channel.send_buffer);
        if (!sent) co_return ua_fail(OpcUaError::from_comm(sent.error()));
    }
    trim_kept(channel.send_buffer);
    co_return rid;
}

Task<UaResult<Bytes>> opcua_send_request(SecureChannel& channel, std::uint32_t request_type_id,
                                         std::span<const std::uint8_t> request) {
    auto rid = co_await opcua_post_request(channel, request_type_id, request);
    if (!rid) co_return ua_fail(rid.error());
    co_return co_await opcua_receive_response(channel, *rid);
}

// Collects the chunks that answer one request and returns their joined service bytes. Set held for
// requests the server may leave unanswered for long; only then is the token renewed while waiting.
Task<UaResult<Bytes>> opcua_receive_response(SecureChannel& channel, std::uint32_t request_id, bool held) {
    Bytes joined;
    std::size_t count = 0;
    for (;;) {
        // A server holds a Publish until it has something to say, possibly past 75 % of the
        // token's lifetime: the renewal goes out meanwhile, or the channel would die under the
        // waiting request. Other answers come promptly and need no wake-up.
        std::optional<SecureChannel::Clock::time_point> wake_at;
        if (held && channel.renewal_due()) {
            auto posted = co_await opcua_post_renewal(channel);
            if (!posted) co_return ua_fail(posted.error());
        } else if (auto at = channel.renewal_time(); held && at) {
            // The renewal time is in terms of channel.now(), whereas read_head compares with
            // Clock::now(). The time left is measured on the first clock and added to the second.
            wake_at = SecureChannel::Clock::now() + (*at - channel.now());
        }
        auto head = co_await read_head(channel, wake_at);
        if (!head) co_return ua_fail(head.error());
        // Nothing had arrived by the wake-up time. The next pass finds the renewal due, posts it
        // and goes back to waiting.
        if (!*head) continue;
        if (type_letters((*head)->bytes) != "MSG") {
            auto m = co_await read_raw_message(channel, **head);
            if (!m) co_return ua_fail(m.error());
            // The answer to a posted renewal can arrive before the awaited response or between its
            // chunks. It is applied and the loop goes on with the chunks joined so far intact. An
            // OPN with no renewal pending is an error.
            if (m->type == "OPN" && channel.pending_renewal) {
                auto renewed = opcua_finish_renewal(channel, *m);
                if (!renewed) co_return ua_fail(renewed.error());
                continue;
            }
            if (m->type == "ERR") co_return ua_fail(opcua_err_error(m->body));
            co_return ua_fail(OpcUaError::protocol("expected MSG chunk, got " + m->type));
        }
        // A MSG chunk is read into the channel's own buffer and opened there: decrypted in
        // place, its service bytes a part of it.
        const char chunk_type = static_cast<char>((*head)->bytes[3]);
        auto chunk = co_await read_into_receive_buffer(channel, **head);
        if (!chunk) co_return ua_fail(chunk.error());
        if (chunk_type == 'A' && channel.security)
            co_return ua_fail(OpcUaError::protocol("secure channel aborted by server"));

        auto opened = channel.security ? channel.security->unprotect_chunk_in_place(channel, *chunk)
                                       : open_plain_chunk(chunk->subspan(8));
        if (!opened) co_return ua_fail(opened.error());
        // The server's sequence runs through OPN and MSG alike: after a renewal answer numbered 52
        // the next MSG chunk must carry 53. This has to see each chunk once and in order of
        // arrival.
        auto accepted = channel.accept_chunk(*opened, request_id, true);
        if (!accepted) co_return ua_fail(accepted.error());
        // Once the server uses the new token, the ones before it are over. (An OPN answer
        // carries no token of its own, so only a MSG chunk tells.)
        if (opened->token_id == channel.token_id) channel.previous_token_ids.clear();

        // An abort ends the response and discards the chunks joined so far. Its service bytes
        // begin with the status code, and 0x80000000 is reported if they are too short to hold
        // one.
        if (chunk_type == 'A') {
            UaReader r(opened->service);
            co_return ua_fail(OpcUaError::service_fault(r.read_u32().value_or(0x80000000u)));
        }
        if (chunk_type != 'C' && chunk_type != 'F')
            co_return ua_fail(OpcUaError::protocol(
                fmt::format("unknown chunk type 0x{:02X}", static_cast<std::uint8_t>(chunk_type))));
        // Both limits are checked before the chunk is appended, so the joined response never grows
        // past kMaxResponseSize. Without them a server sending C chunks endlessly would use up
        // memory.
        if (++count > kMaxResponseChunks) co_return ua_fail(OpcUaError::protocol("too many response chunks"));
        if (joined.size() + opened->service.size() > kMaxResponseSize)
            co_return ua_fail(OpcUaError::protocol(fmt::format("response larger than {} bytes", kMaxResponseSize)));
        // The service bytes may lie in the receive buffer, so they must be copied out before the
        // trim below can free it.
        joined.insert(joined.end(), opened->service.begin(), opened->service.end());
        trim_kept(channel.receive_buffer);
        if (chunk_type == 'F') co_return joined;
    }
}

// Announces the close, then drops the connection without waiting for a reply. It returns no error,
// since the channel is given up either way.
Task<void> opcua_close_channel(SecureChannel& channel) {
    const std::uint32_t seq = ++channel.sequence_counter;
    const std::uint32_t rid = ++channel.request_id_counter;
    ByteWriter request;
    write_node_id(request, NodeId{0, kCloseSecureChannelRequestId});
    opcua_request_header(request, NodeId{}, rid, kTimeoutHint);
    Bytes chunk;
    if (channel.security) {
        auto protected_chunk = channel.security->protect_chunk(channel, "CLO", 'F', seq, rid, request.data());
        // If protection fails the chunk stays empty, nothing is written, and the connection is
        // still closed below.
        if (protected_chunk) chunk = std::move(*protected_chunk);
    } else {
        chunk = plain_chunk("CLO", 'F', channel.channel_id, channel.token_id, seq, rid, request.data());
    }
    if (!chunk.empty()) (void)co_await channel.comm->write(chunk);
    channel.comm->close();
}

}  // namespace wb::io::opcua
