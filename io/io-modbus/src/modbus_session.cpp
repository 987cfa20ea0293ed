/*
 * Carries out polls and writes over a Modbus link. The constructor plans one request per read span
 * of the poller; poll reads the spans one at a time or in pipelined batches and passes the results
 * to finish_poll in span order. Writes go through modbus_write_multiple. Register bytes are low
 * byte first in the image and high byte first on the wire, so both directions swap them. requests_
 * and the poller's spans share their indexes and must stay in step.
 */
#include "modbus_session.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace wb::io::modbus {

namespace {

using SpanBytes = ModbusResult<std::vector<std::uint8_t>>;

// Start and quantity of the request for a byte span, or why no request can address it (a raw
// memory write may name any offset; a truncated start would write somewhere else).
ModbusResult<ModbusRequest> span_request(const ModbusKey& key, std::uint64_t start, std::uint64_t length) {
    // Last byte offset that still maps to an address up to 65535: 8191 for bits, eight to a byte,
    // and 131070 for registers, two bytes each.
    const std::uint64_t last_byte = is_bit_area(key.area) ? 0xFFFF / 8 : 0xFFFF * 2;
    if (start > last_byte)
        return std::unexpected(ModbusError::other(fmt::format(
            "byte offset {} is beyond the {} addresses 0..65535", start, area_name(key.area))));
    return modbus_span_request(key, start, length);
}

// High byte first, as Modbus sends it: start 0x0102 and quantity 3 give 01 02 00 03.
std::array<std::uint8_t, 4> start_quantity(std::uint16_t start, std::uint16_t quantity) {
    return {static_cast<std::uint8_t>(start >> 8), static_cast<std::uint8_t>(start),
            static_cast<std::uint8_t>(quantity >> 8), static_cast<std::uint8_t>(quantity)};
}

poller::SpanResult to_span_result(SpanBytes r) {
    if (r) return poller::SpanResult(std::move(*r));
    return poller::SpanResult(std::unexpect, to_string(r.error()));
}

}  // namespace

// link and key are references held across the wait, so they must outlive the task. The reply is
// checked against the quantity in the request before its bytes are swapped into image order.
Task<ModbusResult<std::vector<std::uint8_t>>> modbus_read_span(ModbusLink& link, const ModbusKey& key,
                                                               std::uint64_t start, std::uint64_t length) {
    auto req = span_request(key, start, length);
    if (!req) co_return std::unexpected(std::move(req.error()));
    const auto data = start_quantity(req->start, req->quantity);
    auto reply = co_await link.transaction(key.slave, read_function(key.area), data);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto payload = modbus_read_payload(*reply, key.area, req->quantity, link.serial());
    if (payload) modbus_swap_register_bytes(key.area, *payload);
    co_return payload;
}

Task<ModbusResult<void>> modbus_write_multiple(ModbusLink& link, const ModbusKey& key, std::uint64_t start,
                                               std::span<const std::uint8_t> bytes) {
    if (key.area == ModbusArea::DiscreteInput || key.area == ModbusArea::InputRegister)
        co_return std::unexpected(ModbusError::other(
            fmt::format("{} is read-only: Modbus has no request that writes discrete inputs or input registers",
                        area_name(key.area))));
    auto req = span_request(key, start, bytes.size());
    if (!req) co_return std::unexpected(std::move(req.error()));
    const bool bits = is_bit_area(key.area);
    const auto head = start_quantity(req->start, req->quantity);
    std::vector<std::uint8_t> data(head.begin(), head.end());
    if (bits) {
        data.push_back(static_cast<std::uint8_t>(bytes.size()));
        data.insert(data.end(), bytes.begin(), bytes.end());
    } else {
        data.push_back(static_cast<std::uint8_t>(2 * req->quantity));
        // Swaps each register from image order to wire order: 34 12 goes out as 12 34. Coil bytes
        // need no swap.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            data.push_back(bytes[i + 1]);
            data.push_back(bytes[i]);
        }
    }
    const std::uint8_t function = bits ? 15 : 16;
    auto reply = co_await link.transaction(key.slave, function, data);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return modbus_check_write_echo(bits ? "write_coils" : "write_registers", *reply, req->start, req->quantity,
                                      link.serial());
}

// requests_ is planned from the base's poller_, which is built first; the poller parameter has
// been moved from by then.
ModbusSession::ModbusSession(ModbusLink link, ModbusPoller poller, std::size_t concurrent_requests)
    : SpanSession(std::move(poller)),
      link_(std::move(link)),
      requests_(modbus_plan_requests(poller_)),
      concurrent_(std::max<std::size_t>(concurrent_requests, 1)) {}

Task<std::vector<ValueUpdate>> ModbusSession::poll() {
    link_.clear_skipped_slaves();
    // The link's count runs on across polls, so only the difference is added to the statistics at
    // the end.
    const std::uint64_t lost_before = link_.lost_replies();
    const auto started = std::chrono::steady_clock::now();
    const auto& spans = poller_.spans();

    std::vector<SpanBytes> reads;
    reads.reserve(spans.size());
    // Batches need a transaction id in each frame to tell replies apart, which RTU and ASCII
    // frames lack.
    const bool pipelined = concurrent_ > 1 && link_.stream() != nullptr &&
                           (link_.framing() == ModbusFraming::Mbap || link_.framing() == ModbusFraming::Udp);
    if (pipelined) {
        // Ten spans with four requests at once make batches of 4, 4 and 2.
        for (std::size_t first = 0; first < spans.size(); first += concurrent_) {
            const std::size_t count = std::min(concurrent_, spans.size() - first);
            co_await read_batch_pipelined(first, count, reads);
        }
    } else {
        for (const auto& span : spans) {
            auto r = co_await modbus_read_span(link_, poller_.key_of(span), span.start, span.length);
            reads.push_back(std::move(r));
        }
    }

    std::vector<poller::SpanResult> results;
    results.reserve(reads.size());
    for (auto& r : reads) results.push_back(to_span_result(std::move(r)));
    auto values = finish_poll(results, started);
    poller_.stats().lost += link_.lost_replies() - lost_before;
    co_return values;
}

// Sends count requests in one go and appends count results to out in request order, whatever order
// the replies come in; poll relies on this to match results to spans.
Task<void> ModbusSession::read_batch_pipelined(std::size_t first, std::size_t count, std::vector<SpanBytes>& out) {
    std::vector<std::uint8_t> frames;
    frames.reserve(count * 12);
    std::vector<std::uint16_t> ids(count);
    std::vector<std::optional<SpanBytes>> results(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ModbusRequest& req = requests_[first + i];
        ids[i] = link_.take_transaction_id();
        const auto data = start_quantity(req.start, req.quantity);
        modbus_append_frame(frames, link_.framing(), ids[i], req.key.slave, read_function(req.key.area), data);
    }

    auto sent = co_await link_.send(frames);
    std::size_t matched = 0;
    if (!sent) {
        const std::string text = to_string(sent.error());
        for (auto& r : results) r.emplace(std::unexpect, ModbusError::protocol(text));
        matched = count;
    }
    // Replies to nothing of this batch are dropped, but not without end: a device that keeps
    // sending them would hold the poll forever.
    std::size_t dropped = 0;
    // With four requests the limit is 16, so the 17th stray reply ends the wait.
    const std::size_t max_dropped = 2 * count + 8;
    while (matched < count && dropped <= max_dropped) {
        auto reply = co_await link_.receive_frame();
        if (!reply) {
            const std::string text = to_string(reply.error());
            // Slots already answered keep their results; one failed receive ends the batch for the
            // rest.
            for (auto& r : results)
                if (!r) r.emplace(std::unexpect, ModbusError::protocol(text));
            break;
        }
        const auto at = std::find(ids.begin(), ids.end(), reply->transaction_id);
        const auto i = static_cast<std::size_t>(at - ids.begin());
        // An unknown id leaves i equal to count, so the end test must come before results[i] is
        // read. A second reply to an answered request is dropped too.
        if (at == ids.end() || results[i]) {
            ++dropped;
            continue;
        }
        // Counted before the checks, since a reply with an error settles its request as well.
        ++matched;
        const ModbusRequest& req = requests_[first + i];
        auto data = modbus_check_reply(std::move(*reply), req.key.slave, read_function(req.key.area), false);
        if (!data) {
            results[i].emplace(std::unexpect, std::move(data.error()));
            continue;
        }
        auto payload = modbus_read_payload(*data, req.key.area, req.quantity, false);
        if (payload) modbus_swap_register_bytes(req.key.area, *payload);
        results[i].emplace(std::move(payload));
    }
    for (auto& r : results) {
        // A slot is still empty here when the drop limit ended the loop with requests open.
        if (!r) r.emplace(std::unexpect, ModbusError::protocol("no response"));
        out.push_back(std::move(*r));
    }
}

}  // namespace wb::io::modbus
