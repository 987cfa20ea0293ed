#include "wirebench/io/modbus/frames.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace wb::modbus {

namespace {

constexpr std::size_t kStreamBuffer = 4096;
constexpr std::size_t kDatagramBuffer = 9216;
// The longest ASCII frame text after ':' that is still read before giving up on it.
constexpr std::size_t kMaxAsciiText = 600;
// Noise before a frame's ':' that is skipped before giving up (a line that never stops talking).
constexpr std::size_t kMaxAsciiNoise = 1024;
constexpr auto kDrainQuiet = std::chrono::milliseconds(50);

ModbusError fault(bool serial, std::string text) {
    return serial ? ModbusError::garbled(std::move(text)) : ModbusError::protocol(std::move(text));
}

}  // namespace

// --- Texts -----------------------------------------------------------------------------------

std::string_view area_name(ModbusArea area) {
    switch (area) {
    case ModbusArea::DiscreteInput: return "DiscreteInput";
    case ModbusArea::Coil: return "Coil";
    case ModbusArea::InputRegister: return "InputRegister";
    case ModbusArea::HoldingRegister: return "HoldingRegister";
    }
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
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) {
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
        const std::size_t at = out.size();
        out.push_back(unit);
        out.push_back(function);
        out.insert(out.end(), data.begin(), data.end());
        const std::uint16_t crc = modbus_crc16(std::span<const std::uint8_t>(out).subspan(at));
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
    out.reserve(framing == ModbusFraming::Ascii ? 2 * data.size() + 9 : data.size() + 8);
    modbus_append_frame(out, framing, transaction_id, unit, function, data);
    return out;
}

// --- Reply checks ----------------------------------------------------------------------------

ModbusResult<std::vector<std::uint8_t>> modbus_read_payload(std::span<const std::uint8_t> reply_data, ModbusArea area,
                                                            std::uint16_t quantity, bool serial) {
    const bool bits = is_bit_area(area);
    const std::size_t expected = bits ? (std::size_t{quantity} + 7) / 8 : 2 * std::size_t{quantity};
    const std::size_t received = reply_data.empty() ? 0 : reply_data[0];
    if (received != expected)
        return std::unexpected(fault(serial, fmt::format("reply carries {} data bytes, {} expected for {} {}", received,
                                                         expected, quantity, bits ? "bits" : "registers")));
    if (reply_data.size() < 1 + expected) return std::unexpected(fault(serial, "short read payload"));
    return std::vector<std::uint8_t>(reply_data.begin() + 1, reply_data.begin() + 1 + static_cast<std::ptrdiff_t>(expected));
}

ModbusResult<void> modbus_check_write_echo(std::string_view operation, std::span<const std::uint8_t> reply_data,
                                           std::uint16_t start, std::uint16_t quantity, bool serial) {
    if (reply_data.size() < 4) return {};
    ByteReader r(reply_data);
    const std::uint16_t got_start = r.u16be();
    const std::uint16_t got_quantity = r.u16be();
    if (got_start == start && got_quantity == quantity) return {};
    return std::unexpected(
        fault(serial, fmt::format("{} ack mismatch: expected addr={:#06x} count={}, got addr={:#06x} count={}",
                                  operation, start, quantity, got_start, got_quantity)));
}

void modbus_swap_register_bytes(ModbusArea area, std::span<std::uint8_t> bytes) {
    if (is_bit_area(area)) return;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
}

// --- The link --------------------------------------------------------------------------------

ModbusLink::ModbusLink(CommPtr stream, ModbusFraming framing)
    : stream_(std::move(stream)), framing_(framing), rx_(kStreamBuffer) {}

ModbusLink::ModbusLink(DatagramPtr datagram, Endpoint peer, std::optional<Duration> reply_timeout,
                       std::uint32_t retries)
    : datagram_(std::move(datagram)),
      peer_(std::move(peer)),
      reply_timeout_(reply_timeout),
      retries_(retries),
      framing_(ModbusFraming::Udp),
      rx_(kDatagramBuffer) {}

ModbusLink::~ModbusLink() = default;
ModbusLink::ModbusLink(ModbusLink&&) noexcept = default;
ModbusLink& ModbusLink::operator=(ModbusLink&&) noexcept = default;

bool ModbusLink::is_connected() const {
    if (stream_) return stream_->is_connected();
    return datagram_ && datagram_->is_connected();
}

Task<ModbusResult<void>> ModbusLink::send(std::span<const std::uint8_t> bytes) {
    auto sent = co_await stream_->write(bytes);
    if (!sent) co_return std::unexpected(ModbusError::from_comm(std::move(sent.error())));
    co_return ModbusResult<void>{};
}

Task<ModbusResult<void>> ModbusLink::fill(std::size_t n) {
    while (rx_end_ - rx_begin_ < n) {
        if (rx_begin_ == rx_end_) {
            rx_begin_ = rx_end_ = 0;
        } else if (rx_.size() - rx_end_ < n + 512) {
            // Keep room for a whole datagram of a connected UDP socket, which one read takes at once.
            std::memmove(rx_.data(), rx_.data() + rx_begin_, rx_end_ - rx_begin_);
            rx_end_ -= rx_begin_;
            rx_begin_ = 0;
        }
        const std::span<std::uint8_t> room(rx_.data() + rx_end_, rx_.size() - rx_end_);
        auto got = co_await stream_->read(room);
        if (!got) co_return std::unexpected(ModbusError::from_comm(std::move(got.error())));
        if (*got == 0) co_return std::unexpected(ModbusError::closed());
        rx_end_ += *got;
    }
    co_return ModbusResult<void>{};
}

Task<void> ModbusLink::drain_line() {
    if (!stream_) co_return;
    drop_buffered();
    co_await stream_->drain_input(kDrainQuiet);
}

Task<ModbusResult<ModbusReply>> ModbusLink::receive_frame() {
    switch (framing_) {
    case ModbusFraming::Rtu: co_return co_await receive_rtu();
    case ModbusFraming::Ascii: co_return co_await receive_ascii();
    default: co_return co_await receive_mbap();
    }
}

Task<ModbusResult<ModbusReply>> ModbusLink::receive_mbap() {
    auto head = co_await fill(6);
    if (!head) co_return std::unexpected(std::move(head.error()));
    ModbusReply reply;
    ByteReader r(std::span<const std::uint8_t>(buffered(), 6));
    reply.transaction_id = r.u16be();
    r.skip(2);
    const std::uint16_t length = r.u16be();
    if (length < 2 || length > kMaxMbapLength) {
        // The stream cannot be followed past a length it cannot trust.
        if (framing_ == ModbusFraming::Mbap) stream_->close();
        drop_buffered();
        if (length < 2) co_return std::unexpected(ModbusError::protocol("empty reply"));
        co_return std::unexpected(ModbusError::protocol(
            fmt::format("reply length {} is more than the {} bytes of a Modbus frame", length, kMaxMbapLength)));
    }
    auto body = co_await fill(6 + std::size_t{length});
    if (!body) co_return std::unexpected(std::move(body.error()));
    const std::uint8_t* p = buffered();
    reply.unit = p[6];
    reply.function = p[7];
    reply.data.assign(p + 8, p + 6 + length);
    consume(6 + std::size_t{length});
    co_return reply;
}

Task<ModbusResult<ModbusReply>> ModbusLink::receive_rtu() {
    auto head = co_await fill(2);
    if (!head) co_return std::unexpected(std::move(head.error()));
    const std::uint8_t function = buffered()[1];
    std::size_t total = 0;  // the whole frame, CRC included
    std::size_t data_len = 0;
    if ((function & 0x80) != 0) {
        total = 5;
        data_len = 1;
    } else if (function >= 1 && function <= 4) {
        auto count = co_await fill(3);
        if (!count) co_return std::unexpected(std::move(count.error()));
        data_len = 1 + std::size_t{buffered()[2]};
        total = 2 + data_len + 2;
    } else {
        total = 8;
        data_len = 4;
    }
    auto rest = co_await fill(total);
    if (!rest) co_return std::unexpected(std::move(rest.error()));
    const std::uint8_t* p = buffered();
    const std::uint16_t calculated = modbus_crc16(std::span<const std::uint8_t>(p, total - 2));
    const auto received = static_cast<std::uint16_t>(p[total - 2] | (p[total - 1] << 8));
    if (calculated != received) {
        consume(total);
        co_return std::unexpected(ModbusError::protocol(
            fmt::format("RTU CRC mismatch: received {:#06x}, calculated {:#06x}", received, calculated)));
    }
    ModbusReply reply;
    reply.unit = p[0];
    reply.function = function;
    reply.data.assign(p + 2, p + 2 + data_len);
    consume(total);
    co_return reply;
}

Task<ModbusResult<ModbusReply>> ModbusLink::receive_ascii() {
    // Up to the start of a frame.
    for (std::size_t skipped = 0;; ++skipped) {
        if (skipped > kMaxAsciiNoise)
            co_return std::unexpected(ModbusError::protocol(fmt::format("no ASCII frame start in {} bytes", skipped)));
        auto one = co_await fill(1);
        if (!one) co_return std::unexpected(std::move(one.error()));
        const bool start = buffered()[0] == ':';
        consume(1);
        if (start) break;
    }
    std::vector<std::uint8_t> text;
    text.reserve(64);
    for (;;) {
        auto one = co_await fill(1);
        if (!one) co_return std::unexpected(std::move(one.error()));
        text.push_back(buffered()[0]);
        consume(1);
        const std::size_t n = text.size();
        if (n >= 2 && text[n - 2] == '\r' && text[n - 1] == '\n') break;
        if (n > kMaxAsciiText) co_return std::unexpected(ModbusError::protocol("ASCII frame too long"));
    }
    if (text.size() < 6) co_return std::unexpected(ModbusError::protocol("invalid ASCII frame terminator"));
    const std::span<const std::uint8_t> hex(text.data(), text.size() - 2);
    if (hex.size() % 2 != 0) co_return std::unexpected(ModbusError::protocol("ASCII frame hex length is odd"));
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(hex.data()), hex.size()))) co_return std::unexpected(ModbusError::protocol("ASCII frame not valid UTF-8"));
    auto decoded = modbus_ascii_unhex(hex);
    if (!decoded) co_return std::unexpected(ModbusError::protocol("ASCII hex decode failed"));
    const std::vector<std::uint8_t>& bytes = *decoded;
    if (bytes.size() < 3) co_return std::unexpected(ModbusError::protocol("ASCII frame payload too short"));
    const std::uint8_t received = bytes.back();
    const std::uint8_t calculated = modbus_lrc(std::span<const std::uint8_t>(bytes).first(bytes.size() - 1));
    if (received != calculated)
        co_return std::unexpected(ModbusError::protocol(
            fmt::format("ASCII LRC mismatch: received {:#04x}, calculated {:#04x}", received, calculated)));
    ModbusReply reply;
    reply.unit = bytes[0];
    reply.function = bytes[1];
    reply.data.assign(bytes.begin() + 2, bytes.end() - 1);
    co_return reply;
}

Task<ModbusResult<ModbusReply>> ModbusLink::exchange_stream(std::span<const std::uint8_t> frame) {
    auto sent = co_await send(frame);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return co_await receive_frame();
}

Task<ModbusResult<ModbusReply>> ModbusLink::exchange_datagram(std::span<const std::uint8_t> frame) {
    for (std::uint64_t attempt = 0; attempt <= retries_; ++attempt) {
        auto sent = co_await datagram_->send_to(frame, peer_);
        if (!sent) co_return std::unexpected(ModbusError::from_comm(std::move(sent.error())));
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            Duration left = Duration::max();
            if (reply_timeout_) {
                left = *reply_timeout_ - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
                if (left <= Duration::zero()) break;
            }
            auto got = co_await datagram_->recv_from(rx_, left);
            if (!got) co_return std::unexpected(ModbusError::from_comm(std::move(got.error())));
            if (!*got) break;
            const std::size_t n = (*got)->count;
            // Only the peer asked can answer; anything else on the socket is not for us.
            if ((*got)->from != peer_) continue;
            if (n < 2 || rx_[0] != frame[0] || rx_[1] != frame[1]) continue;
            if (n < 8) co_return std::unexpected(ModbusError::protocol("short MBAP reply"));
            const std::size_t length = static_cast<std::size_t>(rx_[4]) << 8 | rx_[5];
            if (length < 2) co_return std::unexpected(ModbusError::protocol("empty reply"));
            if (n < length + 6) co_return std::unexpected(ModbusError::protocol("truncated MBAP body"));
            ModbusReply reply;
            reply.transaction_id = static_cast<std::uint16_t>(rx_[0] << 8 | rx_[1]);
            reply.unit = rx_[6];
            reply.function = rx_[7];
            reply.data.assign(rx_.begin() + 8, rx_.begin() + static_cast<std::ptrdiff_t>(length + 6));
            co_return reply;
        }
    }
    ++lost_replies_;
    co_return std::unexpected(ModbusError::lost());
}

Task<ModbusResult<std::vector<std::uint8_t>>> ModbusLink::transaction(std::uint8_t unit, std::uint8_t function,
                                                                      std::span<const std::uint8_t> data) {
    const std::uint16_t id = take_transaction_id();
    tx_.clear();
    modbus_append_frame(tx_, framing_, id, unit, function, data);
    const bool on_serial = serial() && stream_;
    if (on_serial) {
        if (auto it = skipped_slaves_.find(unit); it != skipped_slaves_.end())
            co_return std::unexpected(ModbusError::timeout(it->second, unit, true));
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
            skipped_slaves_[unit] = ms;
            co_await drain_line();
            co_return std::unexpected(ModbusError::timeout(ms, unit, false));
        }
        if (on_serial && e.kind == ModbusError::Kind::Protocol) {
            std::string text = std::move(e.text);
            co_await drain_line();
            co_return std::unexpected(ModbusError::garbled(std::move(text)));
        }
        co_return std::unexpected(std::move(e));
    }

    std::string wrong;
    if (on_serial && unit != 0 && reply->unit != unit) {
        wrong = fmt::format("reply from slave {} to a request for slave {}", reply->unit, unit);
    } else if ((reply->function & 0x80) != 0) {
        const std::uint8_t code = reply->data.empty() ? 0 : reply->data[0];
        co_return std::unexpected(ModbusError::exception(code));
    } else if (reply->function != function) {
        wrong = fmt::format("unexpected function {:#04x} in reply (wanted {:#04x})", reply->function, function);
    }
    if (wrong.empty()) co_return std::move(reply->data);
    if (on_serial) {
        co_await drain_line();
        co_return std::unexpected(ModbusError::garbled(std::move(wrong)));
    }
    co_return std::unexpected(ModbusError::protocol(std::move(wrong)));
}

}  // namespace wb::modbus
