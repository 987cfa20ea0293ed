/*
 * Encodes Modbus requests and runs them one at a time over a byte stream or a UDP socket. A
 * transaction builds its frame in tx_, sends it, waits for the reply and has it checked before the
 * data goes back to the caller. Stream replies collect in rx_ between rx_begin_ and rx_end_, where
 * extract_frame cuts them and bytes behind a frame wait for the next call; datagram replies
 * overwrite rx_ from its start. Serial lines get extra care, because their frames carry no
 * transaction id: stale input is dropped before a request and the line is drained after a fault.
 */
#include "wirebench/io/modbus/frames.hpp"

#include "wirebench/io/modbus/codec.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace wb::io::modbus {

namespace {

// The stream constructor gives rx_ this size and nothing resizes it, so it has to stay well above
// the longest unfinished reply; the codec allows 600 characters of ASCII text and 1024 bytes of
// noise.
constexpr std::size_t kStreamBuffer = 4096;
// One receive takes one whole datagram, so this bounds what fits; a valid MBAP frame needs at most
// 6 + 254 = 260 bytes.
constexpr std::size_t kDatagramBuffer = 9216;
constexpr auto kDrainQuiet = std::chrono::milliseconds(50);

}  // namespace

// --- Texts -----------------------------------------------------------------------------------

std::string_view area_name(ModbusArea area) {
    switch (area) {
    case ModbusArea::DiscreteInput: return "DiscreteInput";
    case ModbusArea::Coil: return "Coil";
    case ModbusArea::InputRegister: return "InputRegister";
    case ModbusArea::HoldingRegister: return "HoldingRegister";
    }
    // Reached only by a value cast from outside the four enumerators, which then counts as a
    // holding register, as in read_function.
    return "HoldingRegister";
}

std::uint8_t read_function(ModbusArea area) {
    switch (area) {
    case ModbusArea::DiscreteInput: return 2;
    case ModbusArea::Coil: return 1;
    case ModbusArea::InputRegister: return 4;
    case ModbusArea::HoldingRegister: return 3;
    }
    return 3;
}

ModbusError ModbusError::from_comm(CommError e) {
    ModbusError m;
    m.kind = Kind::Comm;
    m.comm = std::move(e);
    return m;
}
ModbusError ModbusError::closed() {
    ModbusError m;
    m.kind = Kind::Closed;
    return m;
}
ModbusError ModbusError::protocol(std::string text) {
    ModbusError m;
    m.kind = Kind::Protocol;
    m.text = std::move(text);
    return m;
}
ModbusError ModbusError::exception(std::uint8_t code) {
    ModbusError m;
    m.kind = Kind::Exception;
    m.code = code;
    // The name is stored beside the code, so to_string prints it without another lookup.
    m.text = std::string(modbus_exception_name(code));
    return m;
}
ModbusError ModbusError::lost() {
    ModbusError m;
    m.kind = Kind::Lost;
    return m;
}
ModbusError ModbusError::other(std::string text) {
    ModbusError m;
    m.kind = Kind::Other;
    m.text = std::move(text);
    return m;
}
// `skipped` tells the two uses in transaction apart: false when the slave was asked and stayed
// silent, true when it was not asked at all.
ModbusError ModbusError::timeout(std::uint64_t ms, std::uint8_t slave, bool skipped) {
    ModbusError m;
    m.kind = Kind::Timeout;
    m.timeout_ms = ms;
    m.slave = slave;
    m.skipped = skipped;
    return m;
}
ModbusError ModbusError::garbled(std::string text) {
    ModbusError m;
    m.kind = Kind::Garbled;
    m.text = std::move(text);
    return m;
}

std::string to_string(const ModbusError& e) {
    using K = ModbusError::Kind;
    switch (e.kind) {
    case K::Comm: return fmt::format("comm error: {}", to_string(e.comm));
    case K::Closed: return "connection closed by peer";
    case K::Protocol: return fmt::format("protocol error: {}", e.text);
    // The width 4 includes the "0x" prefix: code 2 gives "modbus exception 0x02: ILLEGAL DATA
    // ADDRESS".
    case K::Exception: return fmt::format("modbus exception {:#04x}: {}", e.code, e.text);
    case K::Lost: return "no reply (lost)";
    case K::Other: return e.text;
    case K::Timeout:
        return fmt::format("no reply from slave {} within {} ms{}", e.slave, e.timeout_ms, e.skipped ? " (skipped)" : "");
    case K::Garbled: return e.text;
    }
    return e.text;
}

std::string_view modbus_exception_name(std::uint8_t code) {
    switch (code) {
    case 1: return "ILLEGAL FUNCTION";
    case 2: return "ILLEGAL DATA ADDRESS";
    case 3: return "ILLEGAL DATA VALUE";
    case 4: return "SLAVE DEVICE FAILURE";
    case 5: return "ACKNOWLEDGE";
    case 6: return "SLAVE DEVICE BUSY";
    case 8: return "MEMORY PARITY ERROR";
    case 10: return "GATEWAY PATH UNAVAILABLE";
    case 11: return "GATEWAY TARGET DEVICE FAILED TO RESPOND";
    default: return "UNKNOWN ERROR";
    }
}

// --- Checksums and frames --------------------------------------------------------------------

std::uint16_t modbus_crc16(std::span<const std::uint8_t> bytes) {
    // Works bit by bit, lowest bit first, with the reflected polynomial 0xA001. The single byte
    // 0x01 gives 0x807E; empty input returns the start value 0xFFFF.
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
            // The low bit has to be read before the shift drops it, since it decides whether the
            // polynomial is applied.
            const bool out = (crc & 1) != 0;
            crc >>= 1;
            if (out) crc ^= 0xA001;
        }
    }
    return crc;
}

std::uint8_t modbus_lrc(std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    // The two's complement makes the sum of all bytes and the LRC 0 modulo 256: bytes adding up to
    // 0x0E give 0xF2.
    return static_cast<std::uint8_t>(0u - sum);
}

std::optional<std::vector<std::uint8_t>> modbus_ascii_unhex(std::span<const std::uint8_t> text) {
    auto digit = [](std::uint8_t c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // Takes two characters per byte, so 'A' '5' becomes 0xA5. An odd last character would be left
    // out unchecked, hence the even length the caller must ensure; empty text gives an empty
    // vector, not none.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

void modbus_append_frame(std::vector<std::uint8_t>& out, ModbusFraming framing, std::uint16_t transaction_id,
                         std::uint8_t unit, std::uint8_t function, std::span<const std::uint8_t> data) {
    switch (framing) {
    case ModbusFraming::Mbap:
    case ModbusFraming::Udp: {
        // The length field counts the unit id and function code besides the data: a read request
        // with 4 data bytes carries 6. The cast keeps 16 bits and nothing here checks the size, so
        // callers keep to the protocol's limits.
        const auto length = static_cast<std::uint16_t>(data.size() + 2);
        const std::array<std::uint8_t, 8> head = {
            static_cast<std::uint8_t>(transaction_id >> 8), static_cast<std::uint8_t>(transaction_id), 0, 0,
            static_cast<std::uint8_t>(length >> 8),         static_cast<std::uint8_t>(length),         unit,
            function};
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), data.begin(), data.end());
        return;
    }
    case ModbusFraming::Rtu: {
        // `out` may already hold earlier requests; the CRC must cover only the bytes from here on.
        const std::size_t at = out.size();
        out.push_back(unit);
        out.push_back(function);
        out.insert(out.end(), data.begin(), data.end());
        // The span is taken after the inserts, because they may reallocate `out`.
        const std::uint16_t crc = modbus_crc16(std::span<const std::uint8_t>(out).subspan(at));
        // The CRC goes out low byte first, unlike the big-endian address and count fields: 0x807E
        // is sent as 7E 80.
        out.push_back(static_cast<std::uint8_t>(crc));
        out.push_back(static_cast<std::uint8_t>(crc >> 8));
        return;
    }
    case ModbusFraming::Ascii: {
        static constexpr char kHex[] = "0123456789ABCDEF";
        auto put = [&out](std::uint8_t b) {
            out.push_back(static_cast<std::uint8_t>(kHex[b >> 4]));
            out.push_back(static_cast<std::uint8_t>(kHex[b & 0x0F]));
        };
        // The LRC is taken over the binary values, not over the hexadecimal characters that go on
        // the wire.
        std::uint8_t sum = static_cast<std::uint8_t>(unit + function);
        for (std::uint8_t b : data) sum = static_cast<std::uint8_t>(sum + b);
        out.push_back(':');
        put(unit);
        put(function);
        for (std::uint8_t b : data) put(b);
        put(static_cast<std::uint8_t>(0u - sum));
        out.push_back('\r');
        out.push_back('\n');
        return;
    }
    }
}

std::vector<std::uint8_t> modbus_encode_frame(ModbusFraming framing, std::uint16_t transaction_id, std::uint8_t unit,
                                              std::uint8_t function, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    // ASCII needs ':' (1), unit, function and LRC (2 each) and CR LF (2), so 9 plus two characters
    // per data byte. The 8 is the MBAP head and more than the 4 extra bytes of RTU.
    out.reserve(framing == ModbusFraming::Ascii ? 2 * data.size() + 9 : data.size() + 8);
    modbus_append_frame(out, framing, transaction_id, unit, function, data);
    return out;
}

void modbus_swap_register_bytes(ModbusArea area, std::span<std::uint8_t> bytes) {
    if (is_bit_area(area)) return;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
}

// --- The link --------------------------------------------------------------------------------

ModbusLink::ModbusLink(CommPtr stream, ModbusFraming framing)
    : stream_(std::move(stream)), framing_(framing), rx_(kStreamBuffer) {}

// stream_ stays null here, which is how the other methods tell the two kinds of link apart. The
// fixed Udp framing also keeps serial() false.
ModbusLink::ModbusLink(DatagramPtr datagram, Endpoint peer, std::optional<Duration> reply_timeout,
                       std::uint32_t retries)
    : datagram_(std::move(datagram)),
      peer_(std::move(peer)),
      reply_timeout_(reply_timeout),
      retries_(retries),
      framing_(ModbusFraming::Udp),
      rx_(kDatagramBuffer) {}

ModbusLink::~ModbusLink() = default;
// A running transaction refers to this object, so a link must not be moved while one is pending.
// The moved-from link has lost its buffer but keeps its old rx_begin_ and rx_end_; only destroy it
// or assign to it.
ModbusLink::ModbusLink(ModbusLink&&) noexcept = default;
ModbusLink& ModbusLink::operator=(ModbusLink&&) noexcept = default;

bool ModbusLink::is_connected() const {
    if (stream_) return stream_->is_connected();
    return datagram_ && datagram_->is_connected();
}

// For stream links only, as stream_ is used unchecked. The bytes are not copied here and must live
// until the write is done; transaction passes its member tx_ for that.
Task<ModbusResult<void>> ModbusLink::send(std::span<const std::uint8_t> bytes) {
    auto sent = co_await stream_->write(bytes);
    if (!sent) co_return std::unexpected(ModbusError::from_comm(std::move(sent.error())));
    co_return ModbusResult<void>{};
}

Task<ModbusResult<void>> ModbusLink::read_more() {
    // With nothing pending, the whole buffer is free again without moving a byte. Otherwise the
    // pending bytes move to the front once less than half is free: with 3000 to 3100 pending, 996
    // bytes are free, and after the move 3996.
    if (rx_begin_ == rx_end_) {
        rx_begin_ = rx_end_ = 0;
    } else if (rx_.size() - rx_end_ < rx_.size() / 2) {
        // The codec never leaves half the buffer pending, so this always makes room (a connected
        // UDP socket hands over a whole datagram with one read).
        std::memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
        // rx_end_ must be corrected first, while rx_begin_ still holds the old offset.
        rx_end_ -= rx_begin_;
        rx_begin_ = 0;
    }
    const std::span<std::uint8_t> room(rx_.data() + rx_end_, rx_.size() - rx_end_);
    auto got = co_await stream_->read(room);
    if (!got) co_return std::unexpected(ModbusError::from_comm(std::move(got.error())));
    // Reading 0 bytes as the end of the stream relies on `room` not being empty.
    if (*got == 0) co_return std::unexpected(ModbusError::closed());
    rx_end_ += *got;
    co_return ModbusResult<void>{};
}

Task<void> ModbusLink::drain_line() {
    if (!stream_) co_return;
    // Bytes already read into rx_ belong to the faulty exchange too; draining only the transport
    // would leave them for the next reply.
    drop_buffered();
    co_await stream_->drain_input(kDrainQuiet);
}

// Looks at the buffered bytes before reading, so a frame that came along with an earlier one is
// returned without touching the stream.
Task<ModbusResult<ModbusReply>> ModbusLink::receive_frame() {
    for (;;) {
        ModbusCut cut = extract_frame(framing_, FrameDirection::Reply, buffered());
        switch (cut.status) {
        case ModbusCut::Status::Complete: consume(cut.consumed); co_return std::move(cut.frame);
        case ModbusCut::Status::Error:
            if (cut.stream_lost) {
                // The stream cannot be followed past a length it cannot trust.
                if (framing_ == ModbusFraming::Mbap) stream_->close();
                // A stream in Udp framing gets here too but stays open, since its next datagram
                // begins with a header of its own.
                drop_buffered();
            } else {
                // Only the bad frame goes; what follows it stays buffered for the next call.
                consume(cut.consumed);
            }
            co_return std::unexpected(std::move(*cut.error));
        case ModbusCut::Status::NeedMore: break;
        }
        // Drops leading noise while the frame is still incomplete, so that noise does not fill the
        // buffer.
        consume(cut.consumed);
        auto more = co_await read_more();
        if (!more) co_return std::unexpected(std::move(more.error()));
    }
}

Task<ModbusResult<ModbusReply>> ModbusLink::exchange_stream(std::span<const std::uint8_t> frame) {
    auto sent = co_await send(frame);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return co_await receive_frame();
}

Task<ModbusResult<ModbusReply>> ModbusLink::exchange_datagram(std::span<const std::uint8_t> frame) {
    // `retries_` counts the extra sends: 1 means two attempts, each with the full reply timeout.
    // The 64-bit counter lets the loop end even for the largest 32-bit retry count.
    for (std::uint64_t attempt = 0; attempt <= retries_; ++attempt) {
        // Each attempt sends the same bytes with the same transaction id, so a late answer to the
        // first attempt still counts during the second.
        auto sent = co_await datagram_->send_to(frame, peer_);
        if (!sent) co_return std::unexpected(ModbusError::from_comm(std::move(sent.error())));
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            Duration left = Duration::max();
            if (reply_timeout_) {
                // The time left is measured from the send, so foreign datagrams that are skipped
                // below do not prolong the wait.
                left = *reply_timeout_ - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
                if (left <= Duration::zero()) break;
            }
            auto got = co_await datagram_->recv_from(rx_, left);
            if (!got) co_return std::unexpected(ModbusError::from_comm(std::move(got.error())));
            // No datagram arrived in time: leaves the inner loop and goes on to the next attempt.
            if (!*got) break;
            const std::size_t n = (*got)->count;
            // Only the peer asked can answer; anything else on the socket is not for us.
            if ((*got)->from != peer_) continue;
            // The first two bytes are the transaction id; a mismatch is typically a late reply to
            // an earlier request. The size test comes first, so that bytes left in rx_ by an older
            // datagram are not compared.
            if (n < 2 || rx_[0] != frame[0] || rx_[1] != frame[1]) continue;
            // A matching datagram ends the exchange even when it is malformed; its error is
            // returned without another attempt.
            co_return modbus_parse_datagram_reply(std::span<const std::uint8_t>(rx_).first(n));
        }
    }
    // Counts once per transaction, after the last attempt, and not for socket errors.
    ++lost_replies_;
    co_return std::unexpected(ModbusError::lost());
}

Task<ModbusResult<std::vector<std::uint8_t>>> ModbusLink::transaction(std::uint8_t unit, std::uint8_t function,
                                                                      std::span<const std::uint8_t> data) {
    const std::uint16_t id = take_transaction_id();
    tx_.clear();
    // `data` is copied into tx_ before anything is awaited, and tx_ keeps the frame alive during
    // the exchange and any resends.
    modbus_append_frame(tx_, framing_, id, unit, function, data);
    const bool on_serial = serial() && stream_;
    if (on_serial) {
        // The slave timed out earlier, so nothing is sent and its recorded timeout is reported
        // again. This saves waiting once more for each request to a dead slave, until
        // clear_skipped_slaves is called.
        if (auto it = skipped_slaves_.find(unit); it != skipped_slaves_.end())
            co_return std::unexpected(ModbusError::timeout(it->second, unit, true));
        // A late reply to an earlier request would otherwise be taken for the answer to this one.
        // It can wait in rx_ or still in the transport, so both are emptied.
        drop_buffered();
        co_await stream_->discard_input();
    }

    ModbusResult<ModbusReply> reply;
    if (datagram_) {
        reply = co_await exchange_datagram(tx_);
    } else {
        reply = co_await exchange_stream(tx_);
    }
    if (!reply) {
        ModbusError& e = reply.error();
        if (on_serial && e.kind == ModbusError::Kind::Comm && e.comm.kind == CommError::Kind::Timeout) {
            const std::uint64_t ms = e.comm.timeout_ms;
            // Remembers the slave for later calls; the drain that follows keeps a late reply away
            // from the next slave's request.
            skipped_slaves_[unit] = ms;
            co_await drain_line();
            co_return std::unexpected(ModbusError::timeout(ms, unit, false));
        }
        // On a serial line a protocol fault becomes Garbled, which marks it as worth another
        // attempt. After the drain the next request starts on a quiet line.
        if (on_serial && e.kind == ModbusError::Kind::Protocol) {
            std::string text = std::move(e.text);
            co_await drain_line();
            co_return std::unexpected(ModbusError::garbled(std::move(text)));
        }
        // Other errors, such as a closed connection or a lost datagram, pass unchanged and without
        // a drain.
        co_return std::unexpected(std::move(e));
    }

    auto checked = modbus_check_reply(std::move(*reply), unit, function, on_serial);
    // A reply from another slave or to another function on a serial line may have more behind it.
    if (!checked && checked.error().kind == ModbusError::Kind::Garbled) co_await drain_line();
    // A device's exception also comes back as an error here, but without a drain: it is a proper
    // answer, and the line is in step.
    co_return checked;
}

}  // namespace wb::io::modbus
