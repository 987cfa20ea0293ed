/*
 * Encodes and decodes little-endian NDR data, and holds the text and hex conversions that go with
 * it. The writer appends to a growing buffer and the reader walks a borrowed span; both align
 * relative to the start of their own data, so that start must itself be an aligned point of the
 * stream. Multi-byte reads align first and then go through take, the one place that checks bounds
 * before handing out bytes. Counts from the wire should pass check_count before memory is reserved
 * for them.
 */
#include "wirebench/io/opc_da/rpc/ndr.hpp"

#include <fmt/format.h>

namespace wb::io::opc_da {

// Pads with zeros up to the next multiple of n: a size of 5 aligned to 4 becomes 8, while a size
// of 8 stays. n must not be zero.
void NdrWriter::align(std::size_t n) {
    while (out_.size() % n != 0) out_.push_back(0);
}

void NdrWriter::u8(std::uint8_t v) { out_.push_back(v); }

void NdrWriter::u16(std::uint16_t v) {
    align(2);
    // Shifting writes the lowest byte first whatever the byte order of the host.
    for (int i = 0; i < 2; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void NdrWriter::u32(std::uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void NdrWriter::u64(std::uint64_t v) {
    align(8);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void NdrWriter::guid(const Guid& g) {
    // A GUID aligns to 4, not 16, because its widest member is a 32-bit integer.
    align(4);
    const auto b = guid_to_bytes(g);
    out_.insert(out_.end(), b.begin(), b.end());
}

// Writes only the non-null marker; the caller must write the pointed-to data later, where NDR
// expects it. Steps of 4 keep the ids within one writer distinct.
std::uint32_t NdrWriter::unique_pointer() {
    const std::uint32_t id = next_referent_;
    next_referent_ += 4;
    u32(id);
    return id;
}

// Writes maximum count, offset and actual count, then the text. Counts are in UTF-16 units and
// include the terminator: "AB" gives 3, 0, 3 and then 6 bytes. The end is not padded, so the next
// field must align itself.
void NdrWriter::wide_string(std::string_view utf8) {
    const std::u16string units = utf8_to_utf16(utf8);
    const auto count = static_cast<std::uint32_t>(units.size() + 1);
    u32(count);
    u32(0);
    u32(count);
    for (char16_t c : units) u16(static_cast<std::uint16_t>(c));
    u16(0);
}

void NdrWriter::bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

// May move past the end of the data; the next take reports that.
void NdrReader::align(std::size_t n) {
    const std::size_t rem = pos_ % n;
    if (rem != 0) pos_ += n - rem;
}

OpcDaResult<std::span<const std::uint8_t>> NdrReader::take(std::size_t n) {
    // The position is tested first, since the subtraction would wrap if alignment had moved past
    // the end.
    if (pos_ > data_.size() || n > data_.size() - pos_)
        return std::unexpected(
            OpcDaError::decode(fmt::format("NDR underrun: need {} at {} of {}", n, pos_, data_.size())));
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

namespace {
// Aligns to the value's own size, then assembles it from the lowest byte up: 34 12 reads as
// 0x1234.
template <class T>
OpcDaResult<T> read_le(NdrReader& r, std::size_t n) {
    r.align(n);
    auto b = r.take(n);
    if (!b) return std::unexpected(b.error());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>((*b)[i]) << (8 * i);
    return static_cast<T>(v);
}
}  // namespace

OpcDaResult<std::uint8_t> NdrReader::u8() {
    auto b = take(1);
    if (!b) return std::unexpected(b.error());
    return (*b)[0];
}
OpcDaResult<std::uint16_t> NdrReader::u16() { return read_le<std::uint16_t>(*this, 2); }
OpcDaResult<std::uint32_t> NdrReader::u32() { return read_le<std::uint32_t>(*this, 4); }
OpcDaResult<std::uint64_t> NdrReader::u64() { return read_le<std::uint64_t>(*this, 8); }

OpcDaResult<Guid> NdrReader::guid() {
    align(4);
    auto b = take(16);
    if (!b) return std::unexpected(b.error());
    return guid_from_bytes(*b);
}

// Tests whether count elements can still fit, without moving the position. At position 6 of 20
// with 4-byte elements, alignment gives 8 and leaves 12 bytes, so 3 fit and 4 fail.
OpcDaResult<void> NdrReader::check_count(std::uint64_t count, std::size_t element_size, std::size_t alignment) const {
    std::size_t at = pos_;
    if (alignment > 1 && at % alignment != 0) at += alignment - at % alignment;
    const std::size_t left = at < data_.size() ? data_.size() - at : 0;
    // Dividing what is left avoids the overflow that multiplying a large count could cause.
    if (element_size != 0 && count > left / element_size) {
        const std::uint64_t need = count > UINT64_MAX / element_size ? UINT64_MAX : count * element_size;
        return std::unexpected(OpcDaError::decode(fmt::format("NDR underrun: need {} at {} of {}", need, at, data_.size())));
    }
    return {};
}

OpcDaResult<std::vector<std::uint32_t>> NdrReader::u32_array(std::uint32_t n) {
    // Must come before reserve: a count of 0xFFFFFFFF would otherwise ask for about 16 GiB.
    if (auto ok = check_count(n, 4, 4); !ok) return std::unexpected(ok.error());
    std::vector<std::uint32_t> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        auto v = u32();
        if (!v) return std::unexpected(v.error());
        out.push_back(*v);
    }
    return out;
}

// Puts a 16-byte prefix before the encoded data and pads the data to a multiple of 8. The length
// field holds the padded size: 13 bytes give a length of 16 and 32 bytes in total.
std::vector<std::uint8_t> ndr_type_serialize(std::span<const std::uint8_t> encoded) {
    const std::size_t padded = (encoded.size() + 7) / 8 * 8;
    std::vector<std::uint8_t> out = {0x01, 0x10, 0x08, 0x00, 0xCC, 0xCC, 0xCC, 0xCC};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(padded >> (8 * i)));
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), encoded.begin(), encoded.end());
    out.insert(out.end(), padded - encoded.size(), 0);
    return out;
}

std::string hex_dump(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// Does not fail: malformed input turns into U+FFFD.
std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // These defaults handle a stray or cut-off sequence: one replacement character, and only
        // one byte consumed, so decoding resumes at the next byte.
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
        auto cb = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && cont(1)) {
            cp = (static_cast<char32_t>(c & 0x1F) << 6) | cb(1);
            len = 2;
            if (cp < 0x80) cp = 0xFFFD;
        } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
            cp = (static_cast<char32_t>(c & 0x0F) << 12) | (cb(1) << 6) | cb(2);
            len = 3;
            // Rejects overlong forms and surrogate code points. The three bytes are still consumed
            // together and give a single replacement.
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
            cp = (static_cast<char32_t>(c & 0x07) << 18) | (cb(1) << 12) | (cb(2) << 6) | cb(3);
            len = 4;
            if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
        }
        i += len;
        if (cp >= 0x10000) {
            // Code points above 0xFFFF become a surrogate pair. U+1F600 leaves 0xF600, which
            // splits into 0xD83D and 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// Low byte first, with no terminator and no length.
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units) {
    std::vector<std::uint8_t> out;
    out.reserve(units.size() * 2);
    for (char16_t c : units) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

OpcDaResult<void> skip_wire_variant(NdrReader& r, std::size_t start, std::uint32_t size_quadwords, std::uint16_t vartype) {
    // Computed in 64 bits so that a large size from the wire cannot wrap where size_t is narrower.
    const std::uint64_t end = static_cast<std::uint64_t>(start) + 8ull * size_quadwords;
    // The size must cover at least 20 bytes and must not lead backwards. From start 16, a size of
    // 3 ends at 40 and passes, while 2 ends at 32, short of 36, and is refused.
    if (end >= static_cast<std::uint64_t>(start) + 20 && end >= r.pos()) {
        r.seek(static_cast<std::size_t>(end));
        return {};
    }
    return std::unexpected(OpcDaError::decode(fmt::format(
        "VARIANT of VARTYPE 0x{:04X} gives a size ({} quadwords) it cannot have", vartype, size_quadwords)));
}

std::string variant_unsupported_text(std::uint16_t vartype) {
    // The array bit is tested first, so a by-reference array is reported as an array.
    const char* what = (vartype & 0x2000) ? "array" : (vartype & 0x4000) ? "by-reference" : "this type of";
    return fmt::format("{} values are not supported (VARTYPE 0x{:04X})", what, vartype);
}

}  // namespace wb::io::opc_da
