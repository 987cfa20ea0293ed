// Binary XML reading and writing, and the session-header reader of received records.

#include "wirebench/wcf/nbfx.hpp"

#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace wb::wcf {

// Each kind puts its own label before the text; a value outside the enumeration yields the bare
// text. The label also means that a reader error is never an empty string, which parse_nbfx relies
// on.
std::string to_string(const WcfError& error) {
    switch (error.kind) {
    case WcfErrorKind::IoError: return fmt::format("IO Error: {}", error.text);
    case WcfErrorKind::FramingError: return fmt::format("Framing Error: {}", error.text);
    case WcfErrorKind::XmlError: return fmt::format("XML Error: {}", error.text);
    case WcfErrorKind::ReliableSessionError: return fmt::format("Reliable Session Error: {}", error.text);
    case WcfErrorKind::SoapFault: return fmt::format("SOAP Fault: {}", error.text);
    }
    return error.text;
}

XmlEvent start_element(std::string prefix, std::string name) {
    return {XmlEvent::Kind::StartElement, std::move(prefix), std::move(name), {}};
}
XmlEvent end_element() { return {XmlEvent::Kind::EndElement, {}, {}, {}}; }
// The namespace goes into the value and the name stays empty, the same shape read_record gives to
// a namespace record.
XmlEvent xmlns(std::string prefix, std::string ns) { return {XmlEvent::Kind::Xmlns, std::move(prefix), {}, std::move(ns)}; }
XmlEvent attribute(std::string prefix, std::string name, std::string value) {
    return {XmlEvent::Kind::Attribute, std::move(prefix), std::move(name), std::move(value)};
}
XmlEvent text(std::string value) { return {XmlEvent::Kind::Text, {}, {}, std::move(value)}; }

// ---------------------------------------------------------------------------------------------
// Session header

namespace {

// A multi-byte integer of the session header: at most five bytes, 32 bits.
std::expected<std::uint32_t, WcfError> header_mb_int(std::span<const std::uint8_t> p, std::size_t& pos) {
    std::uint32_t value = 0;
    for (int i = 0; i < 5; ++i) {
        if (pos >= p.size()) return std::unexpected(WcfError::framing("Truncated mbint in session header"));
        const std::uint8_t b = p[pos++];
        // Seven bits per byte, lowest group first: 96 01 gives 0x16 + (1 << 7) = 150. A clear top
        // bit marks the last byte.
        value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    // Reached when the fifth byte still announces another one.
    return std::unexpected(WcfError::framing("mbint overflow in session header"));
}

// Finds the byte offset of the first bad sequence, for the error text. It is called only after
// is_valid_utf8 has refused the bytes, so the loop is expected to return; the last line is a
// fallback.
std::string utf8_error_description(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = utf8_sequence_length(p + i, bytes.size() - i);
        if (n == 0) return fmt::format("invalid utf-8 sequence at index {}", i);
        i += n;
    }
    return "invalid utf-8";
}

}  // namespace

// Moves the strings at the front of a record into the session dictionary and returns the bytes
// after them. The header is its own size followed by length-prefixed strings: 04 03 61 62 63 56
// has size 4, so it ends at offset 5, adds "abc" and returns the single byte 56. On an error the
// dictionary is unchanged.
std::expected<std::vector<std::uint8_t>, WcfError> parse_session_header(SessionDictionary& dict,
                                                                        std::vector<std::uint8_t> payload) {
    if (payload.empty()) return std::unexpected(WcfError::framing("Empty binary-session payload"));
    std::size_t pos = 0;
    auto size = header_mb_int(payload, pos);
    if (!size) return std::unexpected(size.error());
    // The size does not count its own bytes, so the end is measured from behind them. The 64-bit
    // sum cannot wrap, even with the largest 32-bit size.
    const std::uint64_t end = pos + static_cast<std::uint64_t>(*size);
    if (end > payload.size()) {
        return std::unexpected(WcfError::framing(
            fmt::format("Binary-session header too large: dict_size={}, buf_len={}", *size, payload.size())));
    }
    // All or nothing: the strings go in only once the whole header read well.
    std::vector<std::string> added;
    std::size_t added_bytes = 0;
    while (pos < end) {
        auto len = header_mb_int(payload, pos);
        if (!len) return std::unexpected(len.error());
        if (*len > payload.size() - pos) return std::unexpected(WcfError::framing("Session dict entry truncated"));
        std::string_view s(reinterpret_cast<const char*>(payload.data() + pos), *len);
        if (!is_valid_utf8(s)) {
            return std::unexpected(WcfError::framing(fmt::format("Session dict UTF-8 error: {}", utf8_error_description(s))));
        }
        // The new strings are not in the dictionary yet, so they are counted here; the limit then
        // covers the old and new ones together.
        added_bytes += s.size();
        if (dict.total_bytes() + added_bytes > SessionDictionary::kMaxTotalBytes) {
            return std::unexpected(WcfError::framing(
                fmt::format("Session dictionary exceeds {} bytes", SessionDictionary::kMaxTotalBytes)));
        }
        added.emplace_back(s);
        pos += *len;
    }
    // Order matters: a string's position in the dictionary determines the id by which later
    // records refer to it.
    for (auto& s : added) dict.append(std::move(s));
    if (end == 0) return payload;
    // Cuts off the size field as well as the strings. A header of size 0 adds nothing but still
    // loses its one size byte here.
    payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(end));
    return payload;
}

// Odd ids address the session dictionary at id / 2 (1 is entry 0, 7 is entry 3), even ids the
// static one. A missing session entry yields a placeholder name, so reading can go on, whereas an
// unknown static id is an error.
std::expected<std::string, WcfError> dictionary_string(std::uint32_t id, const SessionDictionary& dict) {
    if (id % 2 == 1) {
        const std::size_t index = id / 2;
        if (index < dict.size()) return dict.at(index);
        return fmt::format("__session_dict_{}", index);
    }
    if (const std::string* s = static_dictionary_string(id)) return *s;
    return std::unexpected(WcfError::xml(fmt::format("Unknown static dict key {}", id)));
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// Reads the basic values of a record and advances the caller's position. It owns neither the
// bytes, the position nor the dictionary, so all three must outlive it. Each read returns false
// after setting the error text, which lets callers chain reads with && and stop at the first
// failure; the position is not moved back then.
struct Cursor {
    std::span<const std::uint8_t> body;
    std::size_t& pos;
    const SessionDictionary& dict;
    std::string error;  // XmlError text once a read failed

    bool fail(std::string text) {
        error = std::move(text);
        return false;
    }
    bool byte(std::uint8_t& out) {
        if (pos >= body.size()) return fail("Unexpected end of NBFX buffer");
        out = body[pos++];
        return true;
    }
    // Hands out a pointer into the body, not a copy. The length is compared with what is left
    // instead of being added to the position, so a huge length from the wire cannot overflow the
    // sum. This needs a position no greater than the body size.
    bool run(std::size_t n, const std::uint8_t*& out) {
        const std::size_t left = body.size() - pos;
        if (n > left) return fail(fmt::format("Need {} bytes, only {} remain", n, left));
        out = body.data() + pos;
        pos += n;
        return true;
    }
    // Same encoding as header_mb_int, but with this reader's error texts; out is written only on
    // success.
    bool mb_int(std::uint32_t& out) {
        std::uint32_t value = 0;
        for (int i = 0; i < 5; ++i) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                out = value;
                return true;
            }
        }
        return fail("Multi-byte int overflow in NBFX");
    }
    // The length prefix counts bytes, not characters.
    bool string(std::string& out) {
        std::uint32_t n = 0;
        const std::uint8_t* p = nullptr;
        if (!mb_int(n) || !run(n, p)) return false;
        assign_utf8(out, p, n);
        return true;
    }
    bool dict_string(std::string& out) {
        std::uint32_t id = 0;
        if (!mb_int(id)) return false;
        // The common cases without the copies of dictionary_string's result.
        if (id % 2 == 1 && id / 2 < dict.size()) {
            out = dict.at(id / 2);
            return true;
        }
        if (const std::string* s = id % 2 == 0 ? static_dictionary_string(id) : nullptr) {
            out = *s;
            return true;
        }
        // Two cases get this far: an odd id past the end of the session dictionary, which becomes
        // a placeholder, and an unknown even id, which fails.
        auto s = dictionary_string(id, dict);
        if (!s) return fail(s.error().text);
        out = std::move(*s);
        return true;
    }
    template <class T>
    bool fixed(T& out) {
        const std::uint8_t* p = nullptr;
        if (!run(sizeof(T), p)) return false;
        // Little-endian on the wire; every platform we build for is little-endian too.
        static_assert(std::endian::native == std::endian::little);
        std::memcpy(&out, p, sizeof(T));
        return true;
    }
    // Malformed text is converted lossily instead of failing the record, unlike the strings of the
    // session header, which are refused. The scan for a byte of 0x80 or more spares plain ASCII
    // the full validation.
    static void assign_utf8(std::string& out, const std::uint8_t* p, std::size_t n) {
        std::string_view raw(reinterpret_cast<const char*>(p), n);
        // Valid text, the common case, is copied as it is.
        bool ascii = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] >= 0x80) {
                ascii = false;
                break;
            }
        }
        if (ascii || is_valid_utf8(raw)) {
            out.assign(raw);
        } else {
            out.clear();
            append_utf8_lossy(out, raw);
        }
    }
};

// Gives the shortest digits that read back as the same number, without an exponent: 1.0 becomes
// "1", and 1e21 a 1 with 21 zeros.
std::string render_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Without an exponent the largest double takes 309 digits and the smallest subnormal 326
    // characters, so the result fits with a sign and the error code of to_chars needs no check.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// A separate overload, because widening to double first would lengthen the text: 0.1f would come
// out as 0.10000000149011612 instead of 0.1.
std::string render_float(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[100];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// Three bytes become four characters of six bits each: 4D 61 6E splits into 19, 22, 5 and 46,
// which is "TWFu".
std::string base64(const std::uint8_t* p, std::size_t n) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A single leftover byte fills two characters, the second padded with zero bits: 4D gives
    // "TQ==". Two leftover bytes fill three characters and take one "=".
    if (n - i == 1) {
        const std::uint32_t v = p[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Needs 16 readable bytes. The first three groups are stored low byte first and the other eight
// bytes in printing order, so 33 22 11 00 55 44 77 66 88 99 starts the text as
// 00112233-4455-6677-8899.
std::string guid_text(const std::uint8_t* p) {
    // The cast keeps the top byte from being shifted into the sign bit of an int.
    const std::uint32_t a = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    const unsigned b = p[4] | (p[5] << 8);
    const unsigned c = p[6] | (p[7] << 8);
    return fmt::format("urn:uuid:{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", a, b, c, p[8],
                       p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
}

// Strict UTF-16LE; an odd last byte is ignored. Returns the text or the decoder's description.
std::expected<std::string, std::string> utf16le(const std::uint8_t* p, std::size_t n) {
    std::string out;
    const std::size_t units = n / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = p[2 * i] | (p[2 * i + 1] << 8);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return std::unexpected(fmt::format("unpaired surrogate found at unit {}", i));
            const char32_t lo = p[2 * i + 2] | (p[2 * i + 3] << 8);
            if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(fmt::format("unpaired surrogate found at unit {}", i));
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. The extra increment then skips the low half, which would otherwise
            // be reported as unpaired.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::unexpected(fmt::format("unpaired surrogate found at unit {}", i));
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

// Renders the text record of `type` into s.
bool read_text(Cursor& c, std::uint8_t type, std::string& s) {
    // The lowest bit only says that the element ends after this text and does not change the
    // payload, so 0x99 is read just like 0x98. Callers that care about the end look at the bit
    // themselves.
    const std::uint8_t base = type & 0xFE;
    const std::uint8_t* p = nullptr;
    switch (base) {
    case 0x80: s = "0"; return true;
    case 0x82: s = "1"; return true;
    case 0x84: s = "false"; return true;
    case 0x86: s = "true"; return true;
    case 0x88: {
        std::uint8_t b = 0;
        if (!c.byte(b)) return false;
        // The byte is signed: FF reads as -1, not 255.
        s = std::to_string(static_cast<std::int8_t>(b));
        return true;
    }
    case 0x8A: {
        std::int16_t v = 0;
        if (!c.fixed(v)) return false;
        s = std::to_string(v);
        return true;
    }
    case 0x8C: {
        std::int32_t v = 0;
        if (!c.fixed(v)) return false;
        s = std::to_string(v);
        return true;
    }
    case 0x8E: {
        std::int64_t v = 0;
        if (!c.fixed(v)) return false;
        s = std::to_string(v);
        return true;
    }
    case 0x90: {
        float v = 0;
        if (!c.fixed(v)) return false;
        s = render_float(v);
        return true;
    }
    case 0x92: {
        double v = 0;
        if (!c.fixed(v)) return false;
        s = render_float(v);
        return true;
    }
    case 0x94: {
        if (!c.run(16, p)) return false;
        // The 16 bytes are shown as hex in wire order, not converted to a number. The datetime and
        // timespan cases likewise keep the raw 64-bit integer behind a label.
        s = "decimal:";
        for (int i = 0; i < 16; ++i) s += fmt::format("{:02x}", p[i]);
        return true;
    }
    case 0x96: {
        std::int64_t v = 0;
        if (!c.fixed(v)) return false;
        s = fmt::format("datetime:{}", v);
        return true;
    }
    case 0x98:
    case 0x9A:
    case 0x9C: {
        // These length prefixes are read byte by byte, so a short one ends like a short byte.
        const int width = base == 0x98 ? 1 : base == 0x9A ? 2 : 4;
        std::uint32_t n = 0;
        for (int i = 0; i < width; ++i) {
            std::uint8_t b = 0;
            if (!c.byte(b)) return false;
            n |= static_cast<std::uint32_t>(b) << (8 * i);
        }
        if (!c.run(n, p)) return false;
        Cursor::assign_utf8(s, p, n);
        return true;
    }
    case 0x9E:
    case 0xA0:
    case 0xA2: {
        std::uint32_t n = 0;
        // The three types differ only in the width of the length: one, two or four bytes.
        if (base == 0x9E) {
            std::uint8_t b = 0;
            if (!c.byte(b)) return false;
            n = b;
        } else if (base == 0xA0) {
            std::uint16_t v = 0;
            if (!c.fixed(v)) return false;
            n = v;
        } else if (!c.fixed(n)) {
            return false;
        }
        if (!c.run(n, p)) return false;
        s = base64(p, n);
        return true;
    }
    case 0xA8: s.clear(); return true;
    case 0xAA: return c.dict_string(s);
    case 0xAC:
    case 0xB0:
        if (!c.run(16, p)) return false;
        s = guid_text(p);
        return true;
    case 0xAE: {
        std::int64_t v = 0;
        if (!c.fixed(v)) return false;
        s = fmt::format("timespan:{}", v);
        return true;
    }
    case 0xB2: {
        std::uint64_t v = 0;
        if (!c.fixed(v)) return false;
        s = std::to_string(v);
        return true;
    }
    case 0xB4: {
        std::uint8_t b = 0;
        if (!c.byte(b)) return false;
        // Every byte other than 0 counts as true.
        s = b == 0 ? "false" : "true";
        return true;
    }
    case 0xB6:
    case 0xB8: {
        std::uint32_t n = 0;
        if (base == 0xB6) {
            std::uint8_t b = 0;
            if (!c.byte(b)) return false;
            n = b;
        } else {
            std::uint16_t v = 0;
            if (!c.fixed(v)) return false;
            n = v;
        }
        if (!c.run(n, p)) return false;
        // The length prefix counts bytes, so a value of 6 stands for three UTF-16 units.
        auto decoded = utf16le(p, n);
        if (!decoded) {
            return c.fail(base == 0xB6 ? fmt::format("Invalid UTF-16 in NBFX: {}", decoded.error())
                                       : fmt::format("UTF-16 error: {}", decoded.error()));
        }
        s = std::move(*decoded);
        return true;
    }
    case 0xBC: {
        std::uint8_t prefix = 0;
        // The prefix byte is consumed to keep the position right, but it does not appear in the
        // text; only the dictionary name does.
        if (!c.byte(prefix)) return false;
        return c.dict_string(s);
    }
    default: return c.fail(fmt::format("Unknown text token 0x{:02X} (base=0x{:02X})", type, base));
    }
}

// Reads one record at the cursor and appends its events. False with c.error set on failure; the
// events of a failing record are taken back by the caller.
bool read_record(Cursor& c, std::uint8_t type, std::vector<XmlEvent>& out) {
    using K = XmlEvent::Kind;
    // An attribute's value is a text record of its own, with its own type byte. Any other record
    // type in that place fails as an unknown text token.
    auto value_of = [&](std::string& v) {
        std::uint8_t t = 0;
        return c.byte(t) && read_text(c, t, v);
    };
    // Handled before an event is appended, so a comment leaves no trace in the output.
    if (type == 0x02) {  // Comment: skipped undecoded
        std::uint32_t n = 0;
        const std::uint8_t* p = nullptr;
        return c.mb_int(n) && c.run(n, p);
    }
    // Filled in place: a large reply is over a million events, and each move costs.
    XmlEvent& ev = out.emplace_back();
    if (type >= 0x80 && type <= 0xBF) {
        ev.kind = K::Text;
        if (!read_text(c, type, ev.value)) return false;
        // One record, two events: type 0x99 gives the text and then the end of the element.
        // Appending may move the vector's storage, so ev must not be used after this line.
        if (type & 1) out.emplace_back().kind = K::EndElement;
        return true;
    }
    // Four runs of 26 types carry a one-letter prefix in the type byte itself, counted from 'a':
    // 0x0C is 'a', 0x0E is 'c' and 0x25 is 'z'. The first and third runs take the name from a
    // dictionary, the second and fourth spell it out in the record.
    if (type >= 0x0C && type <= 0x25) {
        ev.kind = K::Attribute;
        ev.prefix.assign(1, static_cast<char>('a' + (type - 0x0C)));
        if (!c.dict_string(ev.name) || !value_of(ev.value)) return false;
    } else if (type >= 0x26 && type <= 0x3F) {
        ev.kind = K::Attribute;
        ev.prefix.assign(1, static_cast<char>('a' + (type - 0x26)));
        if (!c.string(ev.name) || !value_of(ev.value)) return false;
    } else if (type >= 0x44 && type <= 0x5D) {
        ev.kind = K::StartElement;
        ev.prefix.assign(1, static_cast<char>('a' + (type - 0x44)));
        if (!c.dict_string(ev.name)) return false;
    } else if (type >= 0x5E && type <= 0x77) {
        ev.kind = K::StartElement;
        ev.prefix.assign(1, static_cast<char>('a' + (type - 0x5E)));
        if (!c.string(ev.name)) return false;
    } else {
        // The remaining types have either no prefix, which leaves it empty, or one spelled out
        // ahead of the name or namespace. The order of the reads is the order on the wire, so the
        // operands of each condition must not be swapped.
        switch (type) {
        case 0x01: ev.kind = K::EndElement; break;
        case 0x04:
            ev.kind = K::Attribute;
            if (!c.string(ev.name) || !value_of(ev.value)) return false;
            break;
        case 0x05:
            ev.kind = K::Attribute;
            if (!c.string(ev.prefix) || !c.string(ev.name) || !value_of(ev.value)) return false;
            break;
        case 0x06:
            ev.kind = K::Attribute;
            if (!c.dict_string(ev.name) || !value_of(ev.value)) return false;
            break;
        case 0x07:
            ev.kind = K::Attribute;
            if (!c.string(ev.prefix) || !c.dict_string(ev.name) || !value_of(ev.value)) return false;
            break;
        case 0x08:
            ev.kind = K::Xmlns;
            if (!c.string(ev.value)) return false;
            break;
        case 0x09:
            ev.kind = K::Xmlns;
            if (!c.string(ev.prefix) || !c.string(ev.value)) return false;
            break;
        case 0x0A:
            ev.kind = K::Xmlns;
            if (!c.dict_string(ev.value)) return false;
            break;
        case 0x0B:
            ev.kind = K::Xmlns;
            if (!c.string(ev.prefix) || !c.dict_string(ev.value)) return false;
            break;
        case 0x40:
            ev.kind = K::StartElement;
            if (!c.string(ev.name)) return false;
            break;
        case 0x41:
            ev.kind = K::StartElement;
            if (!c.string(ev.prefix) || !c.string(ev.name)) return false;
            break;
        case 0x42:
            ev.kind = K::StartElement;
            if (!c.dict_string(ev.name)) return false;
            break;
        case 0x43:
            ev.kind = K::StartElement;
            if (!c.string(ev.prefix) || !c.dict_string(ev.name)) return false;
            break;
        // Only the type byte has been consumed here, so one less than the position is where the
        // record starts.
        default: return c.fail(fmt::format("Unknown NBFX token 0x{:02X} at pos {}", type, c.pos - 1));
        }
    }
    return true;
}

}  // namespace

// Reads the payload of one text record whose type byte the caller has already consumed. The
// position must lie within the body or at its end, and on success it moves behind the payload. The
// end of the element is returned as a flag, not as an event.
std::expected<NbfxText, WcfError> parse_nbfx_text(std::uint8_t type, std::span<const std::uint8_t> body,
                                                  std::size_t& pos, const SessionDictionary& dict) {
    Cursor c{body, pos, dict, {}};
    NbfxText out;
    out.ends_element = (type & 1) != 0;
    if (!read_text(c, type, out.text)) return std::unexpected(WcfError::xml(std::move(c.error)));
    return out;
}

// Reads records until the body ends or one fails. The events of the records before the failure are
// kept, and the error position is the first byte of the failing record.
NbfxParse parse_nbfx_report(std::span<const std::uint8_t> body, const SessionDictionary& dict) {
    NbfxParse result;
    std::size_t pos = 0;
    Cursor c{body, pos, dict, {}};
    // Dense replies (short dictionary names, typed values) reach one event per four bytes;
    // reserving that much spares the regrowth copies of a large list.
    result.events.reserve(body.size() / 3 + 4);
    while (pos < body.size()) {
        const std::size_t start = pos;
        const std::size_t before = result.events.size();
        // The cursor refers to this same position, so read_record continues right behind the type
        // byte.
        const std::uint8_t type = body[pos++];
        if (!read_record(c, type, result.events)) {
            // A record can fail after its event was appended, for instance with a name but no
            // value; this drops the partial event.
            result.events.resize(before);
            result.error_pos = start;
            result.error = to_string(WcfError::xml(std::move(c.error)));
            break;
        }
    }
    return result;
}

// Returns what could be read and writes a failure to stderr with a hex dump around it. The error
// itself is not passed on; parse_nbfx_report is the call for that.
std::vector<XmlEvent> parse_nbfx(std::span<const std::uint8_t> body, const SessionDictionary& dict) {
    NbfxParse result = parse_nbfx_report(body, dict);
    if (!result.error.empty()) {
        const std::size_t p = std::min(result.error_pos, body.size());
        // Shows up to 32 bytes on each side, clamped to the body: an error at 10 in a 100-byte
        // body prints offsets 0 to 41. The upper bound in the message is exclusive.
        const std::size_t from = p >= 32 ? p - 32 : 0;
        const std::size_t to = std::min(p + 32, body.size());
        std::string window;
        for (std::size_t i = from; i < to; ++i) window += fmt::format("{:02x} ", body[i]);
        const std::uint8_t token = result.error_pos < body.size() ? body[result.error_pos] : 0;
        const std::string line = fmt::format("[nbfx] parse error at pos {} (token=0x{:02x}): {}\n  bytes 0x{:04x}..0x{:04x}: {}\n",
                                             result.error_pos, token, result.error, from, to, window);
        std::fputs(line.c_str(), stderr);
    }
    return std::move(result.events);
}

// ---------------------------------------------------------------------------------------------
// Writer

void write_mb_int(Bytes& out, std::uint32_t value) {
    // Low seven bits first, with the top bit set on all but the last byte: 300 is written as AC
    // 02. Zero still takes one byte.
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// The prefix is the byte length of the text, as Cursor::string expects.
void write_nbfx_string(Bytes& out, std::string_view text) {
    write_mb_int(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void write_end_element(Bytes& out) { out.push_back(0x01); }

// Only opens the element. Its attributes must follow directly, and something must close it later:
// write_end_element or write_text_end_element.
void write_short_element(Bytes& out, std::string_view name) {
    out.push_back(0x40);
    write_nbfx_string(out, name);
}

void write_prefix_element(Bytes& out, char prefix, std::string_view name) {
    // The prefix must be a letter from 'a' to 'z', as 'd' gives 0x61; another character would
    // produce the type byte of a different record.
    out.push_back(static_cast<std::uint8_t>(0x5E + (prefix - 'a')));
    write_nbfx_string(out, name);
}

void write_short_attribute(Bytes& out, std::string_view name, std::string_view value) {
    out.push_back(0x04);
    write_nbfx_string(out, name);
    write_chars_text(out, value);
}

// Binds a prefix to a namespace, in the order read_record expects; write_short_xmlns sets the
// default namespace, without a prefix.
void write_xmlns_attribute(Bytes& out, std::string_view prefix, std::string_view ns) {
    out.push_back(0x09);
    write_nbfx_string(out, prefix);
    write_nbfx_string(out, ns);
}

void write_prefix_attribute(Bytes& out, char prefix, std::string_view name, std::string_view value) {
    // The same letter scheme in the attribute range: 's' is 18 letters after 'a' and gives 0x38.
    // The prefix is again limited to 'a' to 'z'.
    out.push_back(static_cast<std::uint8_t>(0x26 + (prefix - 'a')));
    write_nbfx_string(out, name);
    write_chars_text(out, value);
}

void write_short_xmlns(Bytes& out, std::string_view ns) {
    out.push_back(0x08);
    write_nbfx_string(out, ns);
}

namespace {
// Low byte first: 300 in two bytes is 2C 01. Bits beyond the width are dropped, so the caller
// picks a width that fits.
void put_le(Bytes& out, std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

// Picks the narrowest length field: 255 bytes of text start with 98 FF, 256 bytes with 9A 00 01.
// The element stays open afterwards, which is why attribute values use this form.
void write_chars_text(Bytes& out, std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    if (n <= 0xFF) {
        out.push_back(0x98);
        put_le(out, n, 1);
    } else if (n <= 0xFFFF) {
        out.push_back(0x9A);
        put_le(out, n, 2);
    } else {
        out.push_back(0x9C);
        put_le(out, n, 4);
    }
    out.insert(out.end(), text.begin(), text.end());
}

// The odd types make the reader add an end of element after the text, so no write_end_element may
// follow for the same element. There is no two-byte form here: 256 bytes of text already start
// with 9D 00 01 00 00.
void write_text_end_element(Bytes& out, std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    if (n <= 0xFF) {
        out.push_back(0x99);
        put_le(out, n, 1);
    } else {
        out.push_back(0x9D);
        put_le(out, n, 4);
    }
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace wb::wcf
