/*
 * Decodes and encodes OPC UA binary data. The reader walks one byte span with a shared position: a
 * read checks that enough bytes remain, advances, and hands back a decode error rather than
 * throwing, so composite readers chain smaller ones and stop at the first failure. Values that can
 * contain themselves also share a nesting counter. After an error neither position nor counter is
 * rolled back, so a failed reader is finished. The writers append to a ByteWriter without
 * reporting errors, in the layout the reader expects, and rely on the caller for well-formed
 * values.
 */
#include "wirebench/io/opcua/encoding.hpp"

#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace wb::io::opcua {

namespace {

// Copies through memcpy because a field can start at an unaligned offset. The caller must already
// have checked that sizeof(T) bytes are there.
template <class T>
T load_le(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    // The wire is little-endian, so only a big-endian host swaps, and a single byte never needs
    // it.
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
        if constexpr (std::is_integral_v<T>) {
            v = std::byteswap(v);
        } else {
            using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
            // std::byteswap takes integers only, so a float goes through the unsigned type of its
            // own width and back.
            v = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(v)));
        }
    }
    return v;
}

// Why bytes are not UTF-8: the first ill-formed sequence and where it starts.
std::string describe_bad_utf8(std::span<const std::uint8_t> bytes) {
    // Steps over well-formed sequences until one reports length 0. The bytes 41 FF give "invalid
    // byte 0xFF at offset 1".
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t n = utf8_sequence_length(bytes.data() + i, bytes.size() - i);
        if (n == 0) return fmt::format("invalid byte 0x{:02X} at offset {}", bytes[i], i);
        i += n;
    }
    // Reached when the walk finds nothing wrong, so the caller still has a text to report if its
    // own check was the stricter one.
    return "invalid sequence";
}

// A short cut for read_string: bytes below 0x80 are valid UTF-8 by themselves, so the full
// validation runs only when this returns false.
bool ascii_only(std::span<const std::uint8_t> bytes) {
    for (auto b : bytes)
        if (b >= 0x80) return false;
    return true;
}

}  // namespace

// Maps the index of the held alternative to its wire id, so kIds must follow the order in which
// the variant lists its alternatives. Ids 16 and 18 have no alternative of their own and are
// skipped: index 15 gives 15, index 16 gives 17 and index 17 gives 19.
std::uint8_t Variant::type_id() const {
    static constexpr std::uint8_t kIds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 19, 20, 21};
    const auto index = value.index();
    if (index < std::size(kIds)) return kIds[index];
    // An array answers with the id of its elements, without the array bit; write_variant adds that
    // bit itself.
    if (const auto* a = std::get_if<VariantArray>(&value)) return a->element_type;
    return std::get<UnsupportedValue>(value).type_id;
}

// ------------------------------------------------------------------------------------------
// Reader

UaResult<void> UaReader::need(std::size_t n) const {
    // Compares n with what is left instead of adding it to the position, so a huge length from the
    // wire cannot wrap around.
    if (remaining() < n)
        return ua_fail(OpcUaError::decode(fmt::format("unexpected end of buffer (need {}, have {})", n, remaining())));
    return {};
}

// Counts one level of nesting and must be matched by leave() on success. The limit turns a deeply
// nested message into a decode error instead of letting the recursion use up the stack.
UaResult<void> UaReader::enter() {
    if (depth_ >= kMaxNesting) return ua_fail(OpcUaError::decode("nesting deeper than 32 levels"));
    ++depth_;
    return {};
}

// One body for the fixed-width reads. The position moves only after the length check has passed,
// so a short buffer leaves it where it was.
#define WB_UA_SCALAR(name, T)                   \
    UaResult<T> UaReader::name() {              \
        if (auto r = need(sizeof(T)); !r)       \
            return std::unexpected(r.error());  \
        T v = load_le<T>(data_.data() + pos_);  \
        pos_ += sizeof(T);                      \
        return v;                               \
    }

WB_UA_SCALAR(read_u8, std::uint8_t)
WB_UA_SCALAR(read_u16, std::uint16_t)
WB_UA_SCALAR(read_i16, std::int16_t)
WB_UA_SCALAR(read_i32, std::int32_t)
WB_UA_SCALAR(read_u32, std::uint32_t)
WB_UA_SCALAR(read_i64, std::int64_t)
WB_UA_SCALAR(read_u64, std::uint64_t)
WB_UA_SCALAR(read_f32, float)
WB_UA_SCALAR(read_f64, double)

#undef WB_UA_SCALAR

UaResult<bool> UaReader::read_bool() {
    auto b = read_u8();
    if (!b) return std::unexpected(b.error());
    // Any byte other than 0 counts as true, not just 1.
    return *b != 0;
}

// The span points into the reader's own buffer and lives no longer than that buffer. The callers
// here copy out of it before they return.
UaResult<std::span<const std::uint8_t>> UaReader::read_raw(std::size_t n) {
    if (auto r = need(n); !r) return std::unexpected(r.error());
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

// The bytes stay in wire order, in which the first three fields are little-endian. opcua_guid_text
// and parse_guid do the reordering for text.
UaResult<Guid> UaReader::read_guid() {
    auto raw = read_raw(16);
    if (!raw) return std::unexpected(raw.error());
    Guid g;
    std::memcpy(g.data(), raw->data(), 16);
    return g;
}

UaResult<std::optional<Bytes>> UaReader::read_byte_string() {
    auto len = read_i32();
    if (!len) return std::unexpected(len.error());
    // A negative length is a null byte string, which stays distinct from an empty one of length 0.
    if (*len < 0) return std::optional<Bytes>{};
    auto raw = read_raw(static_cast<std::size_t>(*len));
    if (!raw) return std::unexpected(raw.error());
    return std::optional<Bytes>(Bytes(raw->begin(), raw->end()));
}

// Follows the same length rule as read_byte_string, null included, but refuses text that is not
// UTF-8, so later code can put it into JSON or messages.
UaResult<std::optional<std::string>> UaReader::read_string() {
    auto len = read_i32();
    if (!len) return std::unexpected(len.error());
    if (*len < 0) return std::optional<std::string>{};
    auto raw = read_raw(static_cast<std::size_t>(*len));
    if (!raw) return std::unexpected(raw.error());
    std::string_view sv(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (!ascii_only(*raw) && !is_valid_utf8(sv))
        return ua_fail(OpcUaError::decode("invalid UTF-8 string: " + describe_bad_utf8(*raw)));
    return std::optional<std::string>(std::string(sv));
}

// Reads the length of an array. Null (negative) and empty arrays both come back as 0, so callers
// can loop without a special case.
UaResult<std::size_t> UaReader::read_count() {
    auto n = read_i32();
    if (!n) return std::unexpected(n.error());
    if (*n <= 0) return std::size_t{0};
    const auto count = static_cast<std::size_t>(*n);
    // An element takes at least one byte, so a count above the remaining bytes cannot be right. A
    // count of 1000000 with 40 bytes left fails here, before a caller reserves memory for it.
    if (auto r = need(count); !r) return std::unexpected(r.error());
    return count;
}

// Declares var as the whole result, so the value is read as *var. It expands to several statements
// and therefore needs a braced block, not the bare body of an if.
#define WB_UA_TRY(var, expr)                      \
    auto var = (expr);                            \
    if (!var) return std::unexpected(var.error())

namespace {

// The low six bits of the encoding byte choose the form. The two top bits are ignored here so that
// read_expanded_node_id can share this body and look at them afterwards.
UaResult<NodeId> read_node_id_body(UaReader& r, std::uint8_t encoding) {
    NodeId id;
    switch (encoding & 0x3F) {
    // The shortest form carries one byte of id and no namespace, so id.ns keeps its default.
    case 0x00: {
        WB_UA_TRY(v, r.read_u8());
        id.id = std::uint32_t{*v};
        return id;
    }
    // One byte of namespace, then a 16-bit id: after the encoding byte, 02 39 30 reads as
    // namespace 2, id 12345.
    case 0x01: {
        WB_UA_TRY(ns, r.read_u8());
        WB_UA_TRY(v, r.read_u16());
        id.ns = *ns;
        id.id = std::uint32_t{*v};
        return id;
    }
    default: break;
    }
    const std::uint8_t form = encoding & 0x3F;
    // Refused before the namespace is read, because the layout after an unknown form is not known.
    if (form > 0x05) return ua_fail(OpcUaError::decode(fmt::format("unknown NodeId encoding 0x{:02X}", form)));
    WB_UA_TRY(ns, r.read_u16());
    id.ns = *ns;
    switch (form) {
    case 0x02: {
        WB_UA_TRY(v, r.read_u32());
        id.id = *v;
        break;
    }
    case 0x03: {
        WB_UA_TRY(s, r.read_string());
        // NodeId holds a plain string, so a null one becomes empty.
        id.id = s->value_or(std::string{});
        break;
    }
    case 0x04: {
        WB_UA_TRY(g, r.read_guid());
        id.id = *g;
        break;
    }
    // Only form 0x05 is left: 0x00 and 0x01 have returned and anything above 0x05 was refused.
    default: {
        WB_UA_TRY(b, r.read_byte_string());
        id.id = b->value_or(Bytes{});
        break;
    }
    }
    return id;
}

}  // namespace

UaResult<NodeId> UaReader::read_node_id() {
    WB_UA_TRY(enc, read_u8());
    return read_node_id_body(*this, *enc);
}

// The namespace URI and the server index are read only to move past them, URI first as on the
// wire. The result keeps just the plain NodeId.
UaResult<NodeId> UaReader::read_expanded_node_id() {
    WB_UA_TRY(enc, read_u8());
    WB_UA_TRY(id, read_node_id_body(*this, *enc));
    if (*enc & 0x80) {
        WB_UA_TRY(uri, read_string());
    }
    if (*enc & 0x40) {
        WB_UA_TRY(server, read_u32());
    }
    return id;
}

UaResult<QualifiedName> UaReader::read_qualified_name() {
    WB_UA_TRY(ns, read_u16());
    WB_UA_TRY(name, read_string());
    return QualifiedName{*ns, std::move(*name)};
}

// The mask says which fields follow. An absent field stays null, unlike one that is present but
// empty.
UaResult<LocalizedText> UaReader::read_localized_text() {
    WB_UA_TRY(mask, read_u8());
    LocalizedText t;
    if (*mask & 0x01) {
        WB_UA_TRY(locale, read_string());
        t.locale = std::move(*locale);
    }
    if (*mask & 0x02) {
        WB_UA_TRY(text, read_string());
        t.text = std::move(*text);
    }
    return t;
}

// The body stays as encoded bytes under its type id; decoding it is left to whoever knows the
// type.
UaResult<ExtensionObject> UaReader::read_extension_object() {
    WB_UA_TRY(type_id, read_node_id());
    WB_UA_TRY(enc, read_u8());
    ExtensionObject e{std::move(*type_id), std::nullopt};
    switch (*enc) {
    case 0x00: return e;
    case 0x01: {
        WB_UA_TRY(body, read_byte_string());
        e.body = std::move(*body);
        return e;
    }
    // An XML body is stepped over and dropped, so the result looks the same as an object without a
    // body.
    case 0x02: {
        WB_UA_TRY(xml, read_byte_string());
        return e;
    }
    default: return ua_fail(OpcUaError::decode(fmt::format("unknown ExtensionObject encoding 0x{:02X}", *enc)));
    }
}

// Nothing of the diagnostics is kept, but they have to be parsed because they carry no total
// length. One may contain another, hence the nesting count.
UaResult<void> UaReader::skip_diagnostic_info() {
    if (auto r = enter(); !r) return r;
    WB_UA_TRY(mask, read_u8());
    // These four flags each stand for one Int32, so one loop covers them.
    for (std::uint8_t bit : {0x01, 0x02, 0x04, 0x08}) {
        if (*mask & bit) {
            WB_UA_TRY(v, read_i32());
        }
    }
    if (*mask & 0x10) {
        WB_UA_TRY(s, read_string());
    }
    if (*mask & 0x20) {
        WB_UA_TRY(s, read_u32());
    }
    if (*mask & 0x40) {
        if (auto r = skip_diagnostic_info(); !r) return r;
    }
    leave();
    return {};
}

// The mask flags the fields present; fields that are absent keep the defaults of DataValue. The
// picosecond parts are read and dropped.
UaResult<DataValue> UaReader::read_data_value() {
    if (auto r = enter(); !r) return std::unexpected(r.error());
    WB_UA_TRY(mask, read_u8());
    DataValue dv;
    if (*mask & 0x01) {
        WB_UA_TRY(v, read_variant());
        dv.value = std::move(*v);
    }
    if (*mask & 0x02) {
        WB_UA_TRY(s, read_u32());
        dv.status = *s;
    }
    if (*mask & 0x04) {
        WB_UA_TRY(t, read_i64());
        dv.source_timestamp = *t;
    }
    // The source picoseconds come before the server timestamp on the wire although their bit is
    // higher. Testing the bits in numeric order would misread both.
    if (*mask & 0x10) {
        WB_UA_TRY(p, read_u16());
    }
    if (*mask & 0x08) {
        WB_UA_TRY(t, read_i64());
        dv.server_timestamp = *t;
    }
    if (*mask & 0x20) {
        WB_UA_TRY(p, read_u16());
    }
    leave();
    return dv;
}

// Reads one value without its encoding byte: the body of a scalar variant or a single array
// element.
UaResult<Variant> UaReader::read_value(std::uint8_t type_id) {
    switch (type_id) {
    case 1: { WB_UA_TRY(v, read_bool()); return Variant(*v); }
    // Reinterprets the byte as signed, so 0xFF becomes -1.
    case 2: { WB_UA_TRY(v, read_u8()); return Variant(static_cast<std::int8_t>(*v)); }
    case 3: { WB_UA_TRY(v, read_u8()); return Variant(*v); }
    case 4: { WB_UA_TRY(v, read_i16()); return Variant(*v); }
    case 5: { WB_UA_TRY(v, read_u16()); return Variant(*v); }
    case 6: { WB_UA_TRY(v, read_i32()); return Variant(*v); }
    case 7: { WB_UA_TRY(v, read_u32()); return Variant(*v); }
    case 8: { WB_UA_TRY(v, read_i64()); return Variant(*v); }
    case 9: { WB_UA_TRY(v, read_u64()); return Variant(*v); }
    case 10: { WB_UA_TRY(v, read_f32()); return Variant(*v); }
    case 11: { WB_UA_TRY(v, read_f64()); return Variant(*v); }
    case 12: { WB_UA_TRY(v, read_string()); return Variant(std::move(*v)); }
    case 13: { WB_UA_TRY(v, read_i64()); return Variant(DateTime{*v}); }
    case 14: { WB_UA_TRY(v, read_guid()); return Variant(*v); }
    case 15: { WB_UA_TRY(v, read_byte_string()); return Variant(std::move(*v)); }
    case 17: { WB_UA_TRY(v, read_node_id()); return Variant(std::move(*v)); }
    case 19: { WB_UA_TRY(v, read_u32()); return Variant(StatusCode{*v}); }
    case 20: { WB_UA_TRY(v, read_qualified_name()); return Variant(std::move(*v)); }
    case 21: { WB_UA_TRY(v, read_localized_text()); return Variant(std::move(*v)); }
    // A nested variant brings its own encoding byte, and going through read_variant also counts
    // the nesting level.
    case 24: return read_variant();
    default: break;
    }
    // Ids 1 to 15 have returned above, so this stops 0 and everything from 26 up to 63, the most
    // six bits can hold.
    if (type_id < 16 || type_id > 25)
        return ua_fail(OpcUaError::decode(fmt::format("unsupported Variant built-in type id {}", type_id)));
    // Kept only as encoded bytes: decode to find the end (and refuse what is malformed).
    const std::size_t start = pos_;
    UaResult<void> ok;
    switch (type_id) {
    case 16: { auto r = read_byte_string(); if (!r) ok = std::unexpected(r.error()); break; }
    case 18: { auto r = read_expanded_node_id(); if (!r) ok = std::unexpected(r.error()); break; }
    case 22: { auto r = read_extension_object(); if (!r) ok = std::unexpected(r.error()); break; }
    case 23: { auto r = read_data_value(); if (!r) ok = std::unexpected(r.error()); break; }
    default: ok = skip_diagnostic_info(); break;
    }
    if (!ok) return std::unexpected(ok.error());
    // The bytes from start to the current position are exactly one encoded value, which lets
    // BodyWriter send it back unchanged.
    UnsupportedValue u{type_id, Bytes(data_.begin() + static_cast<std::ptrdiff_t>(start),
                                      data_.begin() + static_cast<std::ptrdiff_t>(pos_))};
    return Variant(std::move(u));
}

// The encoding byte holds the type id in its low six bits, 0x80 for an array and 0x40 for array
// dimensions. 0x06 is one Int32 and 0x86 an array of them.
UaResult<Variant> UaReader::read_variant() {
    if (auto r = enter(); !r) return std::unexpected(r.error());
    WB_UA_TRY(enc, read_u8());
    const std::uint8_t type_id = *enc & 0x3F;
    if (type_id == 0) {
        leave();
        return Variant{};
    }
    if (!(*enc & 0x80)) {
        auto v = read_value(type_id);
        // The level is given back only on success; after an error the reader is not used further.
        if (v) leave();
        return v;
    }
    // A null array and an empty one both end up as an array without elements that still knows its
    // element type.
    WB_UA_TRY(len, read_i32());
    VariantArray arr{type_id, {}};
    if (*len > 0) {
        const auto count = static_cast<std::size_t>(*len);
        // The same bound as in read_count, needed before the reserve below.
        if (auto r = need(count); !r) return std::unexpected(r.error());
        arr.elements.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto v = read_value(type_id);
            if (!v) return std::unexpected(v.error());
            arr.elements.push_back(std::move(*v));
        }
    }
    // The dimensions are read past and not kept: a 2 by 3 matrix becomes a flat list of six
    // elements in wire order.
    if (*enc & 0x40) {
        WB_UA_TRY(dims, read_i32());
        for (std::int32_t i = 0; i < *dims; ++i) {
            WB_UA_TRY(d, read_i32());
        }
    }
    leave();
    return Variant(std::move(arr));
}

// Keeps the request handle and the service result. The timestamp, diagnostics, string table and
// additional header still have to be consumed, since the body of the response starts right after
// them.
UaResult<ResponseHeader> UaReader::read_response_header() {
    WB_UA_TRY(ts, read_i64());
    WB_UA_TRY(handle, read_u32());
    WB_UA_TRY(result, read_u32());
    if (auto r = skip_diagnostic_info(); !r) return std::unexpected(r.error());
    WB_UA_TRY(n, read_count());
    for (std::size_t i = 0; i < *n; ++i) {
        WB_UA_TRY(s, read_string());
    }
    WB_UA_TRY(extra, read_extension_object());
    return ResponseHeader{*handle, *result};
}

// The fields have no tags or lengths of their own, so the dropped ones must be read too, in
// exactly this order; leaving one out would shift all that follow.
UaResult<std::vector<EndpointDescription>> UaReader::read_endpoint_descriptions() {
    WB_UA_TRY(n, read_count());
    std::vector<EndpointDescription> out;
    out.reserve(*n);
    for (std::size_t i = 0; i < *n; ++i) {
        EndpointDescription e;
        WB_UA_TRY(url, read_string());
        e.endpoint_url = std::move(*url);
        // server (ApplicationDescription), dropped
        WB_UA_TRY(app_uri, read_string());
        WB_UA_TRY(product_uri, read_string());
        WB_UA_TRY(app_name, read_localized_text());
        WB_UA_TRY(app_type, read_u32());
        WB_UA_TRY(gateway, read_string());
        WB_UA_TRY(profile, read_string());
        WB_UA_TRY(urls, read_count());
        for (std::size_t k = 0; k < *urls; ++k) {
            WB_UA_TRY(u, read_string());
        }
        WB_UA_TRY(cert, read_byte_string());
        e.server_certificate = std::move(*cert);
        WB_UA_TRY(mode, read_u32());
        e.security_mode = *mode;
        WB_UA_TRY(policy, read_string());
        e.security_policy_uri = std::move(*policy);
        WB_UA_TRY(tokens, read_count());
        e.user_identity_tokens.reserve(*tokens);
        for (std::size_t k = 0; k < *tokens; ++k) {
            UserTokenPolicy p;
            WB_UA_TRY(id, read_string());
            p.policy_id = std::move(*id);
            WB_UA_TRY(type, read_u32());
            p.token_type = *type;
            // The issued token type and the issuer's URL are not kept, but they sit between the
            // token type and the policy URI.
            WB_UA_TRY(issued, read_string());
            WB_UA_TRY(issuer, read_string());
            WB_UA_TRY(token_policy, read_string());
            p.security_policy_uri = std::move(*token_policy);
            e.user_identity_tokens.push_back(std::move(p));
        }
        WB_UA_TRY(transport, read_string());
        WB_UA_TRY(level, read_u8());
        out.push_back(std::move(e));
    }
    return out;
}

// ------------------------------------------------------------------------------------------
// Writers

void write_u8(ByteWriter& w, std::uint8_t v) { w.u8(v); }
void write_bool(ByteWriter& w, bool v) { w.u8(v ? 1 : 0); }
void write_u16(ByteWriter& w, std::uint16_t v) { w.u16le(v); }
// The cast keeps the bit pattern, so -1 goes out as FF FF FF FF, the length that marks a null
// string.
void write_i32(ByteWriter& w, std::int32_t v) { w.u32le(static_cast<std::uint32_t>(v)); }
void write_u32(ByteWriter& w, std::uint32_t v) { w.u32le(v); }
void write_i64(ByteWriter& w, std::int64_t v) { w.u64le(static_cast<std::uint64_t>(v)); }
void write_u64(ByteWriter& w, std::uint64_t v) { w.u64le(v); }
// Sends the raw IEEE bits, so NaN and negative zero arrive as they were.
void write_f32(ByteWriter& w, float v) { w.u32le(std::bit_cast<std::uint32_t>(v)); }
void write_f64(ByteWriter& w, double v) { w.u64le(std::bit_cast<std::uint64_t>(v)); }
void write_guid(ByteWriter& w, const Guid& g) { w.bytes(g); }

// The length counts bytes, not characters, and must fit in an Int32. An empty view is written as
// length 0, never as null.
void write_string(ByteWriter& w, std::string_view s) {
    write_i32(w, static_cast<std::int32_t>(s.size()));
    w.text(s);
}

void write_string(ByteWriter& w, const std::optional<std::string>& s) {
    if (!s) return write_i32(w, -1);
    // The explicit view picks the overload above. A plain std::string converts to both parameter
    // types, and the call would be ambiguous.
    write_string(w, std::string_view(*s));
}

void write_byte_string(ByteWriter& w, const std::optional<Bytes>& b) {
    if (!b) return write_i32(w, -1);
    write_i32(w, static_cast<std::int32_t>(b->size()));
    w.bytes(*b);
}

// Picks the shortest form that holds a numeric id: ns=0;i=85 becomes 00 55, ns=2;i=12345 becomes
// 01 02 39 30, and namespace 300 needs the full form 0x02.
void write_node_id(ByteWriter& w, const NodeId& id) {
    if (const auto* n = std::get_if<std::uint32_t>(&id.id)) {
        if (id.ns == 0 && *n <= 0xFF) {
            w.u8(0x00).u8(static_cast<std::uint8_t>(*n));
        } else if (id.ns <= 0xFF && *n <= 0xFFFF) {
            w.u8(0x01).u8(static_cast<std::uint8_t>(id.ns)).u16le(static_cast<std::uint16_t>(*n));
        } else {
            w.u8(0x02).u16le(id.ns).u32le(*n);
        }
        return;
    }
    if (const auto* s = std::get_if<std::string>(&id.id)) {
        w.u8(0x03).u16le(id.ns);
        return write_string(w, std::string_view(*s));
    }
    if (const auto* g = std::get_if<Guid>(&id.id)) {
        w.u8(0x04).u16le(id.ns);
        return write_guid(w, *g);
    }
    w.u8(0x05).u16le(id.ns);
    write_byte_string(w, std::get<Bytes>(id.id));
}

void write_qualified_name(ByteWriter& w, const QualifiedName& q) {
    write_u16(w, q.ns);
    write_string(w, q.name);
}

void write_localized_text(ByteWriter& w, const LocalizedText& t) {
    // The mask has to agree with the two writes below, since the reader learns from it alone which
    // strings follow.
    w.u8(static_cast<std::uint8_t>((t.locale ? 0x01 : 0) | (t.text ? 0x02 : 0)));
    if (t.locale) write_string(w, std::string_view(*t.locale));
    if (t.text) write_string(w, std::string_view(*t.text));
}

void write_extension_object(ByteWriter& w, const ExtensionObject& e) {
    write_node_id(w, e.type_id);
    if (!e.body) return write_u8(w, 0x00);
    write_u8(w, 0x01);
    write_byte_string(w, e.body);
}

namespace {

// Writes a value without its encoding byte, the counterpart of read_value. The caller has written
// that byte, or the array header that stands for all elements.
struct BodyWriter {
    ByteWriter& w;
    // A null variant is complete with its type byte 0, so there is no body.
    void operator()(const Empty&) const {}
    void operator()(bool v) const { write_bool(w, v); }
    void operator()(std::int8_t v) const { w.u8(static_cast<std::uint8_t>(v)); }
    void operator()(std::uint8_t v) const { w.u8(v); }
    void operator()(std::int16_t v) const { w.u16le(static_cast<std::uint16_t>(v)); }
    void operator()(std::uint16_t v) const { w.u16le(v); }
    void operator()(std::int32_t v) const { write_i32(w, v); }
    void operator()(std::uint32_t v) const { write_u32(w, v); }
    void operator()(std::int64_t v) const { write_i64(w, v); }
    void operator()(std::uint64_t v) const { write_u64(w, v); }
    void operator()(float v) const { write_f32(w, v); }
    void operator()(double v) const { write_f64(w, v); }
    void operator()(const std::optional<std::string>& v) const { write_string(w, v); }
    void operator()(const DateTime& v) const { write_i64(w, v.ticks); }
    void operator()(const Guid& v) const { write_guid(w, v); }
    void operator()(const std::optional<Bytes>& v) const { write_byte_string(w, v); }
    void operator()(const NodeId& v) const { write_node_id(w, v); }
    void operator()(const StatusCode& v) const { write_u32(w, v.code); }
    void operator()(const QualifiedName& v) const { write_qualified_name(w, v); }
    void operator()(const LocalizedText& v) const { write_localized_text(w, v); }
    // write_variant takes arrays before it visits; the overload is there because a visitor must
    // accept every alternative.
    void operator()(const VariantArray&) const {}
    // The bytes were captured with any length prefix they had, so nothing is added.
    void operator()(const UnsupportedValue& v) const { w.bytes(v.bytes); }
};

}  // namespace

// An array is written with one dimension: the encoding byte never gets the 0x40 flag, in line with
// read_variant, which drops dimensions.
void write_variant(ByteWriter& w, const Variant& v) {
    if (const auto* a = std::get_if<VariantArray>(&v.value)) {
        w.u8(static_cast<std::uint8_t>(a->element_type | 0x80));
        write_i32(w, static_cast<std::int32_t>(a->elements.size()));
        for (const auto& e : a->elements) {
            // Elements of type Variant carry their own encoding byte.
            if (a->element_type == 24) {
                write_variant(w, e);
            } else {
                // The elements carry no type of their own here, and nothing checks that they hold
                // the array's type. Whoever builds the array has to see to that, as
                // json_to_variant does.
                std::visit(BodyWriter{w}, e.value);
            }
        }
        return;
    }
    w.u8(v.type_id());
    std::visit(BodyWriter{w}, v.value);
}

// Sends the value alone; status and timestamps of dv are left out. A null value gives the mask 0
// with nothing after it.
void write_data_value(ByteWriter& w, const DataValue& dv) {
    if (dv.value.empty()) return write_u8(w, 0x00);
    write_u8(w, 0x01);
    write_variant(w, dv.value);
}

}  // namespace wb::io::opcua
