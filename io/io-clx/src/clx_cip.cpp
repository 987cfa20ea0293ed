/*
 * Converts between the values the driver works with and the bytes of CIP over EtherNet/IP, without
 * sockets or shared state. Going out, a tag path is parsed into segments, encoded as an EPATH and
 * put into a CIP request, which can be wrapped in CPF items and an encapsulation frame. Coming in,
 * a frame is cut from the stream, parsed, its CPF item looked up and the CIP reply decoded, after
 * splitting if it answers several requests. Decoding failures travel as ClxError, which
 * clx_reply_outcome turns into a retry decision for writes. Forward Open and Forward Close must be
 * built from the same route and parameters.
 */
#include "wirebench/io/clx/clx_cip.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/core/decoder.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb::io::clx {

namespace {

// Plain range checks do not depend on the locale and take negative char values, so UTF-8 bytes in
// a name are simply not letters or digits.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The result is a view into the caller's text, so it lives only as long as that text; blank text
// gives an empty view.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// A symbol's name fits its one length byte.
constexpr std::size_t kMaxNameLength = 255;

// An ASCII identifier of 1 to 255 characters that does not start with a digit: "Speed_2" passes,
// "2Speed" and "" do not.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    if (!is_letter(name.front()) && name.front() != '_') return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_letter(c) || is_digit(c) || c == '_'; });
}

// "Program:<name>" as the first part names a program-scoped tag's program.
bool valid_first_name(std::string_view name) {
    constexpr std::string_view kProgram = "Program:";
    // The whole text, prefix included, goes out as one symbol, so the length limit applies here as
    // well as to the name after the prefix.
    if (name.size() > kMaxNameLength) return false;
    if (name.starts_with(kProgram)) return valid_name(name.substr(kProgram.size()));
    return valid_name(name);
}

// Splits one dot-free part into a name and its indices: "Grid[1,2]" gives the name "Grid" and the
// indices 1 and 2. The brackets must close at the very end of the part, so "Grid[1]x" is refused.
std::optional<ClxSegment> parse_part(std::string_view part, bool first) {
    ClxSegment seg;
    const auto open = part.find('[');
    if (open == std::string_view::npos) {
        seg.name = std::string(part);
    } else {
        if (part.back() != ']' || open + 1 == part.size()) return std::nullopt;
        seg.name = std::string(part.substr(0, open));
        std::string_view inside = part.substr(open + 1, part.size() - open - 2);
        for (;;) {
            const auto comma = inside.find(',');
            const auto piece = trim_ascii(inside.substr(0, comma));
            // The bound is the largest 32-bit value, the widest index append_element can write, so
            // the cast below loses nothing.
            auto index = parse_unsigned_decimal(piece, 0xFFFFFFFFull);
            if (!index) return std::nullopt;
            seg.indices.push_back(static_cast<std::uint32_t>(*index));
            if (comma == std::string_view::npos) break;
            inside.remove_prefix(comma + 1);
        }
    }
    // Only the first part may carry the "Program:" prefix; a colon in a later part makes the path
    // invalid.
    if (!(first ? valid_first_name(seg.name) : valid_name(seg.name))) return std::nullopt;
    return seg;
}

// Picks the shortest of three forms by the size of the index. The wider ones have a pad byte after
// the kind, so each form has an even length and the path stays in whole 16-bit words. Index 3
// becomes 28 03, index 300 becomes 29 00 2C 01.
void append_element(ByteWriter& w, std::uint32_t index) {
    if (index <= 0xFF) {
        w.u8(0x28).u8(static_cast<std::uint8_t>(index));
    } else if (index <= 0xFFFF) {
        w.u8(0x29).u8(0).u16le(static_cast<std::uint16_t>(index));
    } else {
        w.u8(0x2A).u8(0).u32le(index);
    }
}

std::string fallback_name(std::size_t length) { return fmt::format("tag_{}", length); }

}  // namespace

// Works in two passes: the text is first split at every dot, then each part is checked as a
// symbol. One bad part, such as the empty one in "Motor..Speed", makes the whole path invalid.
std::optional<ClxTagPath> clx_parse_tag_path(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::vector<std::string_view> parts;
    for (std::string_view rest = text;;) {
        const auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    ClxTagPath path;
    std::size_t symbols = parts.size();
    const std::string_view last = parts.back();
    // An all-digit last part is a bit number, not a member: "Flags.5" gives the base "Flags" and
    // bit 5. At least two parts are needed, so "5" alone is tried as a symbol and refused. The
    // empty check matters because all_of is true for an empty part, as in "Flags.".
    if (parts.size() >= 2 && !last.empty() && std::all_of(last.begin(), last.end(), is_digit)) {
        auto bit = parse_unsigned_decimal(last, 255);
        // A bit number out of range refuses the path instead of being tried as a name, which could
        // not start with a digit anyway.
        if (!bit) return std::nullopt;
        path.bit = static_cast<std::uint8_t>(*bit);
        // The bit is left out of both the segments and the base, so the encoded path addresses the
        // whole tag.
        --symbols;
    }
    for (std::size_t i = 0; i < symbols; ++i) {
        auto seg = parse_part(parts[i], i == 0);
        if (!seg) return std::nullopt;
        path.segments.push_back(std::move(*seg));
        if (i > 0) path.base += '.';
        path.base += parts[i];
    }
    return path;
}

// Expects segments that passed clx_parse_tag_path: the name length goes into one byte, so a name
// must not exceed 255 bytes. "Arr[3]" becomes 91 03 41 72 72 00 28 03, eight bytes or four words.
Bytes clx_encode_epath(std::span<const ClxSegment> segments) {
    ByteWriter w(64);
    for (const auto& seg : segments) {
        w.u8(0x91).u8(static_cast<std::uint8_t>(seg.name.size())).text(seg.name);
        // The pad is not counted in the length byte; the decoder has to skip it by the same
        // odd-length rule.
        if (seg.name.size() % 2 != 0) w.u8(0);
        for (auto index : seg.indices) append_element(w, index);
    }
    return w.take();
}

// The reverse of clx_encode_epath, giving text such as "Motor[3].Speed". Any segment kind it does
// not know, or a name that is not UTF-8, drops what was decoded so far and returns the fallback
// name for the whole path.
std::string clx_decode_epath_name(ByteView path) {
    ByteReader r(path);
    std::string name;
    bool in_brackets = false;
    auto close_brackets = [&] {
        if (in_brackets) name += ']';
        in_brackets = false;
    };
    // Consecutive indices share one pair of brackets: the first opens it, later ones add a comma,
    // and the next symbol or the end of the path closes it. Elements 1 and 2 after "Grid" give
    // "Grid[1,2]".
    auto index = [&](std::uint64_t v) {
        name += in_brackets ? "," : "[";
        in_brackets = true;
        name += std::to_string(v);
    };
    while (r.remaining() > 0) {
        const std::uint8_t kind = r.u8();
        if (kind == 0x91) {
            const std::uint8_t len = r.u8();
            const std::string part = r.text(len);
            if (len % 2 != 0) r.skip(1);
            if (!r.ok() || !is_valid_utf8(part)) return fallback_name(path.size());
            close_brackets();
            if (!name.empty()) name += '.';
            name += part;
        } else if (kind == 0x28) {
            const std::uint8_t v = r.u8();
            if (!r.ok()) return fallback_name(path.size());
            index(v);
        } else if (kind == 0x29) {
            r.skip(1);
            const std::uint16_t v = r.u16le();
            if (!r.ok()) return fallback_name(path.size());
            index(v);
        } else if (kind == 0x2A) {
            r.skip(1);
            const std::uint32_t v = r.u32le();
            if (!r.ok()) return fallback_name(path.size());
            index(v);
        } else {
            return fallback_name(path.size());
        }
    }
    close_brackets();
    // Reached with an empty path or one holding only zero-length symbols, so the result is never
    // an empty name.
    if (name.empty()) return fallback_name(path.size());
    return name;
}

// Entries that are not numbers from 0 to 255 are left out without an error, so the result can be
// shorter than the list: "1,300" gives just 1.
Bytes parse_number_list(std::string_view text) {
    Bytes out;
    for (;;) {
        const auto comma = text.find(',');
        auto v = parse_unsigned_decimal(trim_ascii(text.substr(0, comma)), 255);
        if (v) out.push_back(static_cast<std::uint8_t>(*v));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// The views point to string literals, so they stay valid for the whole run. Codes without a case
// share the default text; to_string still prints the number beside it.
std::string_view cip_status_text(std::uint8_t status) {
    switch (status) {
    case 0x00: return "Success";
    case 0x01: return "Connection failure";
    case 0x02: return "Resource unavailable";
    case 0x03: return "Invalid parameter value";
    case 0x04: return "Path segment error (bad tag name)";
    case 0x05: return "Path destination unknown (tag does not exist)";
    case 0x06: return "Partial transfer";
    case 0x08: return "Service not supported";
    case 0x09: return "Invalid attribute value";
    case 0x0A: return "Attribute list error";
    case 0x0B: return "Already in requested state";
    case 0x0C: return "Object state conflict";
    case 0x0E: return "Attribute not settable";
    case 0x0F: return "Privilege violation";
    case 0x10: return "Device state conflict";
    case 0x11: return "Reply data too large";
    case 0x13: return "Not enough data";
    case 0x14: return "Attribute not supported";
    case 0x15: return "Too much data";
    case 0x1E: return "Embedded service error";
    case 0x26: return "Invalid path size";
    case 0xFF: return "General error (see extended status)";
    default: return "Unknown CIP status";
    }
}

// The kind decides which other fields carry meaning: comm for Comm, status and text for Cip, text
// alone for Protocol and Other, none for Closed. Building errors through these functions keeps
// kind and fields in step.
ClxError ClxError::from_comm(CommError e) {
    ClxError r;
    r.kind = Kind::Comm;
    r.comm = std::move(e);
    return r;
}
ClxError ClxError::closed() {
    ClxError r;
    r.kind = Kind::Closed;
    return r;
}
ClxError ClxError::protocol(std::string text) {
    ClxError r;
    r.kind = Kind::Protocol;
    r.text = std::move(text);
    return r;
}
// Fills in the standard text; the overload below takes a more specific one, as
// clx_decode_read_reply does for status 0x06.
ClxError ClxError::cip(std::uint8_t status) { return cip(status, std::string(cip_status_text(status))); }
ClxError ClxError::cip(std::uint8_t status, std::string text) {
    ClxError r;
    r.kind = Kind::Cip;
    r.status = status;
    r.text = std::move(text);
    return r;
}
ClxError ClxError::other(std::string text) {
    ClxError r;
    r.kind = Kind::Other;
    r.text = std::move(text);
    return r;
}

std::string to_string(const ClxError& e) {
    switch (e.kind) {
    case ClxError::Kind::Comm: return fmt::format("comm error: {}", wb::to_string(e.comm));
    case ClxError::Kind::Closed: return "connection closed by peer";
    case ClxError::Kind::Protocol: return fmt::format("protocol error: {}", e.text);
    case ClxError::Kind::Cip: return fmt::format("CIP error 0x{:02x}: {}", e.status, e.text);
    case ClxError::Kind::Other: return e.text;
    }
    // Reached only if kind holds a value outside the enumerators; each case above returns.
    return e.text;
}

// Sorts a failed write by what may be done next. A reply that could not be understood (Protocol)
// counts as a link fault, like a lost connection, while a CIP status means the controller answered
// and refused.
WriteFailure clx_reply_outcome(std::vector<std::string> names, const ClxError& e) {
    WriteErrorClass cls = WriteErrorClass::GiveUp;
    switch (e.kind) {
    case ClxError::Kind::Comm:
    case ClxError::Kind::Closed:
    case ClxError::Kind::Protocol: cls = WriteErrorClass::LinkFault; break;
    // Of the CIP statuses only 0x02, resource unavailable, is worth another try; a bad tag name
    // (0x04), for example, gives up at once.
    case ClxError::Kind::Cip: cls = e.status == 0x02 ? WriteErrorClass::Retry : WriteErrorClass::GiveUp; break;
    case ClxError::Kind::Other: cls = WriteErrorClass::GiveUp; break;
    }
    WriteFailure f(std::move(names), cls, to_string(e));
    // Only a CIP error has a status to report; for the other kinds the code keeps its initial
    // value.
    if (e.kind == ClxError::Kind::Cip) f.code = e.status;
    return f;
}

// Never fails, even on short input. It does not compare the announced length with the bytes
// present: data gets everything after the header, so pass it exactly one frame, as measured by
// enip_cut.
EnipFrame enip_parse(ByteView bytes) {
    // Missing header bytes read as 0: the fields are taken one by one from a zero-padded copy.
    std::array<std::uint8_t, kEnipHeaderSize> head{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), head.size()), head.begin());
    ByteReader r(head);
    EnipFrame f;
    f.command = r.u16le();
    f.length = r.u16le();
    f.session = r.u32le();
    f.status = r.u32le();
    auto ctx = r.bytes(8);
    std::copy(ctx.begin(), ctx.end(), f.context.begin());
    f.options = r.u32le();
    if (bytes.size() > kEnipHeaderSize) f.data.assign(bytes.begin() + kEnipHeaderSize, bytes.end());
    return f;
}

Bytes enip_encode(const EnipFrame& frame) {
    // The length field is taken from the data, not from frame.length, and is capped at what 16
    // bits can hold. The same n limits the body below, so the header always agrees with the bytes
    // that follow it.
    const std::size_t n = std::min<std::size_t>(frame.data.size(), 0xFFFF);
    ByteWriter w(kEnipHeaderSize + n);
    w.u16le(frame.command).u16le(static_cast<std::uint16_t>(n)).u32le(frame.session).u32le(frame.status);
    w.bytes(frame.context).u32le(frame.options);
    w.bytes(ByteView(frame.data).first(n));
    return w.take();
}

// Finds the end of the first frame in a TCP buffer. The length at bytes 2 and 3 counts only the
// data after the 24-byte header, so the bytes 04 00 there mean a frame of 28 bytes. Nothing is
// consumed or checked beyond the length.
FrameCut enip_cut(ByteView buffer) {
    if (buffer.size() < kEnipHeaderSize) return FrameCut::need_more();
    const std::size_t total = kEnipHeaderSize + (buffer[2] | (std::size_t{buffer[3]} << 8));
    if (buffer.size() < total) return FrameCut::need_more();
    return FrameCut::complete(total);
}
// Ties the signature to what the FrameCutter concept demands, so a mismatching change fails to
// compile here.
static_assert(FrameCutter<decltype(&enip_cut)>);

// The same measurement for callers that need only the length; an empty result means the frame is
// not complete yet.
std::optional<std::size_t> enip_frame_length(ByteView buffer) {
    const FrameCut cut = enip_cut(buffer);
    if (cut.status != FrameCut::Status::Complete) return std::nullopt;
    return cut.length;
}

// Lenient like enip_parse: a short header reads as zeros, which makes the item count 0. Parsing
// ends at the announced count or when fewer than 4 bytes are left for an item header, so fewer
// items than announced may come back.
Cpf cpf_parse(ByteView bytes) {
    std::array<std::uint8_t, 8> head{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), head.size()), head.begin());
    ByteReader h(head);
    Cpf cpf;
    cpf.interface_handle = h.u32le();
    cpf.timeout = h.u16le();
    const std::uint16_t count = h.u16le();
    std::size_t pos = 8;
    for (std::uint16_t i = 0; i < count && pos + 4 <= bytes.size(); ++i) {
        CpfItem item;
        item.type = static_cast<std::uint16_t>(bytes[pos] | (bytes[pos + 1] << 8));
        const std::size_t len = bytes[pos + 2] | (std::size_t{bytes[pos + 3]} << 8);
        pos += 4;
        // The loop condition guarantees the 4 header bytes, so this subtraction cannot wrap. An
        // item announcing 10 bytes with 6 left keeps those 6, and the loop then ends.
        const std::size_t have = std::min(len, bytes.size() - pos);
        item.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         bytes.begin() + static_cast<std::ptrdiff_t>(pos + have));
        pos += have;
        cpf.items.push_back(std::move(item));
    }
    return cpf;
}

// Returns the first item of that type, or null if there is none. The pointer goes into cpf.items,
// so it must not outlive cpf or a change to that vector.
const CpfItem* cpf_find_item(const Cpf& cpf, std::uint16_t type) {
    for (const auto& item : cpf.items)
        if (item.type == type) return &item;
    return nullptr;
}

Bytes cpf_encode(const Cpf& cpf) {
    ByteWriter w(64);
    w.u32le(cpf.interface_handle).u16le(cpf.timeout).u16le(static_cast<std::uint16_t>(cpf.items.size()));
    for (const auto& item : cpf.items) w.u16le(item.type).u16le(static_cast<std::uint16_t>(item.data.size())).bytes(item.data);
    return w.take();
}

Bytes cip_request(std::uint8_t service, ByteView path, ByteView data) {
    ByteWriter w(2 + path.size() + 1 + data.size());
    // The path size is sent in 16-bit words, rounded up: a 5-byte path is announced as 3 words and
    // gets a zero byte below. Without that pad the receiver would take the first data byte as part
    // of the path.
    w.u8(service).u8(static_cast<std::uint8_t>((path.size() + 1) / 2)).bytes(path);
    if (path.size() % 2 != 0) w.u8(0);
    w.bytes(data);
    return w.take();
}

// Path and data are views into bytes, so the buffer must outlive the result. A path size reaching
// past the end is refused; data may be empty.
std::optional<CipRequestView> cip_parse_request(ByteView bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const std::size_t path_len = 2 * std::size_t{bytes[1]};
    if (bytes.size() < 2 + path_len) return std::nullopt;
    CipRequestView v;
    v.service = bytes[0];
    v.path = bytes.subspan(2, path_len);
    v.data = bytes.subspan(2 + path_len);
    return v;
}

ClxResult<CipReply> cip_parse_reply(ByteView bytes) {
    if (bytes.size() < 4) return std::unexpected(ClxError::protocol("CIP reply too short"));
    CipReply r;
    r.service = bytes[0];
    r.status = bytes[2];
    // Byte 3 counts the 16-bit words of extended status that follow the 4-byte header. They are
    // skipped, not kept: one word makes the data start at byte 6. The min keeps a count beyond the
    // end from running past the buffer and leaves the data empty.
    const std::size_t skip = std::min(bytes.size(), 4 + 2 * std::size_t{bytes[3]});
    r.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end());
    return r;
}

// Sets the reply bit on the service code, so 0x4C is answered as 0xCC, and announces no extended
// status. A caller with an extended status cannot send it through this function.
Bytes cip_reply(std::uint8_t service, std::uint8_t status, ByteView data) {
    ByteWriter w(4 + data.size());
    w.u8(static_cast<std::uint8_t>(service | 0x80)).u8(0).u8(status).u8(0).bytes(data);
    return w.take();
}

Bytes cip_read_fragmented_request(ByteView path, std::uint16_t elements, std::uint32_t offset) {
    ByteWriter d(6);
    d.u16le(elements).u32le(offset);
    return cip_request(kCipReadTagFragmented, path, d.data());
}

Bytes cip_write_request(ByteView path, CipType type, std::uint16_t elements, ByteView value) {
    ByteWriter d(8 + value.size());
    d.u16le(type.code);
    // A structure's type takes four bytes, the code and then its handle, before the element count;
    // other types have only the code. A missing handle goes out as 0.
    if (type.code == kCipStructure) d.u16le(type.handle.value_or(0));
    d.u16le(elements).bytes(value);
    return cip_request(kCipWriteTag, path, d.data());
}

// Separates the type at the front of a read reply from the value behind it. The value's length is
// not checked against the type, and an empty value is accepted.
ClxResult<ClxReadValue> clx_decode_read_reply(const CipReply& reply) {
    // Tested ahead of the other statuses because 0x06 comes with data: the part that fitted must
    // not pass for the whole value.
    if (reply.status == 0x06)
        return std::unexpected(
            ClxError::cip(0x06, "the tag does not fit one reply, and reading it in fragments is not supported yet"));
    if (reply.status != 0) return std::unexpected(ClxError::cip(reply.status));
    ByteReader r(reply.data);
    ClxReadValue v;
    v.type.code = r.u16le();
    if (v.type.code == kCipStructure) v.type.handle = r.u16le();
    if (!r.ok()) return std::unexpected(ClxError::protocol("read reply has no type/value"));
    auto rest = r.rest();
    v.value.assign(rest.begin(), rest.end());
    return v;
}

// Packs complete CIP requests into one, in the order given. The offsets are 16-bit, so the caller
// has to keep the batch within that range.
Bytes cip_multiple_request(std::span<const Bytes> requests) {
    const std::size_t n = requests.size();
    ByteWriter d(2 + 2 * n + 16 * n);
    d.u16le(static_cast<std::uint16_t>(n));
    // Offsets count from the start of the count field, so the first request begins after the count
    // and the table: at 6 for two requests. If that one is 10 bytes long, the second offset is 16.
    std::size_t offset = 2 + 2 * n;
    for (const auto& req : requests) {
        d.u16le(static_cast<std::uint16_t>(offset));
        offset += req.size();
    }
    for (const auto& req : requests) d.bytes(req);
    return cip_request(kCipMultipleService, kMessageRouterPath, d.data());
}

// Takes the data of a Multiple Service reply, after its own CIP header, and returns the replies in
// table order. An unusable offset or a reply too short to parse fails the whole batch, but a reply
// carrying an error status is returned like the rest.
ClxResult<std::vector<CipReply>> cip_split_multiple_reply(ByteView data) {
    // Bytes beyond the end read as 0, so a cut-off offset table needs no check of its own: the
    // zero offsets fail the range test or give a reply too short to parse.
    auto at = [&](std::size_t pos) -> std::size_t {
        std::size_t v = 0;
        if (pos < data.size()) v |= data[pos];
        if (pos + 1 < data.size()) v |= std::size_t{data[pos + 1]} << 8;
        return v;
    };
    const std::size_t count = at(0);
    std::vector<CipReply> out;
    // The count comes from the peer, so the reservation is limited by the bytes actually received.
    out.reserve(std::min<std::size_t>(count, data.size()));
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = at(2 + 2 * i);
        // A reply ends where the next one starts, the last at the end of the data. With 14 bytes
        // and the offsets 6 and 10, the replies are bytes 6 to 9 and 10 to 13. Offsets must
        // therefore not decrease.
        const std::size_t end = i + 1 < count ? at(2 + 2 * (i + 1)) : data.size();
        if (end < start || end > data.size())
            return std::unexpected(ClxError::protocol("multi-service reply offset out of range"));
        auto reply = cip_parse_reply(data.subspan(start, end - start));
        if (!reply) return std::unexpected(std::move(reply.error()));
        out.push_back(std::move(*reply));
    }
    return out;
}

namespace {

// Appends the message router's path to the route, since the connection ends at that object. An
// empty route is accepted and leaves the router's path alone.
ClxResult<Bytes> connection_path(ByteView route) {
    if (route.size() % 2 != 0)
        return std::unexpected(ClxError::other(fmt::format(
            "route path has {} numbers: it must be pairs of a port and an address (\"1,0\" is backplane port 1, slot 0)",
            route.size())));
    Bytes path(route.begin(), route.end());
    path.insert(path.end(), kMessageRouterPath.begin(), kMessageRouterPath.end());
    return path;
}

}  // namespace

// The serial, vendor and originator serial in p identify the connection to the target, so keep p
// for the Forward Close. It fails only on a route with an odd count of numbers.
ClxResult<Bytes> cip_large_forward_open(ByteView route, const ForwardOpenParams& p) {
    auto path = connection_path(route);
    if (!path) return std::unexpected(std::move(path.error()));
    ByteWriter d(64);
    d.u8(0x0A).u8(0x0E);
    d.u32le(0x20000002).u32le(0x20000003);
    d.u16le(p.connection_serial).u16le(p.vendor).u32le(p.originator_serial);
    d.u8(3).zeros(3);
    d.u32le(0x00201234).u32le(0x42000FA2).u32le(0x00204001).u32le(0x42000FA2);
    // The path size is in words; halving is exact only because connection_path refuses odd routes.
    d.u8(0xA3).u8(static_cast<std::uint8_t>(path->size() / 2)).bytes(*path);
    return cip_request(kCipLargeForwardOpen, kConnectionManagerPath, d.data());
}

// Repeats the route and the three identifying values of the open, by which the target finds the
// connection to end.
ClxResult<Bytes> cip_forward_close(ByteView route, const ForwardOpenParams& p) {
    auto path = connection_path(route);
    if (!path) return std::unexpected(std::move(path.error()));
    ByteWriter d(32);
    d.u8(0x0A).u8(0x0E);
    d.u16le(p.connection_serial).u16le(p.vendor).u32le(p.originator_serial);
    // Unlike in the open request, a zero byte stands between the path size and the path here.
    d.u8(static_cast<std::uint8_t>(path->size() / 2)).u8(0).bytes(*path);
    return cip_request(kCipForwardClose, kConnectionManagerPath, d.data());
}

// Matches the normalized name exactly against the table. No value means the type has no elementary
// CIP code here, which clx_parse_addresses does not treat as an error.
std::optional<std::uint16_t> clx_cip_type(std::string_view type_name) {
    const std::string_view n = normalize_type_name(type_name, ByteOrder::LittleEndian);
    struct Row {
        std::string_view name;
        std::uint16_t code;
    };
    static constexpr Row kTable[] = {
        {"Bool", 0xC1},
        {"Int8", 0xC2},
        {"UInt8", 0xC6},
        {"Int16 LittleEndian", 0xC3},
        {"UInt16 LittleEndian", 0xC7},
        {"Int32 LittleEndian", 0xC4},
        {"UInt32 LittleEndian", 0xC8},
        {"Int64 LittleEndian", 0xC5},
        {"UInt64 LittleEndian", 0xC9},
        {"Single LittleEndian", 0xCA},
        {"Double LittleEndian", 0xCB},
        {"Logix STRING", 0xDA},
        {"UTF-8", 0xDA},
    };
    for (const auto& row : kTable)
        if (row.name == n) return row.code;
    return std::nullopt;
}

// Gives one entry per variable in the same order, so an index into the result is an index into
// variables. A bad variable puts its error text in its own slot and the others are still parsed.
std::vector<std::expected<ClxAddressRecord, std::string>> clx_parse_addresses(std::span<const VariableDef> variables) {
    std::vector<std::expected<ClxAddressRecord, std::string>> out;
    out.reserve(variables.size());
    for (const auto& v : variables) {
        auto text = json_require_str(v.parameters, "ClxPath");
        if (!text) {
            out.emplace_back(std::unexpect, std::move(text.error()));
            continue;
        }
        auto path = clx_parse_tag_path(*text);
        if (!path) {
            out.emplace_back(std::unexpect, fmt::format("ClxPath \"{}\" is not a valid tag path", *text));
            continue;
        }
        if (v.size_in_bits == 0) {
            out.emplace_back(std::unexpect,
                             "no size: the variable is 0 bits wide, so there is nothing to read; set its size");
            continue;
        }
        ClxAddressRecord rec;
        rec.name = v.name;
        rec.base = path->base;
        rec.type_name = v.type_name;
        // May be empty for a type without a table row; the record still counts as valid, so users
        // of cip_type must check it.
        rec.cip_type = clx_cip_type(v.type_name);
        rec.size_in_bits = v.size_in_bits;
        rec.bit = path->bit;
        out.emplace_back(std::move(rec));
    }
    return out;
}

}  // namespace wb::io::clx
