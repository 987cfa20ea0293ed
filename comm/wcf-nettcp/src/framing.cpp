// net.tcp framing codec.

#include "wirebench/wcf/framing.hpp"

#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

namespace wb::wcf {

// Builds and recognises net.tcp records as plain functions over byte buffers, with no I/O and no
// state kept between calls. The readers that return a record look only at the front of the buffer
// and answer in three ways: a result, an empty optional while the record is not whole yet, or a
// FramingError. A caller therefore adds bytes and calls again from the same start, dropping bytes
// only by the count a successful result reports. Text and payload lengths are held against a limit
// before the rest of the record is waited for.
std::string via_uri(std::string_view host, std::uint16_t port, std::string_view path) {
    if (port == kDefaultNetTcpPort) return fmt::format("net.tcp://{}/{}", host, path);
    return fmt::format("net.tcp://{}:{}/{}", host, port, path);
}

void write_7bit_int(Bytes& out, std::uint32_t value) { write_mb_int(out, value); }

std::expected<std::optional<Int7>, WcfError> read_7bit_int(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    // Low group first, seven bits a byte: AC 02 gives 0x2C | (2 << 7) = 300 with length 2. Five
    // groups cover 32 bits, so a fifth byte that still asks for another ends in the error below.
    for (std::size_t i = 0; i < 5; ++i) {
        if (i >= bytes.size()) return std::optional<Int7>{};
        const std::uint8_t b = bytes[i];
        value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return std::optional<Int7>{Int7{value, i + 1}};
    }
    return std::unexpected(WcfError::framing("Invalid 7-bit encoded int"));
}

Bytes preamble_bytes(std::string_view via) {
    // extract_client_preamble accepts the records in exactly this order, so a change here needs
    // the same change there.
    Bytes out{kRecordVersion, 0x01, 0x00, kRecordMode, kModeDuplex, kRecordVia};
    write_7bit_int(out, static_cast<std::uint32_t>(via.size()));
    out.insert(out.end(), via.begin(), via.end());
    out.insert(out.end(), {kRecordKnownEncoding, kEncodingBinarySession, kRecordPreambleEnd});
    return out;
}

Bytes sized_envelope(std::span<const std::uint8_t> message) {
    Bytes out;
    out.reserve(message.size() + 8);
    out.push_back(kRecordSizedEnvelope);
    // The length counts the header byte as well: a 300-byte message is announced as 301, written
    // AD 02.
    write_7bit_int(out, static_cast<std::uint32_t>(message.size() + 1));
    out.push_back(0x00);
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

Bytes sized_envelope_payload(std::span<const std::uint8_t> payload) {
    Bytes out;
    // One type byte and at most five length bytes come before the payload.
    out.reserve(payload.size() + 6);
    out.push_back(kRecordSizedEnvelope);
    write_7bit_int(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes fault_record(std::string_view text) {
    Bytes out{kRecordFault};
    write_7bit_int(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

namespace {

// Walks from sequence to sequence until one has length 0, which marks the bad index. Called only
// for text that already failed validation, so the last return is a fallback.
std::string first_invalid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = utf8_sequence_length(p + i, s.size() - i);
        if (n == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        i += n;
    }
    return "invalid utf-8";
}

}  // namespace

std::expected<std::optional<std::size_t>, WcfError> check_preamble_reply(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::optional<std::size_t>{};
    const std::uint8_t b = bytes[0];
    if (b == kRecordPreambleAck) return std::optional<std::size_t>{1};
    if (b != kRecordFault) {
        return std::unexpected(
            WcfError::framing(fmt::format("Expected PreambleAck (0x0B) or Fault (0x08), got 0x{:02X}", b)));
    }
    auto len = read_7bit_int(bytes.subspan(1));
    if (!len) return std::unexpected(len.error());
    if (!*len) return std::optional<std::size_t>{};
    // Tested as soon as the length is known, so an oversized announcement fails at once instead of
    // making the caller buffer towards it.
    if ((*len)->value > kMaxFaultBytes) {
        return std::unexpected(WcfError::framing(
            fmt::format("Fault text of {} bytes exceeds the limit of {} bytes", (*len)->value, kMaxFaultBytes)));
    }
    // These bytes were all read above, so start never passes bytes.size() and the subtraction
    // below cannot wrap.
    const std::size_t start = 1 + (*len)->length;
    if (bytes.size() - start < (*len)->value) return std::optional<std::size_t>{};
    std::string_view text(reinterpret_cast<const char*>(bytes.data() + start), (*len)->value);
    if (!is_valid_utf8(text)) {
        return std::unexpected(WcfError::framing(fmt::format("Invalid UTF8 string: {}", first_invalid_utf8(text))));
    }
    // Even a well-formed fault comes back as an error; a value from this function means the ack
    // and nothing else.
    return std::unexpected(WcfError::framing(fmt::format("Server returned framing fault: {}", text)));
}

std::expected<std::optional<EnvelopeFrame>, WcfError> extract_sized_envelope(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::optional<EnvelopeFrame>{};
    if (bytes[0] != kRecordSizedEnvelope) {
        return std::unexpected(WcfError::framing(fmt::format("Expected SizedEnvelope (0x06), got 0x{:02X}", bytes[0])));
    }
    auto len = read_7bit_int(bytes.subspan(1));
    if (!len) return std::unexpected(len.error());
    if (!*len) return std::optional<EnvelopeFrame>{};
    if ((*len)->value > kMaxRecordBytes) {
        return std::unexpected(WcfError::framing(
            fmt::format("Record of {} bytes exceeds the limit of {} bytes", (*len)->value, kMaxRecordBytes)));
    }
    const std::size_t start = 1 + (*len)->length;
    if (bytes.size() - start < (*len)->value) return std::optional<EnvelopeFrame>{};
    // The payload is a view into the caller's buffer, to be used or copied before that buffer
    // changes. For 06 03 00 AA BB, start is 2, the payload is the last three bytes and consumed is
    // 5.
    return std::optional<EnvelopeFrame>{EnvelopeFrame{bytes.subspan(start, (*len)->value), start + (*len)->value}};
}

bool envelope_header_complete(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return false;
    auto len = read_7bit_int(bytes.subspan(1));
    // A malformed length gives false just like a short one.
    return len && *len;
}

std::expected<std::optional<ClientPreamble>, WcfError> extract_client_preamble(std::span<const std::uint8_t> bytes) {
    using R = std::optional<ClientPreamble>;
    ClientPreamble p;
    std::size_t i = 0;
    // False means the buffer ended, an error means another record type stands here, and true means
    // the type byte was stepped over.
    auto expect = [&](std::uint8_t type) -> std::expected<bool, WcfError> {
        if (i >= bytes.size()) return false;
        if (bytes[i] != type) {
            return std::unexpected(WcfError::framing(fmt::format("Expected record 0x{:02X}, got 0x{:02X}", type, bytes[i])));
        }
        ++i;
        return true;
    };
    auto step = expect(kRecordVersion);
    if (!step) return std::unexpected(step.error());
    if (!*step || bytes.size() < i + 2) return R{};
    p.major = bytes[i];
    p.minor = bytes[i + 1];
    i += 2;
    step = expect(kRecordMode);
    if (!step) return std::unexpected(step.error());
    if (!*step || bytes.size() < i + 1) return R{};
    p.mode = bytes[i++];
    step = expect(kRecordVia);
    if (!step) return std::unexpected(step.error());
    if (!*step) return R{};
    auto len = read_7bit_int(bytes.subspan(i));
    if (!len) return std::unexpected(len.error());
    if (!*len) return R{};
    // The via shares the limit of fault texts, 65536 bytes.
    if ((*len)->value > kMaxFaultBytes) return std::unexpected(WcfError::framing("Via too long"));
    i += (*len)->length;
    if (bytes.size() - i < (*len)->value) return R{};
    p.via.assign(reinterpret_cast<const char*>(bytes.data() + i), (*len)->value);
    i += (*len)->value;
    step = expect(kRecordKnownEncoding);
    if (!step) return std::unexpected(step.error());
    if (!*step || bytes.size() < i + 1) return R{};
    p.encoding = bytes[i++];
    step = expect(kRecordPreambleEnd);
    if (!step) return std::unexpected(step.error());
    if (!*step) return R{};
    // Set only after the end record was seen; every earlier shortage returns empty, and the next
    // call parses again from the first byte.
    p.consumed = i;
    return R{std::move(p)};
}

}  // namespace wb::wcf
