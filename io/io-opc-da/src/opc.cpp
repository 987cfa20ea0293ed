/*
 * Builds the request stubs and parses the reply stubs of the OPC DA calls; it works on bytes alone
 * and does no I/O. Each builder writes the ORPCTHIS first and then the arguments in NDR order.
 * Each parser goes through open_reply, which cuts off the trailing HRESULT and leaves a reader
 * placed after the ORPCTHAT, then reads the out parameters strictly in wire order. A failing
 * HRESULT is reported only after the leading parameters were read, so a truncated stub shows up as
 * a decode error first.
 */
#include "wirebench/io/opc_da/opc.hpp"

#include <fmt/format.h>

#include <bit>

namespace wb::io::opc_da {

namespace {

// Bit 31 is the severity bit of an HRESULT: 0x80070005 is a failure, while 0 (S_OK) and 1
// (S_FALSE) both pass.
bool is_negative(std::uint32_t hr) { return (hr & 0x80000000u) != 0; }

// A reply stub's method HRESULT (its last 4 bytes) and a reader over what comes before,
// already past the ORPCTHAT.
struct Reply {
    std::uint32_t hresult = 0;
    NdrReader reader;
};

// The length check comes first because stub.size() - 4 would wrap around on a shorter stub. The
// HRESULT is only extracted here, not judged, so each parser decides when to report it.
OpcDaResult<Reply> open_reply(std::span<const std::uint8_t> stub, std::string_view method, std::size_t min = 4) {
    if (stub.size() < min) return std::unexpected(OpcDaError::decode(fmt::format("{} stub too short", method)));
    const auto tail = stub.subspan(stub.size() - 4);
    // Little-endian: the bytes 05 00 07 80 give 0x80070005. The top byte is widened to unsigned
    // before the shift, because as a promoted int a value of 0x80 or more would be shifted into
    // the sign bit.
    const std::uint32_t hr = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<std::uint32_t>(tail[3]) << 24;
    Reply out{hr, NdrReader(stub.first(stub.size() - 4))};
    if (auto ok = get_orpcthat(out.reader); !ok) return std::unexpected(ok.error());
    return out;
}

// Reads a pointer to a counted array of per-item HRESULTs. Nothing follows a null pointer, so that
// case gives an empty vector, and callers must cope with fewer errors than items.
OpcDaResult<std::vector<std::uint32_t>> optional_errors(NdrReader& r) {
    auto ptr = r.u32();
    if (!ptr) return std::unexpected(ptr.error());
    if (*ptr == 0) return std::vector<std::uint32_t>{};
    auto count = r.u32();
    if (!count) return std::unexpected(count.error());
    return r.u32_array(*count);
}

// Decodes the body behind a non-null interface pointer; the caller has already read the pointer
// itself. The size is sent twice, as the array's conformance count and as the length field, and
// the second one decides how many bytes are taken.
OpcDaResult<ObjRef> interface_reference(NdrReader& r) {
    if (auto n = r.u32(); !n) return std::unexpected(n.error());
    auto m = r.u32();
    if (!m) return std::unexpected(m.error());
    auto bytes = r.take(*m);
    if (!bytes) return std::unexpected(bytes.error());
    return objref_parse(*bytes);
}

// A conformant varying UTF-16 string: trailing NULs dropped, invalid UTF-16 refused.
OpcDaResult<std::string> varying_wide_string(NdrReader& r) {
    // Maximum count and offset are read only to move past them. The actual count that follows is
    // the number of UTF-16 units present.
    if (auto max = r.u32(); !max) return std::unexpected(max.error());
    if (auto offset = r.u32(); !offset) return std::unexpected(offset.error());
    auto n = r.u32();
    if (!n) return std::unexpected(n.error());
    // Must come before the reserve and the loop: an absurd count fails here instead of allocating,
    // and the loop dereferences each u16 without a test of its own.
    if (auto ok = r.check_count(*n, 2, 2); !ok) return std::unexpected(ok.error());
    std::u16string units;
    units.reserve(*n);
    for (std::uint32_t i = 0; i < *n; ++i) units.push_back(static_cast<char16_t>(*r.u16()));
    while (!units.empty() && units.back() == 0) units.pop_back();
    return utf16_to_utf8(units);
}

}  // namespace

std::vector<std::uint8_t> clsid_from_progid_stub(const Guid& causality, std::string_view prog_id) {
    NdrWriter w;
    put_orpcthis(w, causality);
    // Written without a referent id in front, unlike the item ids in add_items_stub, which sit
    // behind pointers inside a structure.
    w.wide_string(prog_id);
    return w.take();
}

OpcDaResult<Guid> parse_clsid_from_progid_reply(std::span<const std::uint8_t> stub) {
    auto reply = open_reply(stub, "CLSIDFromProgID");
    if (!reply) return std::unexpected(reply.error());
    auto clsid = reply->reader.guid();
    if (!clsid) return std::unexpected(clsid.error());
    if (is_negative(reply->hresult)) return std::unexpected(OpcDaError::hresult(reply->hresult));
    return *clsid;
}

std::vector<std::uint8_t> add_group_stub(const Guid& causality, std::uint32_t update_rate_ms, float deadband_pct) {
    NdrWriter w;
    put_orpcthis(w, causality);
    w.wide_string("wirebench");
    w.u32(1);  // active
    w.u32(update_rate_ms);
    w.u32(1);  // client group handle
    w.null_pointer();  // time bias
    // The deadband is passed by pointer, so a non-null referent id comes first and the value
    // follows at once. The null time bias above has no value behind it.
    w.unique_pointer();
    // Sends the float's bit pattern, not a rounded integer: 1.0f goes out as 0x3F800000.
    w.u32(std::bit_cast<std::uint32_t>(deadband_pct));
    w.u32(0);  // LCID
    w.guid(opc_ids::kIOPCItemMgt);
    return w.take();
}

OpcDaResult<ObjRef> parse_add_group_reply(std::span<const std::uint8_t> stub) {
    auto reply = open_reply(stub, "AddGroup");
    if (!reply) return std::unexpected(reply.error());
    auto& r = reply->reader;
    // The server's group handle and the update rate it settled on are read only to reach the
    // interface pointer; neither is passed on.
    if (auto h = r.u32(); !h) return std::unexpected(h.error());
    if (auto rate = r.u32(); !rate) return std::unexpected(rate.error());
    auto ptr = r.u32();
    if (!ptr) return std::unexpected(ptr.error());
    // Tested before the null pointer, so a refused call reports the server's own code rather than
    // a decode error about a null group.
    if (is_negative(reply->hresult)) return std::unexpected(OpcDaError::hresult(reply->hresult));
    if (*ptr == 0) return std::unexpected(OpcDaError::decode("AddGroup returned null group"));
    return interface_reference(r);
}

std::vector<std::uint8_t> add_items_stub(const Guid& causality, std::span<const OpcItemRequest> items) {
    NdrWriter w;
    put_orpcthis(w, causality);
    const auto n = static_cast<std::uint32_t>(items.size());
    // The count is sent twice: once as the call's argument and once as the conformance count in
    // front of the array.
    w.u32(n);
    w.u32(n);
    for (const auto& item : items) {
        w.null_pointer();  // access path
        w.unique_pointer();
        w.u32(1);  // active
        w.u32(item.client_handle);
        w.u32(0);  // blob size
        w.null_pointer();
        w.u16(kVtEmpty);  // the server's canonical type
        // Reserved word. It brings the structure to 28 bytes, so the next one starts on a 4-byte
        // boundary.
        w.u16(0);
    }
    // NDR puts what embedded pointers refer to after the whole array, so the strings follow in a
    // second pass, in the same order as the structures.
    for (const auto& item : items) w.wide_string(item.item_id);
    return w.take();
}

OpcDaResult<AddItemsReply> parse_add_items_reply(std::span<const std::uint8_t> stub) {
    auto reply = open_reply(stub, "AddItems");
    if (!reply) return std::unexpected(reply.error());
    auto& r = reply->reader;
    AddItemsReply out;
    auto ptr = r.u32();
    if (!ptr) return std::unexpected(ptr.error());
    if (*ptr != 0) {
        auto count = r.u32();
        if (!count) return std::unexpected(count.error());
        // Each result takes 20 bytes: 4 handle, 2 type, 2 reserved, 4 access rights, 4 blob size,
        // 4 blob pointer. The unchecked dereferences in the loop rely on this test.
        if (auto ok = r.check_count(*count, 20, 4); !ok) return std::unexpected(ok.error());
        std::vector<std::uint32_t> blob_pointers;
        out.results.reserve(*count);
        for (std::uint32_t i = 0; i < *count; ++i) {
            OpcItemResult item;
            item.server_handle = *r.u32();
            item.canonical_type = *r.u16();
            r.u16();
            r.u32();  // access rights
            r.u32();  // blob size
            if (*r.u32() != 0) blob_pointers.push_back(i);
            out.results.push_back(item);
        }
        // The blobs come after all results, one for each non-null pointer. Their content is
        // dropped, but they have to be stepped over or the error array would be read from the
        // wrong place.
        for (std::size_t i = 0; i < blob_pointers.size(); ++i) {
            auto size = r.u32();
            if (!size) return std::unexpected(size.error());
            if (auto blob = r.take(*size); !blob) return std::unexpected(blob.error());
        }
    }
    auto errors = optional_errors(r);
    if (!errors) return std::unexpected(errors.error());
    out.errors = std::move(*errors);
    if (is_negative(reply->hresult)) return std::unexpected(OpcDaError::hresult(reply->hresult));
    return out;
}

std::vector<std::uint8_t> sync_read_stub(const Guid& causality, std::span<const std::uint32_t> server_handles) {
    NdrWriter w;
    put_orpcthis(w, causality);
    w.u32(1);  // from the server's cache
    const auto n = static_cast<std::uint32_t>(server_handles.size());
    w.u32(n);
    w.u32(n);
    for (auto h : server_handles) w.u32(h);
    return w.take();
}

OpcDaResult<ReadReply> parse_sync_read_reply(std::span<const std::uint8_t> stub) {
    auto reply = open_reply(stub, "Read");
    if (!reply) return std::unexpected(reply.error());
    auto& r = reply->reader;
    ReadReply out;
    auto ptr = r.u32();
    if (!ptr) return std::unexpected(ptr.error());
    if (*ptr != 0) {
        auto count = r.u32();
        if (!count) return std::unexpected(count.error());
        // Again 20 bytes per item: 4 client handle, 8 timestamp, 2 quality, 2 reserved, 4 value
        // pointer.
        if (auto ok = r.check_count(*count, 20, 4); !ok) return std::unexpected(ok.error());
        std::vector<bool> has_value;
        out.values.reserve(*count);
        for (std::uint32_t i = 0; i < *count; ++i) {
            OpcItemState state;
            r.u32();  // client handle
            const std::uint64_t low = *r.u32();
            const std::uint64_t high = *r.u32();
            // The low half comes first on the wire: low 1 and high 2 give 0x200000001.
            state.timestamp = high << 32 | low;
            state.quality = *r.u16();
            r.u16();
            has_value.push_back(*r.u32() != 0);
            out.values.push_back(std::move(state));
        }
        for (std::size_t i = 0; i < out.values.size(); ++i) {
            // The variants follow the array in item order, and only for non-null pointers. A
            // skipped item keeps its default value, so positions still match the requested
            // handles.
            if (!has_value[i]) continue;
            auto v = read_wire_variant(r);
            if (!v) return std::unexpected(v.error());
            out.values[i].value = std::move(*v);
        }
    }
    auto errors = optional_errors(r);
    if (!errors) return std::unexpected(errors.error());
    out.errors = std::move(*errors);
    if (is_negative(reply->hresult)) return std::unexpected(OpcDaError::hresult(reply->hresult));
    return out;
}

// Both spans must have the same length and order: the counts and pointers are derived from
// server_handles alone, while the variants come from values.
std::vector<std::uint8_t> sync_write_stub(const Guid& causality, std::span<const std::uint32_t> server_handles,
                                          std::span<const OleVariant> values) {
    NdrWriter w;
    put_orpcthis(w, causality);
    const auto n = static_cast<std::uint32_t>(server_handles.size());
    w.u32(n);
    w.u32(n);
    for (auto h : server_handles) w.u32(h);
    w.u32(n);
    // All referent ids go out before the first variant, as NDR defers the pointed-to data until
    // after the array.
    for (std::uint32_t i = 0; i < n; ++i) w.unique_pointer();
    for (const auto& v : values) write_wire_variant(w, v);
    return w.take();
}

OpcDaResult<std::vector<std::uint32_t>> parse_sync_write_reply(std::span<const std::uint8_t> stub) {
    auto reply = open_reply(stub, "Write");
    if (!reply) return std::unexpected(reply.error());
    auto errors = optional_errors(reply->reader);
    if (!errors) return std::unexpected(errors.error());
    // S_FALSE, the usual answer when only some items failed, is not negative, so the per-item
    // codes still reach the caller.
    if (is_negative(reply->hresult)) return std::unexpected(OpcDaError::hresult(reply->hresult));
    return errors;
}

std::vector<std::uint8_t> browse_item_ids_stub(const Guid& causality, std::string_view filter) {
    NdrWriter w;
    put_orpcthis(w, causality);
    w.u32(3);  // flat: every item id, no branches
    w.wide_string(filter);
    // An empty type means no filtering by data type.
    w.u16(kVtEmpty);
    w.u32(0);  // any access
    return w.take();
}

OpcDaResult<ObjRef> parse_browse_item_ids_reply(std::span<const std::uint8_t> stub) {
    auto reply = open_reply(stub, "BrowseOPCItemIDs");
    if (!reply) return std::unexpected(reply.error());
    auto ptr = reply->reader.u32();
    if (!ptr) return std::unexpected(ptr.error());
    if (is_negative(reply->hresult)) return std::unexpected(OpcDaError::hresult(reply->hresult));
    if (*ptr == 0) return std::unexpected(OpcDaError::decode("BrowseOPCItemIDs returned null enumerator"));
    return interface_reference(reply->reader);
}

std::vector<std::uint8_t> enum_next_stub(const Guid& causality, std::uint32_t count) {
    NdrWriter w;
    put_orpcthis(w, causality);
    w.u32(count);
    return w.take();
}

OpcDaResult<EnumBatch> parse_enum_next_reply(std::span<const std::uint8_t> stub) {
    if (stub.size() < 8) return std::unexpected(OpcDaError::decode("Enum::Next stub too short"));
    // This reply ends in two u32 values, the fetched count and then the HRESULT. Dropping the last
    // 4 bytes makes open_reply take the count as its result: a tail of 02 00 00 00 01 00 00 00
    // gives fetched 2 and hr 1.
    auto reply = open_reply(stub.first(stub.size() - 4), "Enum::Next");
    const auto tail = stub.subspan(stub.size() - 4);
    const std::uint32_t hr = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<std::uint32_t>(tail[3]) << 24;
    if (!reply) return std::unexpected(reply.error());
    const std::uint32_t fetched = reply->hresult;  // the u32 before the HRESULT
    auto& r = reply->reader;
    if (auto max = r.u32(); !max) return std::unexpected(max.error());
    if (auto offset = r.u32(); !offset) return std::unexpected(offset.error());
    auto k = r.u32();
    if (!k) return std::unexpected(k.error());
    auto pointers = r.u32_array(*k);
    if (!pointers) return std::unexpected(pointers.error());
    EnumBatch out;
    // Kept for the caller, because S_FALSE (1) is a success code that marks the end of the
    // enumeration.
    out.hresult = hr;
    // The smaller of the two counts bounds the loop, so a fetched count above the array length
    // cannot index past the pointers.
    const std::size_t n = std::min<std::size_t>(fetched, pointers->size());
    for (std::size_t i = 0; i < n; ++i) {
        // A null entry has no string behind it; reading one would consume the text of the next
        // entry.
        if ((*pointers)[i] == 0) continue;
        auto text = varying_wide_string(r);
        if (!text) return std::unexpected(text.error());
        out.texts.push_back(std::move(*text));
    }
    if (is_negative(hr)) return std::unexpected(OpcDaError::hresult(hr));
    return out;
}

}  // namespace wb::io::opc_da
