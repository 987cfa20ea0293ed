#pragma once
// The wire layer of the Modbus driver: the four framings (MBAP over TCP, MBAP datagrams over
// UDP, RTU and ASCII on serial lines), one request/reply transaction on a link, and the error
// every Modbus operation reports.
//
// All 16-bit fields on the wire are big-endian. A reply's "data" is everything after its
// function code (for a read: the byte count, then the values).

#include "wirebench/core/comm.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wb::io::modbus {

enum class ModbusFraming : std::uint8_t { Mbap = 0, Udp = 1, Rtu = 2, Ascii = 3 };

// The four tables of a Modbus device, by their codes.
enum class ModbusArea : std::uint8_t { DiscreteInput = 0, Coil = 1, InputRegister = 2, HoldingRegister = 3 };

// "DiscreteInput", "Coil", "InputRegister", "HoldingRegister".
std::string_view area_name(ModbusArea area);
inline bool is_bit_area(ModbusArea area) { return area == ModbusArea::DiscreteInput || area == ModbusArea::Coil; }
// The read function code of an area: 2, 1, 4, 3.
std::uint8_t read_function(ModbusArea area);

// The most one request may carry (the protocol's own limits).
inline constexpr std::uint16_t kMaxReadBits = 2000;
inline constexpr std::uint16_t kMaxReadRegisters = 125;
inline constexpr std::uint16_t kMaxWriteBits = 1968;
inline constexpr std::uint16_t kMaxWriteRegisters = 123;
// The longest MBAP length field of a valid frame: unit id, function code and 252 data bytes.
inline constexpr std::uint16_t kMaxMbapLength = 254;

// The error of the wire layer and of the whole Modbus session.
struct ModbusError {
    enum class Kind : std::uint8_t {
        Comm,       // "comm error: {}"
        Closed,     // "connection closed by peer"
        Protocol,   // "protocol error: {}"
        Exception,  // "modbus exception {:#04x}: {}"
        Lost,       // "no reply (lost)"
        Other,      // "{}"
        Timeout,    // "no reply from slave {} within {} ms" [+ " (skipped)"]
        Garbled,    // "{}": a protocol fault on a serial line, worth another attempt
    };

    Kind kind = Kind::Other;
    CommError comm;                // Comm
    std::string text;              // Protocol, Other, Garbled; the exception's name
    std::uint8_t code = 0;         // Exception
    std::uint64_t timeout_ms = 0;  // Timeout
    std::uint8_t slave = 0;        // Timeout
    bool skipped = false;          // Timeout

    static ModbusError from_comm(CommError e);
    static ModbusError closed();
    static ModbusError protocol(std::string text);
    static ModbusError exception(std::uint8_t code);
    static ModbusError lost();
    static ModbusError other(std::string text);
    static ModbusError timeout(std::uint64_t ms, std::uint8_t slave, bool skipped);
    static ModbusError garbled(std::string text);
    friend bool operator==(const ModbusError&, const ModbusError&) = default;
};

std::string to_string(const ModbusError& e);

template <class T>
using ModbusResult = std::expected<T, ModbusError>;

// "ILLEGAL FUNCTION", ... ; "UNKNOWN ERROR" for codes without a name.
std::string_view modbus_exception_name(std::uint8_t code);

// CRC-16/MODBUS (RTU) and the longitudinal redundancy check (ASCII) over unit id, function code
// and data.
std::uint16_t modbus_crc16(std::span<const std::uint8_t> bytes);
std::uint8_t modbus_lrc(std::span<const std::uint8_t> bytes);

// The bytes an ASCII frame's hexadecimal text stands for (an even number of digits, either
// case); none when a character is no hexadecimal digit.
std::optional<std::vector<std::uint8_t>> modbus_ascii_unhex(std::span<const std::uint8_t> text);

// One frame in the given framing. The transaction id is used by Mbap and Udp only.
std::vector<std::uint8_t> modbus_encode_frame(ModbusFraming framing, std::uint16_t transaction_id, std::uint8_t unit,
                                              std::uint8_t function, std::span<const std::uint8_t> data);
// The same, appended to `out` (several requests sent with one write).
void modbus_append_frame(std::vector<std::uint8_t>& out, ModbusFraming framing, std::uint16_t transaction_id,
                         std::uint8_t unit, std::uint8_t function, std::span<const std::uint8_t> data);

// A request or reply as it arrived. The transaction and protocol ids are 0 for the serial
// framings.
struct ModbusFrame {
    std::uint16_t transaction_id = 0;
    std::uint16_t protocol_id = 0;
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    std::vector<std::uint8_t> data;  // after the function code, without checksum
    friend bool operator==(const ModbusFrame&, const ModbusFrame&) = default;
};
using ModbusReply = ModbusFrame;

// The checks every reply to a request passes before its data is used: on a serial line (and
// slave id not 0) the reply's unit must be the slave asked; a function code with bit 7 set is
// the device's exception (code = first data byte, 0 without one); any other function code than
// the request's is a fault. Faults are Garbled on a serial line and Protocol otherwise; the
// transaction id is the caller's business (a single MBAP transaction does not compare it, the
// pipelined poll matches replies by it, UDP skips foreign ones).
ModbusResult<std::vector<std::uint8_t>> modbus_check_reply(ModbusReply reply, std::uint8_t unit,
                                                           std::uint8_t function, bool serial);

// The data bytes of a read reply: `quantity` bits or registers, the byte count checked.
// Failures are Garbled on a serial line and Protocol otherwise.
ModbusResult<std::vector<std::uint8_t>> modbus_read_payload(std::span<const std::uint8_t> reply_data, ModbusArea area,
                                                            std::uint16_t quantity, bool serial);
// The echo check of a write reply; `operation` is "write_coils" or "write_registers". Reply data
// shorter than 4 bytes is accepted unchecked.
ModbusResult<void> modbus_check_write_echo(std::string_view operation, std::span<const std::uint8_t> reply_data,
                                           std::uint16_t start, std::uint16_t quantity, bool serial);
// Register areas: swaps the two bytes of every 16-bit word (the memory image holds registers low
// byte first, the wire high byte first); an odd last byte stays. Bit areas: nothing.
void modbus_swap_register_bytes(ModbusArea area, std::span<std::uint8_t> bytes);

// The request and reply channel of one Modbus session: a byte stream in one of the framings, or
// a UDP endpoint with its peer. Runs one transaction at a time; owned by its session.
class ModbusLink {
public:
    // A stream link: TCP (Mbap), a connected UDP socket (Udp, read like Mbap) or a serial line.
    ModbusLink(CommPtr stream, ModbusFraming framing);
    // A datagram link (framing Udp). No timeout: every attempt waits until a reply comes.
    ModbusLink(DatagramPtr datagram, Endpoint peer, std::optional<Duration> reply_timeout, std::uint32_t retries);
    ~ModbusLink();
    ModbusLink(ModbusLink&&) noexcept;
    ModbusLink& operator=(ModbusLink&&) noexcept;

    ModbusFraming framing() const { return framing_; }
    bool serial() const { return framing_ == ModbusFraming::Rtu || framing_ == ModbusFraming::Ascii; }
    bool is_datagram() const { return datagram_ != nullptr; }
    bool is_connected() const;
    // The stream, or null for a datagram link.
    Comm* stream() const { return stream_.get(); }

    // Takes the next transaction id (0, 1, ... 65535, 0, ...).
    std::uint16_t take_transaction_id() { return next_transaction_id_++; }
    std::uint16_t next_transaction_id() const { return next_transaction_id_; }
    // Replies that never came on the datagram link (never reset).
    std::uint64_t lost_replies() const { return lost_replies_; }
    // Forgets the slaves that timed out (the session does so before every poll and write).
    void clear_skipped_slaves() { skipped_slaves_.clear(); }

    // One complete request and reply: the reply data, or the error. Serial lines skip a slave
    // that already timed out during this call and drain the line after a fault.
    Task<ModbusResult<std::vector<std::uint8_t>>> transaction(std::uint8_t unit, std::uint8_t function,
                                                              std::span<const std::uint8_t> data);

    // Stream links: one reply, cut by extract_frame from what the stream delivers; bytes behind it
    // stay for the next call. An MBAP length that cannot be trusted drops the buffer and closes a
    // TCP link.
    Task<ModbusResult<ModbusReply>> receive_frame();
    // Stream links: hands bytes to the transport.
    Task<ModbusResult<void>> send(std::span<const std::uint8_t> bytes);
    // Stream links: drops input until the line has been quiet for 50 ms. Datagram links: nothing.
    Task<void> drain_line();

private:
    // Reads once more into rx_ behind what waits there; Closed when the stream ends.
    Task<ModbusResult<void>> read_more();
    std::span<const std::uint8_t> buffered() const { return {rx_.data() + rx_begin_, rx_end_ - rx_begin_}; }
    Task<ModbusResult<ModbusReply>> exchange_datagram(std::span<const std::uint8_t> frame);
    Task<ModbusResult<ModbusReply>> exchange_stream(std::span<const std::uint8_t> frame);
    void consume(std::size_t n) { rx_begin_ += n; }
    void drop_buffered() { rx_begin_ = rx_end_ = 0; }

    CommPtr stream_;
    DatagramPtr datagram_;
    Endpoint peer_;
    std::optional<Duration> reply_timeout_;
    std::uint32_t retries_ = 0;
    std::uint64_t lost_replies_ = 0;
    ModbusFraming framing_;
    std::uint16_t next_transaction_id_ = 0;
    std::unordered_map<std::uint8_t, std::uint64_t> skipped_slaves_;
    // Bytes read from the stream but not yet taken by a frame, or one received datagram.
    std::vector<std::uint8_t> rx_;
    std::size_t rx_begin_ = 0;
    std::size_t rx_end_ = 0;
    std::vector<std::uint8_t> tx_;
};

}  // namespace wb::io::modbus
