#include "sim/clx_sim.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/decoder.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb::io::clx {

namespace {

// The controller's STRING structure: DINT length, 82 characters, 2 pad bytes.
constexpr std::size_t kLogixStringBytes = 88;

std::size_t min_length(std::uint16_t type) {
    switch (type) {
    case 0xC1: case 0xC2: case 0xC6: case 0xD1: return 1;
    case 0xC3: case 0xC7: case 0xD2: return 2;
    case 0xC4: case 0xC8: case 0xCA: case 0xD3: return 4;
    case 0xC5: case 0xC9: case 0xCB: case 0xD4: return 8;
    default: return 0;
    }
}

bool same_path(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// What a controller answers for a tag it does not have: the path names nothing it knows.
constexpr std::uint8_t kUnknownTag = 0x04;
constexpr std::uint16_t kBeyondEndOfTag = 0x2105;
constexpr std::uint16_t kTypeMismatch = 0x2107;

Bytes error(std::uint8_t service, std::uint8_t status) { return cip_reply(service, status); }

// General status 0xFF with one extended status word.
Bytes general_error(std::uint8_t service, std::uint16_t extended) {
    ByteWriter w(6);
    w.u8(static_cast<std::uint8_t>(service | 0x80)).u8(0).u8(0xFF).u8(1).u16le(extended);
    return w.take();
}

// The element a tag's value is made of: one value of its type, or the whole value of a type
// without a fixed size (a structure, a string).
std::size_t element_size(const SimTag& tag) {
    const std::size_t fixed = min_length(tag.type.code);
    return fixed != 0 ? fixed : tag.value.size();
}

// The n elements a read of `count` elements at `path` covers: the tag itself, then for an array
// element (a name ending in an index) the tags whose last index counts on from it. None when one
// of them is missing or is not of the first one's type and size.
std::optional<std::vector<const SimTag*>> read_elements(ClxTagStore& store, const SimTag& first, ByteView path,
                                                        std::uint16_t count) {
    std::vector<const SimTag*> out{&first};
    if (count <= 1) return out;
    const std::string name = clx_decode_epath_name(path);
    const auto open = name.find_last_of("[,");
    if (name.empty() || name.back() != ']' || open == std::string::npos) return out;  // a whole tag
    const std::string digits = name.substr(open + 1, name.size() - open - 2);
    if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return out;
    const std::uint64_t index = std::stoull(digits);
    const std::string prefix = name.substr(0, open + 1);
    out.reserve(count);
    for (std::uint64_t k = 1; k < count; ++k) {
        if (index + k > 0xFFFFFFFFull) return std::nullopt;
        const SimTag* next = store.find_name(prefix + std::to_string(index + k) + "]");
        if (!next || next->type != first.type || next->value.size() != first.value.size()) return std::nullopt;
        out.push_back(next);
    }
    return out;
}

// Read Tag and Read Tag Fragmented: the elements' values from the offset, as much as the reply
// may carry.
Bytes read_tag(ClxTagStore& store, const CipRequestView& req, const DispatchContext& ctx) {
    SimTag* tag = store.find_path(req.path);
    if (!tag) return error(req.service, kUnknownTag);
    ByteReader r(req.data);
    const std::uint16_t count = r.u16le();
    std::size_t offset = 0;
    if (req.service == kCipReadTagFragmented) {
        const std::uint32_t at = r.u32le();
        offset = r.ok() ? at : 0;
    }
    const auto elements = read_elements(store, *tag, req.path, count);
    if (!elements) return general_error(req.service, kBeyondEndOfTag);
    const std::size_t total = elements->size() * tag->value.size();
    if (offset > total || (offset == total && offset != 0)) return error(req.service, 0x03);
    ByteWriter type(4);
    type.u16le(tag->type.code);
    if (tag->type.code == kCipStructure) type.u16le(tag->type.handle.value_or(0));
    const std::size_t head = 4 + type.data().size();
    const std::size_t room = ctx.max_reply > head ? ctx.max_reply - head : 0;
    const std::size_t rest = total - offset;
    const std::size_t n = std::min(rest, room);
    Bytes data = type.take();
    data.reserve(data.size() + n);
    // Copy [offset, offset + n) out of the elements laid end to end.
    std::size_t at = offset;
    const std::size_t end = offset + n;
    while (at < end) {
        const Bytes& value = (*elements)[at / tag->value.size()]->value;
        const std::size_t from = at % tag->value.size();
        const std::size_t take = std::min(value.size() - from, end - at);
        data.insert(data.end(), value.begin() + static_cast<std::ptrdiff_t>(from),
                    value.begin() + static_cast<std::ptrdiff_t>(from + take));
        at += take;
    }
    return cip_reply(req.service, n < rest ? 0x06 : 0x00, data);
}

// Write Tag and Write Tag Fragmented, to a tag that exists and only with its own type: a value
// of another type would reinterpret the tag's bytes.
Bytes write_tag(ClxTagStore& store, const CipRequestView& req) {
    ByteReader r(req.data);
    CipType type;
    type.code = r.u16le();
    if (type.code == kCipStructure) type.handle = r.u16le();
    r.u16le();  // element count
    std::uint64_t offset = 0;
    if (req.service == kCipWriteTagFragmented) offset = r.u32le();
    if (!r.ok()) return error(req.service, 0x13);
    const ByteView data = r.rest();
    SimTag* tag = store.find_path(req.path);
    if (!tag) return error(req.service, kUnknownTag);
    if (type != tag->type) return general_error(req.service, kTypeMismatch);
    if (offset + data.size() > kSimMaxTagBytes) return error(req.service, 0x15);
    if (!store.grow(*tag, static_cast<std::size_t>(offset + data.size()))) return error(req.service, 0x02);
    std::copy(data.begin(), data.end(), tag->value.begin() + static_cast<std::ptrdiff_t>(offset));
    return cip_reply(req.service, 0);
}

// Read-Modify-Write Tag: bits set in the OR mask are set, bits clear in the AND mask are cleared,
// so a client changes one bit of an integer without rewriting the others.
Bytes read_modify_write(ClxTagStore& store, const CipRequestView& req) {
    SimTag* tag = store.find_path(req.path);
    if (!tag) return error(req.service, kUnknownTag);
    ByteReader r(req.data);
    const std::uint16_t size = r.u16le();
    const ByteView or_mask = r.bytes(size);
    const ByteView and_mask = r.bytes(size);
    if (!r.ok()) return error(req.service, 0x13);
    const bool accepted = size == 1 || size == 2 || size == 4 || size == 8 || size == 12;
    if (!accepted || size > element_size(*tag) || size > tag->value.size()) return error(req.service, 0x03);
    for (std::size_t i = 0; i < size; ++i)
        tag->value[i] = static_cast<std::uint8_t>((tag->value[i] | or_mask[i]) & and_mask[i]);
    return cip_reply(req.service, 0);
}

// Multiple Service Packet: each embedded request in turn, within what the reply may carry.
Bytes multiple(ClxTagStore& store, const CipRequestView& req, DispatchContext& ctx) {
    if (ctx.nested) return error(req.service, 0x08);
    const ByteView data = req.data;
    auto at = [&](std::size_t pos) -> std::size_t {
        if (pos + 1 >= data.size()) return 0;
        return data[pos] | (std::size_t{data[pos + 1]} << 8);
    };
    const std::size_t count = at(0);
    const std::size_t head = 4 + 2 + 2 * count;
    if (head + 4 * count > ctx.max_reply) return error(req.service, 0x11);
    std::size_t room = ctx.max_reply - head;
    std::vector<Bytes> replies;
    replies.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t start = at(2 + 2 * i);
        const std::size_t end = i + 1 < count ? at(2 + 2 * (i + 1)) : data.size();
        ByteView sub;
        if (start <= end && end <= data.size()) sub = data.subspan(start, end - start);
        // Room for at least an error reply of every request still to come.
        const std::size_t allowed = room - 4 * (count - i - 1);
        DispatchContext inner;
        inner.max_reply = allowed;
        inner.nested = true;
        inner.routed = ctx.routed;
        Bytes reply = clx_sim_dispatch(store, sub, inner);
        if (reply.size() > allowed) reply = error(sub.empty() ? 0 : sub[0], 0x11);
        room -= reply.size();
        replies.push_back(std::move(reply));
    }
    ByteWriter w(ctx.max_reply);
    w.u16le(static_cast<std::uint16_t>(count));
    std::size_t offset = 2 + 2 * count;
    for (const auto& r : replies) {
        w.u16le(static_cast<std::uint16_t>(offset));
        offset += r.size();
    }
    for (const auto& r : replies) w.bytes(r);
    return cip_reply(req.service, 0, w.data());
}

// Forward Open, plain (16-bit connection parameters) or large (32-bit).
Bytes forward_open(const CipRequestView& req, DispatchContext& ctx) {
    const bool large = req.service == kCipLargeForwardOpen;
    ByteReader r(req.data);
    r.skip(2);  // priority / time tick, timeout ticks
    r.u32le();
    r.u32le();
    std::uint16_t serial = r.u16le();
    std::uint16_t vendor = r.u16le();
    std::uint32_t originator = r.u32le();
    r.skip(4);  // timeout multiplier, reserved
    r.u32le();  // O->T RPI
    large ? r.u32le() : r.u16le();
    r.u32le();  // T->O RPI
    const std::uint32_t to_params = large ? r.u32le() : r.u16le();
    if (!r.ok()) {
        // Too short to say which connection it asks for: the fixed triad.
        serial = 0x1337;
        vendor = 0x0001;
        originator = 42;
    } else {
        const std::size_t size = large ? (to_params & 0xFFFF) : (to_params & 0x1FF);
        ctx.opened_size = std::clamp<std::size_t>(size, 4 + 8, 0xFFFF - 64);
    }
    ByteWriter w(26);
    w.u32le(0x20000002).u32le(0x20000003).u16le(serial).u16le(vendor).u32le(originator);
    w.u32le(0x00201234).u32le(0x00204001).u8(0).u8(0);
    return cip_reply(req.service, 0, w.data());
}

Bytes forward_close(const CipRequestView& req) {
    ByteReader r(req.data);
    r.skip(2);
    const std::uint16_t serial = r.u16le();
    const std::uint16_t vendor = r.u16le();
    const std::uint32_t originator = r.u32le();
    ByteWriter w(10);
    w.u16le(serial).u16le(vendor).u32le(originator).u8(0).u8(0);
    return cip_reply(req.service, 0, w.data());
}

// Unconnected Send: the embedded request answered as if it had come alone.
Bytes unconnected_send(ClxTagStore& store, const CipRequestView& req, DispatchContext& ctx) {
    if (ctx.nested || ctx.routed) return error(req.service, 0x08);
    ByteReader r(req.data);
    r.skip(2);
    const std::uint16_t size = r.u16le();
    const ByteView embedded = r.bytes(size);
    if (!r.ok()) return error(req.service, 0x13);
    DispatchContext inner;
    inner.max_reply = ctx.max_reply;
    inner.routed = true;
    return clx_sim_dispatch(store, embedded, inner);
}

}  // namespace

SimTag* ClxTagStore::find_path(ByteView path) { return find_name(clx_decode_epath_name(path)); }

SimTag* ClxTagStore::find_name(const std::string& name) {
    auto it = tags_.find(name);
    return it == tags_.end() ? nullptr : &it->second;
}

SimTag* ClxTagStore::find_base(const std::string& base) {
    auto parsed = clx_parse_tag_path(base);
    if (!parsed) return nullptr;
    return find_path(clx_encode_epath(parsed->segments));
}

SimTag* ClxTagStore::add_base(const std::string& base) {
    auto parsed = clx_parse_tag_path(base);
    if (!parsed || tags_.size() >= kSimMaxTags) return nullptr;
    Bytes path = clx_encode_epath(parsed->segments);
    SimTag& tag = tags_[clx_decode_epath_name(path)];
    tag.name = base;
    tag.path = std::move(path);
    return &tag;
}

bool ClxTagStore::fits(const SimTag* tag, std::size_t size) const {
    const std::size_t had = tag ? tag->value.size() : 0;
    return size <= had || bytes_ + (size - had) <= max_memory_;
}

bool ClxTagStore::grow(SimTag& tag, std::size_t size) {
    if (size <= tag.value.size()) return true;
    if (!fits(&tag, size)) return false;
    bytes_ += size - tag.value.size();
    // Exactly what is counted: resize alone may double the capacity.
    tag.value.reserve(size);
    tag.value.resize(size);
    return true;
}

std::expected<Bytes, ClxError> clx_sim_read_block(ClxTagStore& store, const std::string& base, std::uint64_t start,
                                                  std::uint64_t length) {
    std::lock_guard lock(store.mutex);
    const SimTag* tag = store.find_base(base);
    if (!tag || start >= tag->value.size()) return Bytes{};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, tag->value.size() - start));
    const auto from = tag->value.begin() + static_cast<std::ptrdiff_t>(start);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(n));
}

std::expected<void, ClxError> clx_sim_write_block(ClxTagStore& store, const std::string& base, std::uint64_t start,
                                                  ByteView bytes) {
    std::lock_guard lock(store.mutex);
    SimTag* tag = store.find_base(base);
    if (!tag) return {};
    if (start + bytes.size() > kSimMaxTagBytes) return std::unexpected(ClxError::cip(0x15));
    if (!store.grow(*tag, static_cast<std::size_t>(start + bytes.size()))) return std::unexpected(ClxError::cip(0x02));
    std::copy(bytes.begin(), bytes.end(), tag->value.begin() + static_cast<std::ptrdiff_t>(start));
    return {};
}

ClxRecords clx_sim_fill_store(ClxTagStore& store, ClxRecords records) {
    std::lock_guard lock(store.mutex);
    for (auto& r : records) {
        if (!r) continue;
        const std::uint64_t need = (std::uint64_t{r->bit.value_or(0)} + r->size_in_bits + 7) / 8;
        if (need > kSimMaxTagBytes) {
            r = std::unexpected(fmt::format("needs {} bytes of tag {}; a simulated tag holds at most 64 KiB", need, r->base));
            continue;
        }
        SimTag* tag = store.find_base(r->base);
        CipType type = tag ? tag->type : CipType{0xC4, std::nullopt};
        std::size_t size = std::max<std::size_t>(tag ? tag->value.size() : 0, static_cast<std::size_t>(need));
        if (!r->bit && r->cip_type) {
            if (normalize_type_name(r->type_name, ByteOrder::LittleEndian) == "Logix STRING") {
                type = CipType{kCipStructure, kLogixStringHandle};
                size = std::max(size, kLogixStringBytes);
            } else {
                type = CipType{*r->cip_type, std::nullopt};
            }
        }
        // A tag of a sized type holds at least one whole value (a DINT read by its bits too).
        size = std::max(size, min_length(type.code));
        // The variables come from a file: together they must not make us allocate without bound.
        if (!store.fits(tag, size)) {
            r = std::unexpected(fmt::format("needs {} bytes of tag {}; the simulator holds at most 64 MiB of tags in all",
                                            size, r->base));
            continue;
        }
        if (!tag) {
            tag = store.add_base(r->base);
            if (!tag) {
                r = std::unexpected(fmt::format("tag {} is one too many; the simulator holds at most {} tags", r->base,
                                                kSimMaxTags));
                continue;
            }
        }
        tag->type = type;
        store.grow(*tag, size);
    }
    return records;
}

Bytes clx_sim_identity() {
    constexpr std::string_view kName = "WireBench CLX Simulator";
    ByteWriter w(40);
    w.u16le(0xFFFF);   // vendor: none registered
    w.u16le(0x000E);   // device type: programmable logic controller
    w.u16le(0x0001);   // product code
    w.u8(1).u8(0);     // revision 1.0
    w.u16le(0x0060);   // status: run mode
    w.u32le(0x0000002A);
    w.u8(static_cast<std::uint8_t>(kName.size())).text(kName);
    return w.take();
}

Bytes clx_sim_dispatch(ClxTagStore& store, ByteView request, DispatchContext& ctx) {
    if (request.size() < 2) return Bytes{0x80, 0x00, 0x13, 0x00};
    auto req = cip_parse_request(request);
    if (!req) return error(request[0], 0x04);
    const bool to_cm = same_path(req->path, kConnectionManagerPath);
    switch (req->service) {
    case kCipMultipleService: return multiple(store, *req, ctx);
    case kCipReadTag: return read_tag(store, *req, ctx);
    case kCipReadTagFragmented:
        return to_cm ? unconnected_send(store, *req, ctx) : read_tag(store, *req, ctx);
    case kCipWriteTag:
    case kCipWriteTagFragmented: return write_tag(store, *req);
    case kCipForwardOpen:
    case kCipLargeForwardOpen: return forward_open(*req, ctx);
    // 0x4E is Forward Close to the Connection Manager and Read-Modify-Write to a tag.
    case kCipForwardClose: return to_cm ? forward_close(*req) : read_modify_write(store, *req);
    case kCipGetAttributeAll:
        if (same_path(req->path, kIdentityPath)) return cip_reply(req->service, 0, clx_sim_identity());
        return error(req->service, 0x08);
    default: return error(req->service, 0x08);
    }
}

}  // namespace wb::io::clx
