/*
 * Carries S7 jobs over two transports and brings back their replies. On either link connect()
 * comes first: it opens the transport connection, then sends the setup job through exchange(), and
 * the reply to that job fixes pdu_size_. The span jobs at the end check a span against this size,
 * build a single job and pass it to exchange(), which stamps the PDU reference. The ISO link
 * leaves delivery to its stream, while the H1 link numbers, acknowledges and repeats data units
 * itself. Counters and receive buffers live in the link object, so exchanges on one link must not
 * overlap.
 */
#include "s7_link.hpp"

#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace wb::io::siemens {

namespace {

constexpr std::size_t kDatagramBuffer = 9216;

// Refuses a span before anything is sent. A length of zero passes, and so does a length equal to
// max.
S7Result<void> check_span(std::uint8_t area, std::uint64_t start, std::uint64_t length, std::uint64_t max,
                          std::uint16_t pdu_size) {
    // The highest start follows from a 24-bit address. Element areas count 2-byte elements, so the
    // limit is 16777215 * 2 = 33554430; other areas count bits, so it is 16777215 / 8 = 2097151
    // bytes.
    const std::uint64_t last = s7_is_element_area(area) ? 0xFFFFFFull * 2 : 0xFFFFFFull / 8;
    if (start > last) return std::unexpected(S7Error::protocol(fmt::format("byte offset {} is beyond the S7 address range", start)));
    if (length > max || length > 0xFFFF)
        return std::unexpected(
            S7Error::protocol(fmt::format("a request of {} bytes does not fit the PDU size {}", length, pdu_size)));
    return {};
}

}  // namespace

// --- ISO-on-TCP ------------------------------------------------------------------------------

Task<S7Result<S7IsoLink>> S7IsoLink::connect(CommPtr comm, nlohmann::json settings) {
    S7IsoLink link(std::move(comm));
    const CpuType cpu = s7_parse_cpu_type(setting_str_or(settings, "cpuType", "S71500"));
    const auto tsap = s7_called_tsap(cpu, setting_int_or(settings, "rack", 0), setting_int_or(settings, "slot", 0));
    const Tpdu cr = s7_connection_request(tsap);
    auto sent = co_await link.send_tpdu(cr);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto frame = co_await link.read_frame();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto cc = cotp_parse(*frame);
    if (!cc) co_return std::unexpected(std::move(cc.error()));
    if (cc->kind != TpduKind::CC)
        co_return std::unexpected(
            S7Error::protocol(fmt::format("expected COTP Connection Confirm, got {}", tpdu_kind_name(*cc))));

    // The zero reference is a placeholder that exchange() overwrites. The same requested size goes
    // to s7_setup_reply below, so the two arguments have to change together.
    S7Pdu setup = s7_setup_request(0, 1, 1, kS7RequestedPdu);
    auto reply = co_await link.exchange(std::move(setup));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto granted = s7_setup_reply(*reply, kS7RequestedPdu);
    if (!granted) co_return std::unexpected(std::move(granted.error()));
    // Until this point pdu_size_ holds the requested size; span jobs are limited by the granted
    // one.
    link.pdu_size_ = *granted;
    co_return link;
}

Task<S7Result<void>> S7IsoLink::send_tpdu(const Tpdu& tpdu) {
    const auto frame = tpkt_encode(tpdu_encode(tpdu));
    auto sent = co_await link_->write(frame);
    if (!sent) co_return std::unexpected(S7Error::from_comm(std::move(sent.error())));
    co_return S7Result<void>{};
}

Task<S7Result<std::vector<std::uint8_t>>> S7IsoLink::read_frame() {
    // One read from the stream may bring more than one frame, so the surplus stays in pending_ for
    // the next call. Dropping it would lose the start of the following frame.
    auto frame = co_await wb::read_frame(*link_, pending_, tpkt_cut, kTpktMaxFrame);
    // The first 4 bytes are the TPKT header; callers get the COTP part only.
    if (frame) co_return std::vector<std::uint8_t>(frame->begin() + 4, frame->end());
    const FrameReadError& e = frame.error();
    if (e.kind == FrameReadError::Kind::Comm) co_return std::unexpected(S7Error::from_comm(e.comm));
    // A link closed under a few stray bytes says why they are no frame.
    if (e.kind == FrameReadError::Kind::Down && e.buffered < 4) {
        // With fewer than 4 bytes there is no complete TPKT header, so tpkt_parse is called here
        // just for the error it gives.
        auto r = tpkt_parse(pending_.pending());
        co_return std::unexpected(std::move(r.error()));
    }
    co_return std::unexpected(S7Error::closed());
}

// The request leaves in a single DT, whatever its length. The call then blocks the coroutine on
// read_frame() until a DT with the end mark arrives, and there is no timeout of its own here.
Task<S7Result<S7Pdu>> S7IsoLink::exchange(S7Pdu request) {
    pdu_ref_ = s7_next_pdu_ref(pdu_ref_);
    request.pdu_ref = pdu_ref_;
    Tpdu dt;
    dt.kind = TpduKind::DT;
    // The top bit marks the end of the message and the low seven bits carry the number, so number
    // 5 goes out as 0x85.
    dt.number = static_cast<std::uint8_t>(0x80 | dt_number_);
    dt.payload = s7_encode_header(request);
    // Seven bits hold 0 to 127, so 127 is followed by 0. The step comes before the send, which
    // means a failed send uses up its number too.
    dt_number_ = static_cast<std::uint8_t>((dt_number_ + 1) % 128);
    auto sent = co_await send_tpdu(dt);
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    // The reply may come in several DTs; the one with EOT ends it.
    std::vector<std::uint8_t> joined;
    for (;;) {
        auto frame = co_await read_frame();
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        auto tpdu = cotp_parse(*frame);
        if (!tpdu) co_return std::unexpected(std::move(tpdu.error()));
        if (tpdu->kind != TpduKind::DT)
            co_return std::unexpected(S7Error::protocol(fmt::format("expected COTP Data, got {}", tpdu_kind_name(*tpdu))));
        // Tested before the append, so joined never grows past the limit even when a peer keeps
        // withholding the end mark.
        if (joined.size() + tpdu->payload.size() > kTp4MaxReassembly)
            co_return std::unexpected(S7Error::protocol(fmt::format("reply exceeds {} bytes", kTp4MaxReassembly)));
        joined.insert(joined.end(), tpdu->payload.begin(), tpdu->payload.end());
        if ((tpdu->number & 0x80) != 0) break;
    }
    auto reply = s7_parse_pdu(joined);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->pdu_ref != request.pdu_ref) {
        // A wrong reference means the stream is out of step with the jobs, and the next job could
        // pick up another one's reply. Closing the link rules that out.
        link_->close();
        co_return std::unexpected(S7Error::protocol(
            fmt::format("reply for PDU reference {}, expected {}", reply->pdu_ref, request.pdu_ref)));
    }
    co_return std::move(*reply);
}

// --- H1 --------------------------------------------------------------------------------------

std::expected<H1Options, std::string> h1_options(const nlohmann::json& connection, const nlohmann::json& settings) {
    H1Options o;
    auto mac = h1_parse_mac(setting_str_or(connection, "mac", "00:00:00:00:00:00"));
    if (!mac) return std::unexpected(std::move(mac.error()));
    o.peer = *mac;
    o.src_tsap = tsap_from_text(setting_str_or(settings, "sourceTsap", "0100"));
    o.dst_tsap = tsap_from_text(setting_str_or(settings, "destTsap", "0100"));
    // Zero and negative values become 1 ms, so a deadline lies after the moment it is computed.
    const std::int64_t ms = std::max<std::int64_t>(setting_int_or(settings, "timeoutMs", 2000), 1);
    o.timeout = std::chrono::milliseconds(ms);
    // The clamp runs on the signed value, before the cast: -1 becomes 0 rather than 4294967295
    // repeats.
    o.retries = static_cast<std::uint32_t>(std::clamp<std::int64_t>(setting_int_or(settings, "retries", 2), 0, 1000));
    return o;
}

S7H1Link::S7H1Link(DatagramPtr datagram, H1Options options)
    : datagram_(std::move(datagram)), options_(std::move(options)) {
    // Reads options_ because the constructor parameter has already been moved from. The source
    // TSAP must hold at least one byte.
    const auto& t = options_.src_tsap;
    // The first two TSAP bytes form the local reference, high byte first: {0x01, 0x00} gives
    // 0x0100. A one-byte TSAP gets a low byte of 0.
    local_ref_ = static_cast<std::uint16_t>(t[0] << 8 | (t.size() > 1 ? t[1] : 0));
}

Task<CommResult<void>> S7H1Link::send(std::span<const std::uint8_t> tpdu) {
    const auto frame = h1_encode_frame(tpdu);
    const Endpoint to(options_.peer);
    // Awaiting here, instead of handing back the inner task, keeps frame and to alive until the
    // datagram has been sent.
    co_return co_await datagram_->send_to(frame, to);
}

// Frames from other stations and frames that do not parse are skipped, not reported. The deadline
// is a fixed point in time, so such traffic shortens the remaining wait and cannot prolong it.
Task<S7Result<std::optional<Tp4Tpdu>>> S7H1Link::receive(std::chrono::steady_clock::time_point deadline) {
    buffer_.resize(kDatagramBuffer);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::optional<Tp4Tpdu>{};
        const auto left = std::chrono::duration_cast<Duration>(deadline - now);
        auto got = co_await datagram_->recv_from(buffer_, left);
        if (!got) co_return std::unexpected(S7Error::from_comm(std::move(got.error())));
        // An empty result is a timeout, not an error; the callers answer it by sending again.
        if (!*got) co_return std::optional<Tp4Tpdu>{};
        const auto* from = std::get_if<MacAddress>(&(*got)->from);
        if (from == nullptr || *from != options_.peer) continue;
        auto tpdu = h1_parse_frame(std::span<const std::uint8_t>(buffer_).first((*got)->count));
        if (!tpdu) continue;
        auto parsed = tp4_parse(*tpdu);
        if (!parsed) continue;
        co_return std::optional<Tp4Tpdu>(std::move(*parsed));
    }
}

Task<S7Result<S7H1Link>> S7H1Link::connect(DatagramPtr datagram, H1Options options) {
    S7H1Link link(std::move(datagram), std::move(options));
    const auto cr = tp4_connection_request(link.local_ref_, link.options_.src_tsap, link.options_.dst_tsap);
    // The first send is not counted as a retry: retries = 2 allows three requests, so with a 2000
    // ms timeout a silent peer costs about 6 seconds.
    for (std::uint32_t attempt = 0; attempt <= link.options_.retries && !link.connected_; ++attempt) {
        auto sent = co_await link.send(cr);
        if (!sent) co_return std::unexpected(S7Error::from_comm(std::move(sent.error())));
        const auto deadline = std::chrono::steady_clock::now() + link.options_.timeout;
        for (;;) {
            auto got = co_await link.receive(deadline);
            if (!got) co_return std::unexpected(std::move(got.error()));
            if (!*got) break;
            if ((*got)->kind != Tp4Tpdu::Kind::CC) continue;
            // The peer's own reference addresses the DTs and AKs sent from now on, so it has to be
            // stored before the setup exchange.
            link.remote_ref_ = (*got)->src_ref;
            link.peer_credit_ = std::max<std::uint16_t>((*got)->credit, 1);
            link.connected_ = true;
            // Leaves the inner loop only; the outer loop ends because connected_ is now set.
            break;
        }
    }
    if (!link.connected_) co_return std::unexpected(S7Error::protocol("TP4 connection request timed out"));

    // Setup travels as an ordinary data exchange, so it needs remote_ref_ from the confirm. The
    // 960 must match the value given to s7_setup_reply below.
    S7Pdu setup = s7_setup_request(0, 3, 3, 960);
    auto reply = co_await link.exchange(std::move(setup));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto granted = s7_setup_reply(*reply, 960);
    if (!granted) co_return std::unexpected(std::move(granted.error()));
    link.pdu_size_ = *granted;
    co_return link;
}

Task<S7Result<S7Pdu>> S7H1Link::exchange(S7Pdu request) {
    pdu_ref_ = s7_next_pdu_ref(pdu_ref_);
    request.pdu_ref = pdu_ref_;
    // Encoded once, outside the retry loop: a repeat carries the same TP4 number, by which the
    // peer can tell it from a new request.
    const auto dt = tp4_encode_dt(remote_ref_, send_number_, true, s7_encode_header(request));
    // Kept across attempts. Parts already taken have moved receive_number_ on, so clearing them
    // for a retry would leave a hole in the reply.
    std::vector<std::uint8_t> reply;
    for (std::uint32_t attempt = 0; attempt <= options_.retries; ++attempt) {
        auto sent = co_await send(dt);
        if (!sent) co_return std::unexpected(S7Error::from_comm(std::move(sent.error())));
        const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
        for (;;) {
            auto got = co_await receive(deadline);
            if (!got) co_return std::unexpected(std::move(got.error()));
            if (!*got) break;
            const Tp4Tpdu& t = **got;
            if (t.kind == Tp4Tpdu::Kind::AK) {
                // An acknowledgement does not end the wait. If no complete reply follows before
                // the deadline, the request is sent again.
                peer_credit_ = t.credit;
                continue;
            }
            if (t.kind == Tp4Tpdu::Kind::DR) {
                connected_ = false;
                co_return std::unexpected(S7Error::closed());
            }
            if (t.kind != Tp4Tpdu::Kind::DT) continue;
            // Suppose number 5 is expected. DT 5 is appended and acknowledged with 6; a second DT
            // 5 is not appended but gets another 6, which tells the peer to move on.
            const bool in_sequence = t.number == receive_number_;
            if (in_sequence) {
                if (reply.size() + t.data.size() > kTp4MaxReassembly) {
                    connected_ = false;
                    co_return std::unexpected(S7Error::protocol(fmt::format("reply exceeds {} bytes", kTp4MaxReassembly)));
                }
                reply.insert(reply.end(), t.data.begin(), t.data.end());
                // TP4 numbers here are 31 bits wide, so 0x7FFFFFFF is followed by 0.
                receive_number_ = (receive_number_ + 1) & 0x7FFFFFFF;
            }
            const auto ak = tp4_encode_ak(remote_ref_, receive_number_, 1);
            auto acked = co_await send(ak);
            if (!acked) co_return std::unexpected(S7Error::from_comm(std::move(acked.error())));
            // Only the in-sequence DT with EOT ends the reply; a repeated old one is acknowledged only.
            if (t.eot && in_sequence) {
                // The send number moves only when the reply is complete, and before parsing, so an
                // unreadable S7 reply leaves the TP4 numbering in step.
                send_number_ = (send_number_ + 1) & 0x7FFFFFFF;
                auto pdu = s7_parse_pdu(reply);
                if (!pdu) co_return std::unexpected(std::move(pdu.error()));
                co_return std::move(*pdu);
            }
        }
    }
    // The peer may have taken the request although no full reply came, so the two sides' numbers
    // can no longer be assumed to agree. A new connect() is needed.
    connected_ = false;
    co_return std::unexpected(S7Error::protocol("TP4 data exchange timed out"));
}

// --- jobs ------------------------------------------------------------------------------------

template <class Link>
Task<S7Result<std::vector<std::uint8_t>>> s7_read_span_job(Link& link, std::uint8_t area, std::uint16_t db,
                                                           std::uint64_t start, std::uint64_t length) {
    // The whole span must fit one job; nothing is split here, so callers with longer spans have to
    // cut them first.
    auto fits = check_span(area, start, length, s7_max_read_bytes(link.pdu_size(), area), link.pdu_size());
    if (!fits) co_return std::unexpected(std::move(fits.error()));
    S7Pdu job = s7_read_job(0, area, db, start, length);
    auto reply = co_await link.exchange(std::move(job));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return s7_read_reply(*reply);
}

template <class Link>
Task<S7Result<void>> s7_write_span_job(Link& link, std::uint8_t area, std::uint16_t db, std::uint64_t start,
                                       std::span<const std::uint8_t> bytes) {
    // Write jobs have their own limit, so a length that can be read in one job may still be
    // refused here. The bytes are only viewed and must outlive the task.
    auto fits = check_span(area, start, bytes.size(), s7_max_write_bytes(link.pdu_size(), area), link.pdu_size());
    if (!fits) co_return std::unexpected(std::move(fits.error()));
    S7Pdu job = s7_write_job(0, area, db, start, bytes);
    auto reply = co_await link.exchange(std::move(job));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return s7_write_reply(*reply);
}

// The template bodies are visible only in this source file. These instantiations let other files
// link against them, and a further link type needs its own read and write pair.
template Task<S7Result<std::vector<std::uint8_t>>> s7_read_span_job(S7IsoLink&, std::uint8_t, std::uint16_t,
                                                                    std::uint64_t, std::uint64_t);
template Task<S7Result<std::vector<std::uint8_t>>> s7_read_span_job(S7H1Link&, std::uint8_t, std::uint16_t,
                                                                    std::uint64_t, std::uint64_t);
template Task<S7Result<void>> s7_write_span_job(S7IsoLink&, std::uint8_t, std::uint16_t, std::uint64_t,
                                                std::span<const std::uint8_t>);
template Task<S7Result<void>> s7_write_span_job(S7H1Link&, std::uint8_t, std::uint16_t, std::uint64_t,
                                                std::span<const std::uint8_t>);

}  // namespace wb::io::siemens
