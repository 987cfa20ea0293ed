/*
 * Builds and reads S7 PDUs as plain byte vectors, without any I/O or state kept between calls. A
 * request starts as a byte span, which s7_span_item turns into an item address; the job builders
 * wrap it in parameters and data, and s7_encode_header serialises the result. Incoming bytes go
 * through s7_parse_pdu first, and the reply functions then turn the PDU into data or an S7Error.
 * Setup Communication comes before reads and writes, because the PDU size it yields is the input
 * to the read and write limits.
 */
#include "wirebench/io/siemens/codec.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace wb::io::siemens {

namespace {

// Static storage keeps the span returned by s7_areas valid for the whole run.
constexpr std::array<S7Area, 9> kAreas = {S7Area::Counter, S7Area::Timer,     S7Area::Peripheral,
                                          S7Area::Input,   S7Area::Output,    S7Area::Memory,
                                          S7Area::DataBlock, S7Area::InstanceDataBlock, S7Area::LocalData};

// Decides between a 10-byte and a 12-byte header. Encoder and parser both use it, so they agree on
// where the parameters start.
bool has_error_bytes(Rosctr t) { return t == Rosctr::Ack || t == Rosctr::AckData; }

// Reply header 12, Read Var parameters 2, data item header 4.
constexpr std::uint64_t kReadOverhead = 12 + 2 + 4;
// Request header 10, Write Var parameters 2 + 12, data item header 4.
constexpr std::uint64_t kWriteOverhead = 10 + 14 + 4;

// Gives 0 instead of wrapping around when the PDU is no larger than the overhead. Timer and
// Counter are rounded down to whole 2-byte elements: with a PDU of 241, a read has room for 223
// bytes but gets 222.
std::uint64_t fit(std::uint16_t pdu_size, std::uint64_t overhead, std::uint8_t area) {
    const std::uint64_t room = pdu_size > overhead ? pdu_size - overhead : 0;
    return s7_is_element_area(area) ? room & ~std::uint64_t{1} : room;
}

}  // namespace

std::span<const S7Area> s7_areas() { return kAreas; }

std::string_view s7_area_name(S7Area area) {
    switch (area) {
    case S7Area::Counter: return "Counter";
    case S7Area::Timer: return "Timer";
    case S7Area::Peripheral: return "Peripheral";
    case S7Area::Input: return "Input";
    case S7Area::Output: return "Output";
    case S7Area::Memory: return "Memory";
    case S7Area::DataBlock: return "DataBlock";
    case S7Area::InstanceDataBlock: return "InstanceDataBlock";
    case S7Area::LocalData: return "LocalData";
    }
    // Reached just for a value outside the enum, such as one cast from a wire byte.
    return "DataBlock";
}

std::string_view s7_error_class_text(std::uint8_t error_class) {
    switch (error_class) {
    case 0x81: return "application relationship error";
    case 0x82: return "object definition error";
    case 0x83: return "no resources available";
    case 0x84: return "error on service processing";
    case 0x85: return "error on supplies";
    case 0x87: return "access error";
    default: return "unknown error class";
    }
}

std::string_view s7_return_code_text(std::uint8_t return_code) {
    switch (return_code) {
    case 0xFF: return "success";
    case 0x01: return "hardware fault";
    case 0x03: return "access to the object not allowed";
    case 0x05: return "address out of range";
    case 0x06: return "data type not supported";
    case 0x07: return "data type inconsistent";
    case 0x0A: return "object does not exist";
    default: return "unknown return code";
    }
}

// The numeric codes stay in the text, so a code without a description can still be identified.
// Class 0x85 with code 0 reads "S7 error class 0x85 code 0x00: error on supplies".
std::string to_string(const S7Error& e) {
    using K = S7Error::Kind;
    switch (e.kind) {
    case K::Comm: return fmt::format("comm error: {}", to_string(e.comm));
    case K::ConnectionClosed: return "connection closed by peer";
    case K::Protocol: return fmt::format("protocol error: {}", e.text);
    case K::Header:
        return fmt::format("S7 error class 0x{:02X} code 0x{:02X}: {}", e.error_class, e.error_code,
                           s7_error_class_text(e.error_class));
    case K::Item: return fmt::format("S7 item 0x{:02X}: {}", e.return_code, s7_return_code_text(e.return_code));
    }
    return "protocol error";
}

// Serialises the whole PDU, not just its header. Both lengths come from the vectors, each of which
// must stay below 64 KiB to fit its 16-bit field.
std::vector<std::uint8_t> s7_encode_header(const S7Pdu& pdu) {
    ByteWriter w(12 + pdu.params.size() + pdu.data.size());
    w.u8(0x32).u8(static_cast<std::uint8_t>(pdu.type)).u16be(0).u16be(pdu.pdu_ref);
    w.u16be(static_cast<std::uint16_t>(pdu.params.size())).u16be(static_cast<std::uint16_t>(pdu.data.size()));
    // The error bytes sit between the lengths and the parameters and are counted in neither
    // length.
    if (has_error_bytes(pdu.type)) w.u8(pdu.error_class).u8(pdu.error_code);
    w.bytes(pdu.params).bytes(pdu.data);
    return w.take();
}

// Only a buffer under 10 bytes is an error. A block that does not fit is left empty, so callers
// have to check the sizes of params and data before indexing.
S7Result<S7Pdu> s7_parse_pdu(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 10) return std::unexpected(S7Error::protocol("S7 packet must be at least 10 bytes"));
    S7Pdu pdu;
    const std::uint8_t t = bytes[1];
    // Any type byte other than 2, 3 or 7 is treated as a Job.
    pdu.type = t == 2 || t == 3 || t == 7 ? static_cast<Rosctr>(t) : Rosctr::Job;
    std::size_t header = 10;
    if (has_error_bytes(pdu.type) && bytes.size() >= 12) {
        pdu.error_class = bytes[10];
        pdu.error_code = bytes[11];
        header = 12;
    }
    ByteReader r(bytes.subspan(4, 6));
    pdu.pdu_ref = r.u16be();
    const std::size_t param_len = r.u16be();
    const std::size_t data_len = r.u16be();
    std::size_t at = header;
    if (at + param_len <= bytes.size()) {
        pdu.params.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + param_len));
    }
    // Advances even when the parameters did not fit, so the data is not taken from the wrong
    // place; it then fails its own bounds check as well.
    at += param_len;
    if (at + data_len <= bytes.size()) {
        pdu.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + data_len));
    }
    return pdu;
}

S7Pdu s7_setup_request(std::uint16_t pdu_ref, std::uint16_t amq_calling, std::uint16_t amq_called,
                       std::uint16_t pdu_length) {
    S7Pdu pdu;
    pdu.type = Rosctr::Job;
    pdu.pdu_ref = pdu_ref;
    ByteWriter w(8);
    // The PDU length lands at parameter offsets 6 and 7, where s7_setup_reply reads the granted
    // size.
    w.u8(kS7SetupCommunication).u8(0).u16be(amq_calling).u16be(amq_called).u16be(pdu_length);
    pdu.params = w.take();
    return pdu;
}

void s7_append_item(std::vector<std::uint8_t>& out, const S7VariableItem& item) {
    // The wire has three address bytes, so higher bits are dropped. In byte areas this is a bit
    // address: byte 10 is 80, sent as 00 00 50.
    const std::uint32_t a = item.address & 0xFFFFFF;
    const std::array<std::uint8_t, 12> b = {0x12,
                                            0x0A,
                                            item.syntax_id,
                                            item.transport_size,
                                            static_cast<std::uint8_t>(item.count >> 8),
                                            static_cast<std::uint8_t>(item.count),
                                            static_cast<std::uint8_t>(item.db >> 8),
                                            static_cast<std::uint8_t>(item.db),
                                            item.area,
                                            static_cast<std::uint8_t>(a >> 16),
                                            static_cast<std::uint8_t>(a >> 8),
                                            static_cast<std::uint8_t>(a)};
    out.insert(out.end(), b.begin(), b.end());
}

// The item count is one byte, so at most 255 items can be passed.
std::vector<std::uint8_t> s7_var_job_params(std::uint8_t function, std::span<const S7VariableItem> items) {
    std::vector<std::uint8_t> out;
    out.reserve(2 + 12 * items.size());
    out.push_back(function);
    out.push_back(static_cast<std::uint8_t>(items.size()));
    for (const auto& item : items) s7_append_item(out, item);
    return out;
}

namespace {

// The byte count a data item's length field stands for; the transport size is normalised.
std::size_t item_byte_count(std::uint8_t& transport_size, std::uint16_t length) {
    switch (transport_size) {
    // The length counts bits and is rounded up to whole bytes: 1 bit takes 1 byte, 9 bits take 2.
    case kTsDataBit: return (std::size_t{length} + 7) / 8;
    // Here too the length is in bits, so 16 stands for 2 bytes.
    case kTsDataByte: return length / 8;
    case 0x05:
    case 0x07:
    case kTsDataOctet: return length;
    // An unlisted transport size is reported as 0 and its length taken as bytes.
    default: transport_size = 0; return length;
    }
}

}  // namespace

// Parses the one item at the start of `data`; s7_parse_response_item_list calls it repeatedly for
// several.
S7Result<S7ResponseItem> s7_parse_response_items(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return std::unexpected(S7Error::protocol("insufficient data for S7ResponseItem"));
    S7ResponseItem item;
    item.return_code = data[0];
    item.transport_size = data[1];
    item.length = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    // If the buffer ends early, the item keeps the bytes that are there and no error is raised.
    // `length` still holds the wire value, so a caller that needs every byte must compare sizes.
    const std::size_t n = std::min(item_byte_count(item.transport_size, item.length), data.size() - 4);
    item.data.assign(data.begin() + 4, data.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    return item;
}

// May return fewer than `count` items when the data runs out, so the result's size has to be
// checked before matching it to the request.
std::vector<S7ResponseItem> s7_parse_response_item_list(std::span<const std::uint8_t> data, std::size_t count) {
    std::vector<S7ResponseItem> items;
    std::size_t at = 0;
    while (items.size() < count && at + 4 <= data.size()) {
        auto item = s7_parse_response_items(data.subspan(at));
        if (!item) break;
        const std::size_t taken = item->data.size();
        items.push_back(std::move(*item));
        // Items start on even offsets, and the fill byte is not counted in the length: 3 data
        // bytes advance by 4 + 3 + 1 = 8. The last item may lack its fill byte, since the loop
        // just ends.
        at += 4 + taken + (taken % 2);
    }
    return items;
}

void s7_append_data_item(std::vector<std::uint8_t>& out, std::uint8_t return_code, std::uint8_t transport_size,
                         std::span<const std::uint8_t> bytes, bool pad) {
    // kTsDataByte lengths are in bits, which limits such an item to 8191 bytes in the 16-bit
    // field. For other sizes the byte count is written, so a single bit held in one byte gets
    // length 1.
    const std::size_t length = transport_size == kTsDataByte ? bytes.size() * 8 : bytes.size();
    out.push_back(return_code);
    out.push_back(transport_size);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), bytes.begin(), bytes.end());
    // The length was written before this and leaves the fill byte out, as
    // s7_parse_response_item_list expects.
    if (pad && bytes.size() % 2 == 1) out.push_back(0);
}

S7Result<std::vector<S7VariableItem>> s7_parse_request_items(std::span<const std::uint8_t> params) {
    if (params.size() < 2) return std::unexpected(S7Error::protocol("insufficient data for S7VariableItem"));
    const std::size_t count = params[1];
    std::vector<S7VariableItem> items;
    items.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = 2 + 12 * k;
        // One item cut short fails the whole request, so the caller never acts on part of the
        // list. The third item, k = 2, starts at 26 and needs 38 bytes.
        if (at + 12 > params.size()) return std::unexpected(S7Error::protocol("insufficient data for S7VariableItem"));
        // Skips the two lead bytes and the syntax id, so syntax_id keeps its default in the parsed
        // item.
        ByteReader r(params.subspan(at + 3, 9));
        S7VariableItem item;
        item.transport_size = r.u8();
        item.count = r.u16be();
        item.db = r.u16be();
        item.area = r.u8();
        // The 24-bit address is read in two statements because the high byte must be taken first;
        // within one expression the order of the two reads would not be fixed.
        item.address = static_cast<std::uint32_t>(r.u8()) << 16;
        item.address |= r.u16be();
        items.push_back(item);
    }
    return items;
}

S7Result<std::uint16_t> s7_setup_reply(const S7Pdu& reply, std::uint16_t requested) {
    // Checked first, since a reply that reports an error need not carry any parameters.
    if (reply.error_class != 0) return std::unexpected(S7Error::header(reply.error_class, reply.error_code));
    if (reply.params.empty() || reply.params[0] != kS7SetupCommunication)
        return std::unexpected(S7Error::protocol(
            fmt::format("Setup Communication refused: reply function 0x{:02X}", reply.params.empty() ? 0 : reply.params[0])));
    if (reply.params.size() < 8)
        return std::unexpected(S7Error::protocol("Setup Communication reply is shorter than 8 parameter bytes"));
    const auto granted = static_cast<std::uint16_t>(reply.params[6] << 8 | reply.params[7]);
    if (granted < kS7MinPdu)
        return std::unexpected(S7Error::protocol(fmt::format("negotiated PDU size {} is too small", granted)));
    // The session never uses more than it asked for: 960 granted on 480 requested gives 480.
    return std::min(granted, requested);
}

// The overhead is 18 bytes, so a PDU of 480 leaves 462 bytes for one read.
std::uint64_t s7_max_read_bytes(std::uint16_t pdu_size, std::uint8_t area) { return fit(pdu_size, kReadOverhead, area); }
// The overhead is 28 bytes, so a PDU of 480 leaves 452 bytes for one write.
std::uint64_t s7_max_write_bytes(std::uint16_t pdu_size, std::uint8_t area) {
    return fit(pdu_size, kWriteOverhead, area);
}

// `start` and `length` are in bytes for every area, and `length` must already fit the PDU because
// count has 16 bits.
S7VariableItem s7_span_item(std::uint8_t area, std::uint16_t db, std::uint64_t start, std::uint64_t length) {
    S7VariableItem item;
    item.area = area;
    item.db = db;
    if (s7_is_element_area(area)) {
        // Timer and Counter are addressed by element: bytes 6 to 9 become address 3, count 2.
        // `start` should be even, as an odd one is rounded down to its element.
        item.address = static_cast<std::uint32_t>(start / 2);
        item.count = static_cast<std::uint16_t>((length + 1) / 2);
        item.transport_size = area;
    } else {
        // Other areas use a bit address but a byte count: start 10 with length 4 gives address 80,
        // count 4.
        item.address = static_cast<std::uint32_t>(start * 8);
        item.count = static_cast<std::uint16_t>(length);
        item.transport_size = kTsByte;
    }
    return item;
}

S7Pdu s7_read_job(std::uint16_t pdu_ref, std::uint8_t area, std::uint16_t db, std::uint64_t start,
                  std::uint64_t length) {
    S7Pdu pdu;
    pdu.type = Rosctr::Job;
    pdu.pdu_ref = pdu_ref;
    const S7VariableItem item = s7_span_item(area, db, start, length);
    // The span points at the local item, which is fine because s7_var_job_params copies its bytes
    // before returning.
    pdu.params = s7_var_job_params(kS7ReadVar, std::span<const S7VariableItem>(&item, 1));
    return pdu;
}

S7Pdu s7_write_job(std::uint16_t pdu_ref, std::uint8_t area, std::uint16_t db, std::uint64_t start,
                   std::span<const std::uint8_t> bytes) {
    S7Pdu pdu;
    pdu.type = Rosctr::Job;
    pdu.pdu_ref = pdu_ref;
    const S7VariableItem item = s7_span_item(area, db, start, bytes.size());
    pdu.params = s7_var_job_params(kS7WriteVar, std::span<const S7VariableItem>(&item, 1));
    // Must match the length computed below: octets are counted in bytes, kTsDataByte in bits.
    // Writing 4 bytes to a data block therefore sends length 32, and to a Timer length 4.
    const std::uint8_t ts = s7_is_element_area(area) ? kTsDataOctet : kTsDataByte;
    pdu.data.reserve(4 + bytes.size());
    pdu.data.push_back(0x00);
    pdu.data.push_back(ts);
    const std::size_t length = ts == kTsDataByte ? bytes.size() * 8 : bytes.size();
    pdu.data.push_back(static_cast<std::uint8_t>(length >> 8));
    pdu.data.push_back(static_cast<std::uint8_t>(length));
    // No fill byte follows an odd count, because this is the only item.
    pdu.data.insert(pdu.data.end(), bytes.begin(), bytes.end());
    return pdu;
}

S7Result<std::vector<std::uint8_t>> s7_read_reply(const S7Pdu& reply) {
    if (reply.error_class != 0) return std::unexpected(S7Error::header(reply.error_class, reply.error_code));
    if (reply.params.size() >= 2 && reply.params[1] != 0 && !reply.data.empty()) {
        // The return code is tested before parsing, so a refusal of fewer than 4 bytes is still
        // reported with its own code and not as insufficient data.
        if (reply.data[0] != 0xFF) return std::unexpected(S7Error::item(reply.data[0]));
        auto item = s7_parse_response_items(reply.data);
        if (!item) return std::unexpected(std::move(item.error()));
        // Can be shorter than the span asked for if the reply was cut short.
        return std::move(item->data);
    }
    return std::unexpected(S7Error::protocol("the reply carries no item"));
}

S7Result<void> s7_write_reply(const S7Pdu& reply) {
    if (reply.error_class != 0) return std::unexpected(S7Error::header(reply.error_class, reply.error_code));
    if (reply.data.empty()) return std::unexpected(S7Error::protocol("the write reply carries no item"));
    // Write replies have one return code per item and no item header. Only the first is read,
    // which matches the single item s7_write_job sends.
    if (reply.data[0] != 0xFF) return std::unexpected(S7Error::item(reply.data[0]));
    return {};
}

}  // namespace wb::io::siemens
