/*
 * Exchanges PCCC commands with a controller over one link, one request at a time, and reads or
 * writes data-table spans that way. The span functions turn a byte offset into an element, take a
 * transaction number, build the command and pass both to the client, which frames them as CSP or
 * DF1. Over CSP, connect must run first, because its session handle goes into each PCCC request.
 * The transports recover differently: DF1 drains the line and remembers a timeout until the next
 * poll, while CSP closes the link when a reply carries the wrong number.
 */
#include "abx_session.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace wb::io::abx {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDrainQuiet = 50ms;
constexpr std::size_t kDf1ReadChunk = 1024;

// The element a span starts in, or why no PCCC address reaches it.
AbxResult<std::uint16_t> span_element(const AbxKey& key, std::uint64_t start) {
    // With 2-byte elements, offset 131070 gives element 65535, the last one accepted, and 131072
    // gives 65536, which the 16-bit element number cannot hold.
    const std::uint64_t element = start / element_bytes(key.file_type);
    if (element > 0xFFFF)
        return std::unexpected(AbxError::address(
            fmt::format("byte offset {} lies beyond element 65535 of the {} file", start,
                        file_type_letters(key.file_type))));
    return static_cast<std::uint16_t>(element);
}

}  // namespace

AbxClient::AbxClient(CommPtr link, bool df1, bool crc, PlcFamily family, std::optional<Duration> reply_timeout)
    : link_(std::move(link)), df1_(df1), crc_(crc), family_(family), reply_timeout_(reply_timeout) {}

// Bytes that arrive beyond the message stay in received_ for the next call, so all CSP reads must
// go through here; reading the link directly would lose the message boundary.
Task<AbxResult<Bytes>> AbxClient::read_csp_message() {
    auto message = co_await read_frame(*link_, received_, csp_cut, kCspMaxMessage);
    if (message) co_return std::move(*message);
    // The CSP cutter never finds a stream broken and no message passes the cap: what is left is
    // a failed read or the end of the stream.
    if (message.error().kind == FrameReadError::Kind::Comm)
        co_return std::unexpected(AbxError::from_comm(message.error().comm));
    co_return std::unexpected(AbxError::closed());
}

Task<AbxResult<void>> AbxClient::connect() {
    if (df1_) co_return AbxResult<void>{};
    const Bytes request = csp_register_request();
    auto sent = co_await link_->write(request);
    if (!sent) co_return std::unexpected(AbxError::from_comm(std::move(sent.error())));
    auto reply = co_await read_csp_message();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    session_ = csp_parse_header(*reply).session;
    co_return AbxResult<void>{};
}

Task<AbxResult<PcccReply>> AbxClient::request(std::span<const std::uint8_t> command, std::uint16_t tns) {
    if (!df1_) co_return co_await csp_exchange(command, tns);
    // After one timeout the remaining requests of the poll fail here without touching the line, so
    // a silent device costs one waiting time instead of one per span.
    if (timed_out_) co_return std::unexpected(AbxError::timeout(timeout_ms_, true));
    // Bytes still waiting belong to an earlier exchange, such as a late reply, and would otherwise
    // be taken for the answer to this command.
    co_await link_->discard_input();
    auto reply = co_await df1_exchange(command, tns);
    if (reply) co_return reply;
    const AbxError& e = reply.error();
    // The deadline of df1_exchange and a timeout of the link itself both arrive as a Comm timeout,
    // so this branch handles either one.
    if (e.kind == AbxError::Kind::Comm && e.comm.kind == CommError::Kind::Timeout) {
        timed_out_ = true;
        timeout_ms_ = e.comm.timeout_ms;
        co_await link_->drain_input(kDrainQuiet);
        co_return std::unexpected(AbxError::timeout(timeout_ms_, false));
    }
    // A failed checksum or a foreign transaction number leaves the line out of step. Draining lets
    // the rest of the bad reply pass, and the error becomes a line error so that a failed write
    // counts as retryable.
    if (e.kind == AbxError::Kind::Protocol) {
        std::string text = e.text;
        co_await link_->drain_input(kDrainQuiet);
        co_return std::unexpected(AbxError::line(std::move(text)));
    }
    // Link failures and PCCC refusals pass unchanged. A refusal is a complete, matching reply, so
    // the line needs no draining.
    co_return reply;
}

Task<AbxResult<PcccReply>> AbxClient::df1_exchange(std::span<const std::uint8_t> command, std::uint16_t tns) {
    // These are the destination and source address bytes in front of the command; df1_reply strips
    // the same two from the answer.
    Bytes message = {0, 0};
    message.insert(message.end(), command.begin(), command.end());
    const Bytes frame = df1_encode(message, crc_);
    auto sent = co_await link_->write(frame);
    if (!sent) co_return std::unexpected(AbxError::from_comm(std::move(sent.error())));
    // Without a positive reply timeout only the link's own read deadline applies.
    if (!reply_timeout_ || *reply_timeout_ <= Duration::zero()) co_return co_await df1_reply(tns);
    // One deadline for the whole exchange: the link's own deadline restarts with every read, and
    // a peer that keeps sending ENQ or ACK would never let it pass.
    auto reply = co_await with_timeout(df1_reply(tns), *reply_timeout_);
    if (!reply) co_return std::unexpected(AbxError::from_comm(CommError::timeout(duration_ms(*reply_timeout_))));
    co_return std::move(*reply);
}

Task<AbxResult<PcccReply>> AbxClient::df1_reply(std::uint16_t tns) {
    static constexpr std::array<std::uint8_t, 2> kAckBytes = {kDle, kAck};
    static constexpr std::array<std::uint8_t, 2> kNakBytes = {kDle, kNak};
    // The receiver outlives the single read, so a frame split over several reads is still put
    // together.
    Df1Receiver receiver(crc_);
    std::array<std::uint8_t, kDf1ReadChunk> buf{};
    for (;;) {
        auto n = co_await link_->read(buf);
        if (!n) co_return std::unexpected(AbxError::from_comm(std::move(n.error())));
        if (*n == 0) co_return std::unexpected(AbxError::closed());
        for (auto& event : receiver.receive(std::span(buf).first(*n))) {
            if (event.kind == Df1EventKind::BadChecksum) {
                // The exchange ends after the NAK without waiting for a repeat; whatever the peer
                // sends again is removed by the drain in request.
                auto sent = co_await link_->write(kNakBytes);
                if (!sent) co_return std::unexpected(AbxError::from_comm(std::move(sent.error())));
                co_return std::unexpected(AbxError::protocol("DF1 reply checksum failed"));
            }
            if (event.kind != Df1EventKind::Frame) continue;
            // The frame arrived intact, so it is acknowledged before its content is checked, even
            // if its transaction number turns out to be wrong.
            auto sent = co_await link_->write(kAckBytes);
            if (!sent) co_return std::unexpected(AbxError::from_comm(std::move(sent.error())));
            // Taking at most the frame's own size keeps subspan in range: a frame of one byte
            // gives an empty reply instead of undefined behaviour.
            const auto reply = std::span<const std::uint8_t>(event.data).subspan(std::min<std::size_t>(2, event.data.size()));
            if (pccc_tns_mismatch(reply, tns)) co_return std::unexpected(AbxError::protocol(pccc_tns_mismatch_text(reply, tns)));
            co_return pccc_decode_reply(reply);
        }
    }
}

Task<AbxResult<PcccReply>> AbxClient::csp_exchange(std::span<const std::uint8_t> command, std::uint16_t tns) {
    const Bytes request = csp_pccc_request(session_, tns, command);
    auto sent = co_await link_->write(request);
    if (!sent) co_return std::unexpected(AbxError::from_comm(std::move(sent.error())));
    auto message = co_await read_csp_message();
    if (!message) co_return std::unexpected(std::move(message.error()));
    const auto data = std::span<const std::uint8_t>(*message).subspan(kCspHeaderSize);
    const auto reply = csp_pccc_payload(data);
    // Over DF1 the same mismatch can be cured by draining the line. Here the next message might
    // answer any earlier request, so the connection is given up.
    if (pccc_tns_mismatch(reply, tns)) {
        // The stream no longer pairs requests with replies.
        link_->close();
        co_return std::unexpected(AbxError::protocol(pccc_tns_mismatch_text(reply, tns)));
    }
    co_return pccc_decode_reply(reply);
}

// Example with 4-byte elements, start 6 and length 6: the element is 1, the lead is 2 and 8 bytes
// are requested. After the swap the first 2 are dropped and the 6 wanted remain. A short reply is
// passed on short, so the caller must check the size.
Task<AbxResult<Bytes>> abx_read_span(AbxClient& client, const AbxKey& key, std::uint64_t start, std::uint64_t length,
                                     bool swap_words) {
    auto element = span_element(key, start);
    if (!element) co_return std::unexpected(std::move(element.error()));
    const std::uint64_t size = element_bytes(key.file_type);
    // Spans start on whole elements; anything else is read from its element's first byte and
    // the leading bytes dropped.
    const std::uint64_t lead = start - std::uint64_t{*element} * size;
    // The limit keeps the count within one request and within its byte. A longer span is not
    // refused; it comes back short.
    const auto count = static_cast<std::uint8_t>(std::min<std::uint64_t>(lead + length, poller::kAbxMaxRequest));
    const std::uint16_t tns = client.take_tns();
    const Bytes command = pccc_read_command(client.family(), tns, key.file_type, key.file_number, *element, count);
    auto reply = co_await client.request(command, tns);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    Bytes data = std::move(reply->data);
    if (data.size() > count) data.resize(count);
    // Words are swapped while the data still begins on an element boundary; dropping the lead
    // first would shift the groups and mix bytes of neighbouring elements.
    if (swap_words) abx_swap_words(data, size);
    if (lead > 0) data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(lead, data.size())));
    if (data.size() > length) data.resize(length);
    co_return data;
}

Task<AbxResult<void>> abx_write_span(AbxClient& client, const AbxKey& key, std::uint64_t start,
                                     std::span<const std::uint8_t> bytes, bool swap_words) {
    auto element = span_element(key, start);
    if (!element) co_return std::unexpected(std::move(element.error()));
    const std::uint64_t size = element_bytes(key.file_type);
    // A read can drop leading bytes, but a write has no such way out: the command addresses whole
    // elements, so the data would land at the element's first byte. Both checks come before
    // take_tns, so a refused write uses no number and sends nothing.
    if (start % size != 0)
        co_return std::unexpected(AbxError::address(fmt::format(
            "a write must start on a whole {}-byte element; byte offset {} does not", size, start)));
    if (bytes.size() > poller::kAbxMaxRequest)
        co_return std::unexpected(AbxError::address(
            fmt::format("{} bytes are more than one PCCC write carries ({})", bytes.size(), poller::kAbxMaxRequest)));
    // The caller's bytes are a read-only view and the swap works in place, hence the copy.
    Bytes data(bytes.begin(), bytes.end());
    if (swap_words) abx_swap_words(data, size);
    const std::uint16_t tns = client.take_tns();
    const Bytes command = pccc_write_command(client.family(), tns, key.file_type, key.file_number, *element, data);
    auto reply = co_await client.request(command, tns);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return AbxResult<void>{};
}

AbxSession::AbxSession(AbxClient client, AbxPoller poller, bool swap_words)
    : SpanSession(std::move(poller)), client_(std::move(client)), swap_words_(swap_words) {}

Task<std::vector<ValueUpdate>> AbxSession::poll() {
    // Only a poll lifts the timeout mark, so a DF1 write issued after a timed-out poll fails at
    // once until the next poll begins.
    client_.clear_timed_out();
    co_return co_await SpanSession::poll();
}

}  // namespace wb::io::abx
