/*
 * Encodes and decodes the S7 Plus payload: variable-length numbers, scalars, flagged values,
 * objects, item addresses and the request and reply headers. Decoding goes through a PlusReader
 * whose position moves on as pieces are taken, so callers read fields in wire order and stop at
 * the first error, when the position may be inside a value. Encoding appends to a ByteWriter and
 * reports no errors. A decoded value carries both its parsed form and the bytes it came from, and
 * the writer prefers those bytes, so a value from the PLC can be sent back unchanged. Parsed
 * values can also be turned into JSON.
 */
#include "wirebench/io/siemens_plus/s7p.hpp"

#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <string_view>

namespace wb::io::siemens_plus {

std::string to_string(const PlusError& e) {
    switch (e.kind) {
    case PlusError::Kind::Comm: return fmt::format("comm error: {}", wb::to_string(e.comm));
    case PlusError::Kind::ConnectionClosed: return "connection closed";
    case PlusError::Kind::Protocol: return fmt::format("protocol error: {}", e.text);
    case PlusError::Kind::UnexpectedEnd: return fmt::format("unexpected end of buffer at offset {}", e.offset);
    case PlusError::Kind::Tls: return fmt::format("tls error: {}", e.text);
    }
    // The switch has no default, so a compiler can point out a kind added later without a text;
    // this line answers for a value that matches no case.
    return "?";
}

// The table is indexed by the wire code, so its order must not change: 0x15 gives "WString". It
// ends at 0x17; 0x19 is handled apart because 0x18 has no name and prints as "0x18".
std::string edatatype_name(std::uint8_t code) {
    static constexpr std::string_view kNames[] = {
        "Null", "Bool",  "USInt", "UInt",      "UDInt",    "ULInt", "SInt", "Int",     "DInt",
        "LInt", "Byte",  "Word",  "DWord",     "LWord",    "Real",  "LReal", "Timestamp", "Timespan",
        "Rid",  "Aid",   "Blob",  "WString",   "Variant",  "Struct"};
    if (code < std::size(kNames)) return std::string(kNames[code]);
    if (code == 0x19) return "S7String";
    return fmt::format("0x{:02x}", code);
}

std::string_view flags_name(EDataTypeFlags f) {
    switch (f) {
    case EDataTypeFlags::None: return "None";
    case EDataTypeFlags::Array: return "Array";
    case EDataTypeFlags::AddressArray: return "AddressArray";
    case EDataTypeFlags::SparseArray: return "SparseArray";
    }
    return "?";
}

// Each step mixes in the hash so far, so the order of the lids counts: {1, 2} and {2, 1} normally
// give different hashes.
std::size_t ItemAddressHash::operator()(const ItemAddress& a) const noexcept {
    std::size_t h = a.symbol_crc;
    auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(a.area);
    mix(a.sub_area);
    for (auto lid : a.lids) mix(lid);
    return h;
}

// ---------------------------------------------------------------------------------------------

PlusResult<std::span<const std::uint8_t>> PlusReader::bytes(std::size_t n) {
    // A short read takes nothing: the position stays and becomes the error's offset. The span
    // handed out on success points into the reader's data, so whatever must outlive that data has
    // to be copied.
    if (remaining() < n) return std::unexpected(PlusError::unexpected_end(pos_));
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

namespace {
// Most significant byte first: 01 02 becomes (1 << 8) | 2 = 258. N must not exceed 8, or the first
// bytes are shifted out.
template <std::size_t N>
PlusResult<std::uint64_t> read_be(PlusReader& r) {
    auto b = r.bytes(N);
    if (!b) return std::unexpected(b.error());
    std::uint64_t v = 0;
    for (auto x : *b) v = (v << 8) | x;
    return v;
}
}  // namespace

// Passes an error through unchanged. The cast loses nothing as long as U is as wide as the bytes
// read, which holds for the pairs below.
template <class U>
PlusResult<U> narrow(PlusResult<std::uint64_t> v) {
    if (!v) return std::unexpected(v.error());
    return static_cast<U>(*v);
}

PlusResult<std::uint8_t> PlusReader::u8() { return narrow<std::uint8_t>(read_be<1>(*this)); }
PlusResult<std::uint16_t> PlusReader::u16() { return narrow<std::uint16_t>(read_be<2>(*this)); }
PlusResult<std::uint32_t> PlusReader::u32() { return narrow<std::uint32_t>(read_be<4>(*this)); }
PlusResult<std::uint64_t> PlusReader::u64() { return read_be<8>(*this); }

// ---------------------------------------------------------------------------------------------
// VLQ

void vlq_write_u32(ByteWriter& out, std::uint32_t v) {
    // At least one group, so 0 is written as the single byte 00. Five groups hold 35 bits and so
    // any 32-bit value; the limit also keeps the shift at 28 or less, since shifting a 32-bit
    // number by 35 is undefined.
    int groups = 1;
    while (groups < 5 && (v >> (7 * groups)) != 0) ++groups;
    // Highest group first, with the top bit set on all bytes but the last: 300 is 2 * 128 + 44 and
    // goes out as 82 2C.
    for (int i = groups - 1; i >= 0; --i) {
        auto g = static_cast<std::uint8_t>((v >> (7 * i)) & 0x7F);
        out.u8(i > 0 ? static_cast<std::uint8_t>(g | 0x80) : g);
    }
}

void vlq_write_u64(ByteWriter& out, std::uint64_t v) {
    // Eight groups of 7 bits hold 56 bits. From 2^56 on the number takes nine bytes: eight marked
    // bytes with the upper 56 bits, then the low 8 bits whole. 2^56 itself becomes 80 C0 80 80 80
    // 80 80 80 00.
    if (v >= (std::uint64_t{1} << 56)) {
        const std::uint64_t high = v >> 8;
        for (int i = 7; i >= 0; --i) out.u8(static_cast<std::uint8_t>(((high >> (7 * i)) & 0x7F) | 0x80));
        out.u8(static_cast<std::uint8_t>(v));
        return;
    }
    int groups = 2;  // the short form is never a single byte
    while (groups < 8 && (v >> (7 * groups)) != 0) ++groups;
    // 5 goes out as 80 05; the empty first group adds nothing when read back, and vlq_read_u64
    // takes a lone 05 as well.
    for (int i = groups - 1; i >= 0; --i) {
        auto g = static_cast<std::uint8_t>((v >> (7 * i)) & 0x7F);
        out.u8(i > 0 ? static_cast<std::uint8_t>(g | 0x80) : g);
    }
}

// Ends at the first byte below 0x80, or after the fifth byte whatever its top bit. 82 2C gives 2,
// then (2 << 7) | 44 = 300. Bits pushed above the 32nd drop out.
PlusResult<std::uint32_t> vlq_read_u32(PlusReader& r) {
    std::uint32_t acc = 0;
    for (int i = 0; i < 5; ++i) {
        auto b = r.u8();
        if (!b) return std::unexpected(b.error());
        acc = (acc << 7) | (*b & 0x7Fu);
        if (*b < 0x80) break;
    }
    return acc;
}

PlusResult<std::uint64_t> vlq_read_u64(PlusReader& r) {
    std::uint64_t acc = 0;
    for (int i = 0; i < 8; ++i) {
        auto b = r.u8();
        if (!b) return std::unexpected(b.error());
        acc = (acc << 7) | (*b & 0x7Fu);
        if (*b < 0x80) return acc;
    }
    // Eight marked bytes have supplied 56 bits. The ninth has no continuation flag and gives all
    // its 8 bits, which mirrors the long form of vlq_write_u64.
    auto last = r.u8();
    if (!last) return std::unexpected(last.error());
    return (acc << 8) | *last;
}

// ---------------------------------------------------------------------------------------------
// Scalars

namespace {

using T = EDataType;

// Decides whether number_of may turn a bool into 1.
bool is_unsigned_form(std::uint8_t t) {
    switch (static_cast<T>(t)) {
    case T::USInt: case T::Byte: case T::UInt: case T::Word: case T::UDInt: case T::Aid: case T::ULInt:
    case T::DWord: case T::Rid: case T::LWord: case T::Timestamp: return true;
    default: return false;
    }
}

// Reduces the value to a 64-bit pattern that the integer cases cut to their width. A negative
// number keeps its two's complement bits, so -2 written as Int is FF FE. Floats, text and blobs
// give 0 here and are fetched again in their own cases.
std::uint64_t number_of(std::uint8_t type, const ScalarValue& v) {
    if (auto* u = std::get_if<std::uint64_t>(&v)) return *u;
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<std::uint64_t>(*i);
    if (auto* b = std::get_if<bool>(&v)) return is_unsigned_form(type) && *b ? 1 : 0;
    return 0;
}

}  // namespace

// The type chooses the encoding, not the alternative held in v. A value of the wrong alternative
// is written as zero, false or empty, so the bytes still form a whole scalar of that type. A type
// without a case writes nothing.
void s7p_write_scalar(ByteWriter& out, std::uint8_t type, const ScalarValue& v) {
    const std::uint64_t n = number_of(type, v);
    switch (static_cast<T>(type)) {
    case T::Bool: {
        auto* b = std::get_if<bool>(&v);
        out.u8(b && *b ? 1 : 0);
        return;
    }
    // The casts keep the low bits without a range check; for values that come from JSON,
    // s7plus_write_scalar has checked the range before.
    case T::USInt: case T::Byte: case T::SInt: out.u8(static_cast<std::uint8_t>(n)); return;
    case T::UInt: case T::Word: case T::Int: out.u16be(static_cast<std::uint16_t>(n)); return;
    // Four bytes at all times, unlike the equally wide UDInt, Aid and DInt below, which are
    // variable-length. s7p_read_scalar must split the types the same way or the reader loses its
    // place.
    case T::DWord: case T::Rid: out.u32be(static_cast<std::uint32_t>(n)); return;
    case T::LWord: case T::Timestamp: out.u64be(n); return;
    // A DInt goes through its unsigned bit pattern: -1 is 0xFFFFFFFF and takes five bytes, 8F FF
    // FF FF 7F.
    case T::UDInt: case T::Aid: case T::DInt: vlq_write_u32(out, static_cast<std::uint32_t>(n)); return;
    case T::ULInt: case T::LInt: case T::Timespan: vlq_write_u64(out, n); return;
    case T::Real: {
        auto* f = std::get_if<float>(&v);
        out.u32be(f ? std::bit_cast<std::uint32_t>(*f) : 0);
        return;
    }
    case T::LReal: {
        auto* d = std::get_if<double>(&v);
        out.u64be(d ? std::bit_cast<std::uint64_t>(*d) : 0);
        return;
    }
    case T::Blob: {
        auto* b = std::get_if<PBlob>(&v);
        if (!b) {
            // An empty blob: root id 0 and length 0, one byte for each.
            out.u8(0).u8(0);
            return;
        }
        vlq_write_u32(out, b->root_id);
        vlq_write_u32(out, static_cast<std::uint32_t>(b->bytes.size()));
        out.bytes(b->bytes);
        return;
    }
    case T::WString: {
        auto* s = std::get_if<std::string>(&v);
        if (!s) {
            out.u8(0);
            return;
        }
        // The length counts bytes, not characters: a letter that UTF-8 stores in two bytes counts
        // as 2.
        vlq_write_u32(out, static_cast<std::uint32_t>(s->size()));
        out.text(*s);
        return;
    }
    default: return;
    }
}

// Signed types come back as int64, the other integer types as uint64. Later code relies on this:
// JSON keeps the sign, and number_of finds the right alternative.
PlusResult<ScalarValue> s7p_read_scalar(PlusReader& r, std::uint8_t type) {
    auto as_uint = [](auto res) -> PlusResult<ScalarValue> {
        if (!res) return std::unexpected(res.error());
        return ScalarValue(static_cast<std::uint64_t>(*res));
    };
    switch (static_cast<T>(type)) {
    case T::Bool: {
        auto b = r.u8();
        if (!b) return std::unexpected(b.error());
        return ScalarValue(*b != 0);
    }
    case T::USInt: case T::Byte: return as_uint(r.u8());
    case T::UInt: case T::Word: return as_uint(r.u16());
    case T::UDInt: case T::Aid: return as_uint(vlq_read_u32(r));
    case T::ULInt: return as_uint(vlq_read_u64(r));
    case T::DWord: case T::Rid: return as_uint(r.u32());
    case T::LWord: case T::Timestamp: return as_uint(r.u64());
    case T::SInt: {
        auto b = r.u8();
        if (!b) return std::unexpected(b.error());
        // The cast to int8_t restores the sign before widening: byte FE becomes -2, not 254. Int
        // and DInt do the same at their widths.
        return ScalarValue(std::int64_t{static_cast<std::int8_t>(*b)});
    }
    case T::Int: {
        auto b = r.u16();
        if (!b) return std::unexpected(b.error());
        return ScalarValue(std::int64_t{static_cast<std::int16_t>(*b)});
    }
    case T::DInt: {
        auto b = vlq_read_u32(r);
        if (!b) return std::unexpected(b.error());
        return ScalarValue(std::int64_t{static_cast<std::int32_t>(*b)});
    }
    case T::LInt: case T::Timespan: {
        auto b = vlq_read_u64(r);
        if (!b) return std::unexpected(b.error());
        return ScalarValue(static_cast<std::int64_t>(*b));
    }
    case T::Real: {
        auto b = r.u32();
        if (!b) return std::unexpected(b.error());
        return ScalarValue(std::bit_cast<float>(*b));
    }
    case T::LReal: {
        auto b = r.u64();
        if (!b) return std::unexpected(b.error());
        return ScalarValue(std::bit_cast<double>(*b));
    }
    case T::Blob: {
        auto root = vlq_read_u32(r);
        if (!root) return std::unexpected(root.error());
        auto len = vlq_read_u32(r);
        if (!len) return std::unexpected(len.error());
        // bytes() compares the length from the wire with what is left before anything is copied,
        // so an oversized length ends in an error and not in a large allocation.
        auto b = r.bytes(*len);
        if (!b) return std::unexpected(b.error());
        return ScalarValue(PBlob{*root, std::vector<std::uint8_t>(b->begin(), b->end())});
    }
    case T::WString: {
        auto len = vlq_read_u32(r);
        if (!len) return std::unexpected(len.error());
        auto b = r.bytes(*len);
        if (!b) return std::unexpected(b.error());
        std::string text;
        // Bytes from the wire need not be valid UTF-8, and nlohmann::json by default throws when
        // it dumps a string that is not.
        append_utf8_lossy(text, std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
        return ScalarValue(std::move(text));
    }
    default: break;
    }
    // Nothing has been consumed for such a type, and without a known encoding its end cannot be
    // found, so the caller cannot go on to the next value.
    return std::unexpected(PlusError::protocol(fmt::format("unknown EDataType 0x{:02x}", type)));
}

// ---------------------------------------------------------------------------------------------
// PValue

void s7p_write_pvalue(ByteWriter& out, const PValue& v) {
    // The raw bytes win over flags, type and value. Code that changes a decoded value must also
    // reset raw, or the old bytes are sent.
    if (v.raw) {
        out.bytes(*v.raw);
        return;
    }
    out.u8(static_cast<std::uint8_t>(v.flags)).u8(v.type);
    if (auto* s = std::get_if<ScalarValue>(&v.value)) {
        s7p_write_scalar(out, v.type, *s);
    } else if (auto* a = std::get_if<std::vector<ScalarValue>>(&v.value)) {
        // The elements share the one type byte written above; only the count precedes them.
        vlq_write_u32(out, static_cast<std::uint32_t>(a->size()));
        for (const auto& e : *a) s7p_write_scalar(out, v.type, e);
    } else if (auto* sp = std::get_if<SparseEntries>(&v.value)) {
        for (const auto& [key, e] : *sp) {
            vlq_write_u32(out, key);
            s7p_write_scalar(out, v.type, e);
        }
        // Key 0 ends the list, so no entry may use 0 as its key: a reader would stop there.
        vlq_write_u32(out, 0);
    }
}

namespace {

PlusError too_deep() {
    return PlusError::protocol(fmt::format("values nested deeper than {} levels", kMaxNesting));
}

// Declared ahead because skip_struct and read_pvalue call each other.
PlusResult<PValue> read_pvalue(PlusReader& r, std::size_t depth);

// Moves the reader past a struct without keeping its members; read_pvalue saves the bytes as a
// whole. The depth is that of the value holding the struct.
PlusResult<void> skip_struct(PlusReader& r, std::size_t depth) {
    auto id = r.u32();
    if (!id) return std::unexpected(id.error());
    // An id in one of these two ranges is followed by one packed block of bytes, any other id by a
    // member list: 0x02000010 is packed, 0x03000000 is not.
    const bool packed = (*id >= 0x90000000u && *id <= 0x9FFFFFFFu) || (*id >= 0x02000000u && *id <= 0x02FFFFFFu);
    if (packed) {
        if (auto skip = r.u64(); !skip) return std::unexpected(skip.error());
        auto flags = vlq_read_u32(r);
        if (!flags) return std::unexpected(flags.error());
        auto count = vlq_read_u32(r);
        if (!count) return std::unexpected(count.error());
        std::uint32_t n = *count;
        // With this bit set a second count follows and replaces the first. Leaving it unread would
        // make it part of the skipped bytes and shift all that follows.
        if (*flags & 0x400u) {
            auto again = vlq_read_u32(r);
            if (!again) return std::unexpected(again.error());
            n = *again;
        }
        if (auto b = r.bytes(n); !b) return std::unexpected(b.error());
        return {};
    }
    for (;;) {
        auto member = vlq_read_u32(r);
        if (!member) return std::unexpected(member.error());
        if (*member == 0) return {};
        // A member's end is found by decoding it. Passing depth + 1 is what stops endlessly nested
        // structs before the call stack runs out.
        auto v = read_pvalue(r, depth + 1);
        if (!v) return std::unexpected(v.error());
    }
}

PlusResult<PValue> read_pvalue(PlusReader& r, std::size_t depth) {
    if (depth >= kMaxNesting) return std::unexpected(too_deep());
    // Kept so that the whole value, from its flags byte on, can be copied into raw at the end.
    const std::size_t start = r.pos();
    auto flags_byte = r.u8();
    if (!flags_byte) return std::unexpected(flags_byte.error());
    const std::uint8_t fb = *flags_byte;
    // The byte has to match one flag exactly; a combination such as 0x30 is refused because it
    // selects no layout below.
    if (fb != 0x00 && fb != 0x10 && fb != 0x20 && fb != 0x40)
        return std::unexpected(PlusError::protocol(fmt::format("unknown EDataTypeFlags 0x{:02x}", fb)));
    const auto flags = static_cast<EDataTypeFlags>(fb);
    auto type_byte = r.u8();
    if (!type_byte) return std::unexpected(type_byte.error());
    const std::uint8_t type = *type_byte;
    // 0x18 is a gap in the known codes. 0x16 and 0x19 pass here but end in the unsupported shape
    // error below.
    if (type > 0x19 || type == 0x18)
        return std::unexpected(PlusError::protocol(fmt::format("unknown EDataType 0x{:02x}", type)));

    PValue out;
    out.flags = flags;
    out.type = type;
    if (type >= 0x01 && type <= 0x15) {
        if (flags == EDataTypeFlags::None) {
            auto s = s7p_read_scalar(r, type);
            if (!s) return std::unexpected(s.error());
            out.value = std::move(*s);
        } else if (flags == EDataTypeFlags::Array || flags == EDataTypeFlags::AddressArray) {
            // Saved before the count is read, so that the error names where the count begins.
            const std::size_t count_at = r.pos();
            auto count = vlq_read_u32(r);
            if (!count) return std::unexpected(count.error());
            // Every element takes at least one byte: a larger count cannot be honest.
            if (*count > r.remaining())
                return std::unexpected(PlusError::protocol(fmt::format(
                    "array count {} at offset {} exceeds the {} bytes left", *count, count_at, r.remaining())));
            std::vector<ScalarValue> items;
            items.reserve(*count);
            for (std::uint32_t i = 0; i < *count; ++i) {
                auto s = s7p_read_scalar(r, type);
                if (!s) return std::unexpected(s.error());
                items.push_back(std::move(*s));
            }
            out.value = std::move(items);
        } else {
            // Key and value pairs up to key 0. No count is sent, so the end of the data is the
            // only other limit.
            SparseEntries entries;
            for (;;) {
                auto key = vlq_read_u32(r);
                if (!key) return std::unexpected(key.error());
                if (*key == 0) break;
                auto s = s7p_read_scalar(r, type);
                if (!s) return std::unexpected(s.error());
                entries.emplace_back(*key, std::move(*s));
            }
            out.value = std::move(entries);
        }
    } else if (type == 0x00 && flags == EDataTypeFlags::None) {
        out.value = PNull{};
    } else if (type == 0x17 && flags == EDataTypeFlags::None) {
        // The result is an empty PStruct; the contents survive in raw alone, which is enough to
        // write the value back.
        if (auto s = skip_struct(r, depth); !s) return std::unexpected(s.error());
        out.value = PStruct{};
    } else {
        return std::unexpected(PlusError::protocol(
            fmt::format("unsupported PValue shape: type {} flags {}", edatatype_name(type), flags_name(flags))));
    }
    auto raw = r.since(start);
    out.raw.emplace(raw.begin(), raw.end());
    return out;
}

// Expects the 0xA1 start tag to be consumed already, as the 0xA1 case below and s7plus_setup do.
// After the fixed fields come tagged items in any order until an end tag.
PlusResult<PObject> read_object(PlusReader& r, std::size_t depth) {
    if (depth >= kMaxNesting) return std::unexpected(too_deep());
    PObject o;
    auto rel = r.u32();
    if (!rel) return std::unexpected(rel.error());
    o.relation_id = *rel;
    // The pointers stand in wire order; changing their order would swap the fields.
    for (auto* field : {&o.class_id, &o.class_flags, &o.attribute_id}) {
        auto v = vlq_read_u32(r);
        if (!v) return std::unexpected(v.error());
        *field = *v;
    }
    for (;;) {
        auto tag = r.u8();
        if (!tag) return std::unexpected(tag.error());
        switch (*tag) {
        case 0xA2:
        case 0x00: return o;
        case 0xA1: {
            // Objects and the values in them count against the same nesting limit.
            auto child = read_object(r, depth + 1);
            if (!child) return std::unexpected(child.error());
            o.children.push_back(std::move(*child));
            break;
        }
        case 0xA3: {
            auto id = vlq_read_u32(r);
            if (!id) return std::unexpected(id.error());
            auto v = read_pvalue(r, depth + 1);
            if (!v) return std::unexpected(v.error());
            o.attributes.emplace_back(*id, std::move(*v));
            break;
        }
        case 0xA7:
        case 0xAB:
        case 0xAC:
            return std::unexpected(PlusError::protocol(
                fmt::format("object tag 0x{:02x} (type/name list) not supported until browse phase", *tag)));
        default:
            // The offset in the text is that of the byte after the tag, since the tag has been
            // read.
            return std::unexpected(
                PlusError::protocol(fmt::format("unexpected object tag 0x{:02x} at offset {}", *tag, r.pos())));
        }
    }
}

}  // namespace

PlusResult<PValue> s7p_read_pvalue(PlusReader& r) { return read_pvalue(r, 0); }

// Writes its own 0xA1 start tag, whereas s7p_read_object starts behind it. Attributes go before
// children, even if an object was received with the two mixed.
void s7p_write_object(ByteWriter& out, const PObject& o) {
    out.u8(0xA1).u32be(o.relation_id);
    vlq_write_u32(out, o.class_id);
    vlq_write_u32(out, o.class_flags);
    vlq_write_u32(out, o.attribute_id);
    for (const auto& [id, v] : o.attributes) {
        out.u8(0xA3);
        vlq_write_u32(out, id);
        s7p_write_pvalue(out, v);
    }
    for (const auto& c : o.children) s7p_write_object(out, c);
    out.u8(0xA2);
}

PlusResult<PObject> s7p_read_object(PlusReader& r) { return read_object(r, 0); }

void s7p_write_item_address(ByteWriter& out, const ItemAddress& a) {
    vlq_write_u32(out, a.symbol_crc);
    vlq_write_u32(out, a.area);
    // The count includes sub_area, hence the + 1. {0, 0xC9, 0x40D, {1000}} goes out as the numbers
    // 0, 0xC9, 2, 0x40D, 1000.
    vlq_write_u32(out, static_cast<std::uint32_t>(a.lids.size() + 1));
    vlq_write_u32(out, a.sub_area);
    for (auto lid : a.lids) vlq_write_u32(out, lid);
}

// A fixed block: three ids, each with a zero of its own type, then a closing 0. The types matter
// for the length: the zero of type 0x12 takes four bytes, that of type 0x13 a single one.
void s7p_write_object_qualifier(ByteWriter& out) {
    out.u32be(1256);
    vlq_write_u32(out, 1257);
    s7p_write_pvalue(out, PValue{std::nullopt, ScalarValue(std::uint64_t{0}), EDataTypeFlags::None, 0x12});
    vlq_write_u32(out, 1258);
    s7p_write_pvalue(out, PValue{std::nullopt, ScalarValue(std::uint64_t{0}), EDataTypeFlags::None, 0x13});
    vlq_write_u32(out, 1259);
    s7p_write_pvalue(out, PValue{std::nullopt, ScalarValue(std::uint64_t{0}), EDataTypeFlags::None, 0x04});
    out.u8(0);
}

void s7p_write_request_header(ByteWriter& out, std::uint16_t function, std::uint16_t sequence,
                              std::uint32_t session_id, std::uint8_t transport_flags) {
    // 14 bytes in all, with the sequence number at offset 7 and the session id at offset 9.
    out.u8(0x31).u16be(0).u16be(function).u16be(0).u16be(sequence).u32be(session_id).u8(transport_flags);
}

PlusResult<std::uint16_t> s7p_read_response_header(PlusReader& r) {
    // The first byte is the frame's version, which exchange() puts before the body. This function
    // takes 8 bytes and stops before the sequence number; callers read that and the flags byte
    // themselves.
    if (auto v = r.u8(); !v) return std::unexpected(v.error());
    auto op = r.u8();
    if (!op) return std::unexpected(op.error());
    if (*op != 0x32)
        return std::unexpected(PlusError::protocol(fmt::format("expected response opcode 0x32, got 0x{:02x}", *op)));
    if (auto v = r.u16(); !v) return std::unexpected(v.error());
    auto function = r.u16();
    if (!function) return std::unexpected(function.error());
    if (auto v = r.u16(); !v) return std::unexpected(v.error());
    return *function;
}

// Succeeds when the reply can be decoded, even if the PLC refused the write: the caller has to
// look at return_value and errors.
PlusResult<SetResponse> s7p_read_set_response(PlusReader& r) {
    if (auto h = s7p_read_response_header(r); !h) return std::unexpected(h.error());
    if (auto seq = r.u16(); !seq) return std::unexpected(seq.error());
    if (auto flags = r.u8(); !flags) return std::unexpected(flags.error());
    SetResponse out;
    auto rv = vlq_read_u64(r);
    if (!rv) return std::unexpected(rv.error());
    out.return_value = *rv;
    // Pairs of item number and error code, ended by item 0. The numbers count from 1, in the order
    // of the request's items.
    for (;;) {
        auto item = vlq_read_u32(r);
        if (!item) return std::unexpected(item.error());
        if (*item == 0) break;
        auto code = vlq_read_u64(r);
        if (!code) return std::unexpected(code.error());
        out.errors.emplace_back(*item, *code);
    }
    // Must be present, or the reply counts as cut short; its value is not used.
    if (auto integrity = vlq_read_u32(r); !integrity) return std::unexpected(integrity.error());
    return out;
}

// ---------------------------------------------------------------------------------------------

nlohmann::json scalar_to_json(const ScalarValue& v) {
    // One overload per alternative keeps the kind of JSON number, signed, unsigned or float, which
    // s7plus_setup tests when it reads the limits.
    struct Visit {
        nlohmann::json operator()(bool b) const { return b; }
        nlohmann::json operator()(std::uint64_t u) const { return u; }
        nlohmann::json operator()(std::int64_t i) const { return i; }
        nlohmann::json operator()(float f) const {
            // JSON has no NaN or infinity, so both become null. A finite float is widened to
            // double without rounding.
            return std::isfinite(f) ? nlohmann::json(static_cast<double>(f)) : nlohmann::json(nullptr);
        }
        nlohmann::json operator()(double d) const { return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr); }
        nlohmann::json operator()(const std::string& s) const { return s; }
        nlohmann::json operator()(const PBlob& b) const {
            // An array of numbers from 0 to 255; the root id is left out.
            auto arr = nlohmann::json::array();
            for (auto x : b.bytes) arr.push_back(x);
            return arr;
        }
    };
    return std::visit(Visit{}, v);
}

nlohmann::json pvalue_to_json(const PValue& v) {
    if (auto* s = std::get_if<ScalarValue>(&v.value)) return scalar_to_json(*s);
    if (auto* a = std::get_if<std::vector<ScalarValue>>(&v.value)) {
        auto arr = nlohmann::json::array();
        for (const auto& e : *a) arr.push_back(scalar_to_json(e));
        return arr;
    }
    if (auto* sp = std::get_if<SparseEntries>(&v.value)) {
        auto arr = nlohmann::json::array();
        // The keys are dropped: entries at 5 and 9 become a plain array of two elements.
        for (const auto& [key, e] : *sp) arr.push_back(scalar_to_json(e));
        return arr;
    }
    // Null and struct values have no JSON form here.
    return nullptr;
}

}  // namespace wb::io::siemens_plus
