/*
 * Plays the PLC's half of a connection: it decodes framed requests into FakeRequest and replies
 * from the tables in FakePlc. serve takes two plaintext steps, connection confirm and TLS start,
 * then passes the encrypted link to serve_frames, which extracts, parses, records and answers
 * until the link ends or a request does not parse. Replies depend on state kept in FakePlc: the
 * number of recorded requests decides when the link is closed, and item_writes picks the scripted
 * write errors. A client must wait for each reply before it sends the next request.
 */
#include "fake_plc.hpp"

#include "wirebench/tls/tls_comm.hpp"

namespace wb::io::siemens_plus::test {

// Skips every character that is not a hex digit, so spacing is free, and pairs the digits in
// order: "0 0 1F" gives 00 1F. A digit left over at the end is dropped.
Bytes hex(std::string_view text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

namespace {

// A read may return fewer bytes than asked for, so it repeats until the buffer is full. A failed
// read and one of zero bytes both mean the link is gone.
Task<bool> read_exactly(Comm& c, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = co_await c.read(buf.subspan(got));
        if (!n || *n == 0) co_return false;
        got += *n;
    }
    co_return true;
}

// The length in bytes 2 and 3 includes the four header bytes: 03 00 00 0B means 11 in all, so 7
// more are read. Reading no further leaves the TLS bytes that follow on the link.
Task<std::optional<Bytes>> read_tpkt(Comm& c) {
    Bytes b(4);
    const bool head = co_await read_exactly(c, b);
    if (!head) co_return std::nullopt;
    b.resize((std::size_t{b[2]} << 8) | b[3]);
    const bool rest = co_await read_exactly(c, std::span(b).subspan(4));
    if (!rest) co_return std::nullopt;
    co_return b;
}

std::optional<FakeRequest> parse_request(const Bytes& frame_body) {
    FakeRequest q;
    PlusReader r(frame_body);
    q.version = *r.u8();
    if (r.u8() != 0x31) return std::nullopt;
    (void)r.u16();
    q.function = *r.u16();
    (void)r.u16();
    q.sequence = *r.u16();
    q.session = *r.u32();
    (void)r.u8();
    // A create request is answered from FakePlc alone, so its body is left undecoded.
    if (q.function == 0x04CA) return q;
    q.object = *r.u32();
    auto count = vlq_read_u32(r);
    (void)vlq_read_u32(r);
    if (q.object != 0) {  // the session-version write: attribute address, one value
        (void)vlq_read_u32(r);
        (void)vlq_read_u32(r);
        auto v = s7p_read_pvalue(r);
        if (!v) return std::nullopt;
        q.values.push_back(*v->raw);
        return q;
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
        ItemAddress a;
        a.symbol_crc = *vlq_read_u32(r);
        a.area = *vlq_read_u32(r);
        // The count covers the sub-area as well as the LIDs, which is why the loop starts at 1: a
        // count of 2 means the sub-area and one LID.
        auto n = *vlq_read_u32(r);
        a.sub_area = *vlq_read_u32(r);
        for (std::uint32_t j = 1; j < n; ++j) a.lids.push_back(*vlq_read_u32(r));
        q.items.push_back(std::move(a));
    }
    if (q.function == 0x0542) {
        for (std::uint32_t i = 0; i < *count; ++i) {
            (void)vlq_read_u32(r);
            auto v = s7p_read_pvalue(r);
            if (!v) return std::nullopt;
            q.values.push_back(*v->raw);
        }
        (void)r.u8();
    }
    (void)r.bytes(23);
    auto integrity = vlq_read_u32(r);
    if (integrity) q.integrity = *integrity;
    return q;
}

void reply_header(ByteWriter& w, const FakeRequest& q) {
    w.u8(0x32).u16be(0).u16be(q.function).u16be(0).u16be(q.sequence).u8(0x34);
}

Bytes answer(FakePlc& plc, const FakeRequest& q) {
    ByteWriter w;
    reply_header(w, q);
    if (q.function == 0x04CA) {
        vlq_write_u64(w, plc.create_return);
        w.u8(1);
        vlq_write_u32(w, plc.session_id);
        PObject o{0, 0x123, 0, 0, {}, {}};
        if (!plc.omit_session_version) {
            PlusReader r(plc.session_version);
            o.attributes.emplace_back(306, *s7p_read_pvalue(r));
        }
        s7p_write_object(w, o);
        return w.take();
    }
    if (q.function == 0x0542) {
        std::uint64_t rv = 0;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> errors;
        if (q.object != 0) {
            rv = plc.version_write_return;
        } else {
            // Only item writes advance the index. The session-version write takes the branch
            // above, so the first item write is number 0.
            const std::size_t index = plc.item_writes++;
            if (auto it = plc.write_returns.find(index); it != plc.write_returns.end()) rv = it->second;
            for (const auto& [key, code] : plc.write_errors) {
                if (key.first == index) errors.emplace_back(key.second, code);
            }
        }
        vlq_write_u64(w, rv);
        for (const auto& [k, code] : errors) {
            vlq_write_u32(w, k);
            vlq_write_u64(w, code);
        }
        vlq_write_u32(w, 0);
        vlq_write_u32(w, q.integrity.value_or(0));
        return w.take();
    }
    vlq_write_u64(w, 0);
    // Items are numbered from 1 because a zero ends the list. An item found in neither table
    // appears in neither list, which is how a test gets a missing value.
    for (std::size_t i = 0; i < q.items.size(); ++i) {
        auto it = plc.values.find({q.items[i].area, q.items[i].lids});
        if (it == plc.values.end()) continue;
        vlq_write_u32(w, static_cast<std::uint32_t>(i + 1));
        w.bytes(it->second);
    }
    vlq_write_u32(w, 0);
    for (std::size_t i = 0; i < q.items.size(); ++i) {
        auto it = plc.item_errors.find({q.items[i].area, q.items[i].lids});
        if (it == plc.item_errors.end()) continue;
        vlq_write_u32(w, static_cast<std::uint32_t>(i + 1));
        vlq_write_u64(w, it->second);
    }
    vlq_write_u32(w, 0);
    vlq_write_u32(w, q.integrity.value_or(0));
    return w.take();
}

}  // namespace

Task<void> FakePlc::serve_frames(Comm& link) {
    Bytes received;
    std::vector<std::uint8_t> block(16384);
    for (;;) {
        auto cut = plus_extract_frame(received);
        if (!cut) co_return;
        if (!*cut) {
            auto n = co_await link.read(block);
            if (!n || *n == 0) co_return;
            received.insert(received.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
            continue;
        }
        received.clear();
        auto q = parse_request(**cut);
        if (!q) co_return;
        // Checked before the request is recorded, so close_at = 3 closes on the fourth request and
        // leaves three recorded. The count stands still when keep_requests is off.
        if (close_at && *close_at == requests.size()) {
            link.close();
            co_return;
        }
        if (keep_requests) requests.push_back(*q);
        const Bytes frame = s7plus_frame(q->version, answer(*this, *q));
        // Rounded up, so 100 bytes in 3 pieces go out as 34, 34 and 32. A very short frame can
        // take fewer writes than asked for; pieces must be at least 1.
        const std::size_t step = (frame.size() + pieces - 1) / pieces;
        for (std::size_t at = 0; at < frame.size(); at += step) {
            std::span<const std::uint8_t> piece(frame.data() + at, std::min(step, frame.size() - at));
            auto sent = co_await link.write(piece);
            if (!sent) co_return;
        }
    }
}

Task<void> FakePlc::serve(CommPtr link, const void* server_tls) {
    auto cr = co_await read_tpkt(*link);
    if (!cr) co_return;
    const Bytes confirm = disconnect_instead_of_confirm ? hex("03 00 00 0B 06 80 00 01 00 00 00") : hex("03 00 00 0B 06 D0 00 01 00 01 00");
    auto confirmed = co_await link->write(confirm);
    if (!confirmed) co_return;
    auto start = co_await read_tpkt(*link);
    if (!start) co_return;
    const Bytes started = hex("03 00 00 0F 02 F0 80 72 01 00 00 72 01 00 00");
    auto answered = co_await link->write(started);
    if (!answered) co_return;

    auto conn = tls::TlsConnection::server(*static_cast<const tls::ServerTls*>(server_tls));
    if (!conn) co_return;
    // The handshake takes over the link, so all later traffic has to go through the object it
    // returns.
    auto shaken = co_await tls::TlsComm::handshake(std::move(link), std::move(*conn));
    if (!shaken) co_return;
    tls_done = true;
    co_await serve_frames(**shaken);
}

}  // namespace wb::io::siemens_plus::test
