/*
 * Keeps the simulated device's memory as byte areas by index group and answers ADS requests
 * against it. ads_sim_place runs first: it gives symbols their handles, sizes the areas and
 * records type names. After that ads_sim_handle picks a handler by command; the handler parses the
 * request, refuses what it can't serve and goes through ads_sim_read or ads_sim_write. A symbol's
 * bytes live in an area of their own at kSimHandleBase + handle, which clients reach by handle and
 * the host by group. Nothing here locks, so the caller must hold the memory's mutex.
 */
#include "sim/ads_sim.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/io/ads/ams.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb::io::ads {

namespace {

constexpr std::uint32_t kInvalidSize = 0x706;
constexpr std::uint32_t kNotSupported = 0x701;
constexpr std::uint32_t kOutOfMemory = 0x70A;
constexpr std::uint32_t kSymbolNotFound = 0x710;

std::vector<std::uint8_t> result_only(std::uint32_t code) {
    ByteWriter w(4);
    w.u32le(code);
    return w.take();
}

// A refused Read or ReadWrite still answers in the command's own layout, result then a length of
// 0: clients read the length field of every Read reply, and some cannot parse the result alone.
std::vector<std::uint8_t> refused_read(std::uint32_t code) {
    ByteWriter w(8);
    w.u32le(code).u32le(0);
    return w.take();
}

bool is_sum_group(std::uint32_t group) { return group >= 0xF080 && group <= 0xF084; }

// Handles are issued from 0x1000 in steps of 4. After two symbols 0x1000 and 0x1004 are known,
// while 0x1002 (off the step) and 0x1008 (not yet issued) are not.
bool known_handle(const AdsSimMemory& m, std::uint32_t handle) {
    return handle >= kSimFirstHandle && handle < m.next_handle && (handle - kSimFirstHandle) % 4 == 0;
}

// Access by handle carries the handle in the offset field, so `offset` is both input and output:
// group 0xF005 with offset 0x1004 becomes group 0x80001004 with offset 0. Other groups pass
// through unchanged.
std::uint32_t mapped_group(std::uint32_t group, std::uint32_t& offset) {
    if (group != kAdsValueByHandle) return group;
    const std::uint32_t area = kSimHandleBase + offset;
    offset = 0;
    return area;
}

// The length field can repeat the requested length because ads_sim_read pads with zeros to exactly
// that many bytes.
std::vector<std::uint8_t> read_body(const AdsSimMemory& m, std::uint32_t group, std::uint32_t offset,
                                    std::uint32_t length) {
    const auto bytes = ads_sim_read(m, group, offset, length);
    ByteWriter w(8 + bytes.size());
    w.u32le(0).u32le(length).bytes(bytes);
    return w.take();
}

// Handle lookups and the checks that Read, Write and ReadWrite share; a code when the request
// is refused.
std::optional<std::uint32_t> refusal(const AdsSimMemory& m, std::uint32_t group, std::uint32_t offset) {
    // Without this refusal a write to a sum group would simply create a memory area under that
    // number and report success.
    if (is_sum_group(group)) return kNotSupported;
    if (group == kAdsValueByHandle && !known_handle(m, offset)) return kSymbolNotFound;
    return std::nullopt;
}

std::vector<std::uint8_t> handle_read(AdsSimMemory& m, std::span<const std::uint8_t> data) {
    ByteReader r(data);
    const std::uint32_t group = r.u32le();
    const std::uint32_t offset = r.u32le();
    const std::uint32_t length = r.u32le();
    // The limit has to be checked before read_body, which allocates as many bytes as the client
    // asked for.
    if (!r.ok() || length > kSimMaxRead) return refused_read(kInvalidSize);
    if (auto code = refusal(m, group, offset)) return refused_read(*code);
    return read_body(m, group, offset, length);
}

std::vector<std::uint8_t> handle_write(AdsSimMemory& m, std::span<const std::uint8_t> data) {
    ByteReader r(data);
    const std::uint32_t group = r.u32le();
    const std::uint32_t offset = r.u32le();
    const std::uint32_t length = r.u32le();
    if (!r.ok() || r.remaining() < length) return result_only(kInvalidSize);
    const auto bytes = r.bytes(length);
    // A release reports success and removes nothing: handles last as long as the memory, and the
    // host's plan addresses the same areas. It is answered ahead of the write, which would
    // otherwise store the bytes in an area under this group.
    if (group == kAdsReleaseHandle) return result_only(0);
    if (auto code = refusal(m, group, offset)) return result_only(*code);
    if (!ads_sim_write(m, group, offset, bytes)) return result_only(kOutOfMemory);
    return result_only(0);
}

// A handle asked for with room for only 4 bytes is the handle alone. Given more (common clients
// ask with 0xFFFFFFFF, "as long as it is"), a runtime answers the handle followed by the
// symbol's size, a type decoration, the length of the type's name and the name with its zero
// byte; clients that ask so read those fields and fail on the handle alone. A read length between
// the two is answered with the handle alone, so that no reply is longer than asked for.
std::vector<std::uint8_t> handle_by_name(const AdsSimMemory& m, std::uint32_t read_length,
                                         std::span<const std::uint8_t> bytes) {
    // The name ends at its first zero byte, or at the end of the data when the client sent none.
    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(zero - bytes.begin()));
    // Names were stored with a leading dot, so the lookup adds it too: "MAIN.x" and ".main.x" find
    // the same handle.
    const auto it = m.handles.find(normalize_symbol_name(to_valid_utf8(raw)));
    if (it == m.handles.end()) return refused_read(kSymbolNotFound);
    const std::uint32_t handle = it->second;
    const auto type = m.symbol_types.find(handle);
    const std::string_view type_name = type == m.symbol_types.end() ? std::string_view() : type->second.name;
    // Handle, size, decoration, name length, name and zero byte: for "DINT" that is 4 + 4 + 4 + 2
    // + 4 + 1 = 19 bytes.
    const std::uint32_t extended = static_cast<std::uint32_t>(4 + 4 + 4 + 2 + type_name.size() + 1);
    if (read_length < extended) {
        ByteWriter w(12);
        w.u32le(0).u32le(4).u32le(handle);
        return w.take();
    }
    ByteWriter w(8 + extended);
    w.u32le(0).u32le(extended).u32le(handle);
    w.u32le(type == m.symbol_types.end() ? 0 : type->second.size);
    w.u32le(0);  // type decoration: none
    w.u16le(static_cast<std::uint16_t>(type_name.size())).text(type_name).u8(0);
    return w.take();
}

std::vector<std::uint8_t> handle_read_write(AdsSimMemory& m, std::span<const std::uint8_t> data) {
    ByteReader r(data);
    const std::uint32_t group = r.u32le();
    const std::uint32_t offset = r.u32le();
    const std::uint32_t read_length = r.u32le();
    const std::uint32_t write_length = r.u32le();
    if (!r.ok() || r.remaining() < write_length) return refused_read(kInvalidSize);
    const auto bytes = r.bytes(write_length);
    if (group == kAdsGetSymbolHandle) return handle_by_name(m, read_length, bytes);
    if (group == kAdsReleaseHandle) {
        ByteWriter w(8);
        w.u32le(0).u32le(0);
        return w.take();
    }
    // Checked only after the handle request, whose read length may be 0xFFFFFFFF, and before the
    // write, so that a refused length leaves the memory untouched.
    if (read_length > kSimMaxRead) return refused_read(kInvalidSize);
    if (auto code = refusal(m, group, offset)) return refused_read(*code);
    // The write comes before the read, so a request that reads where it wrote gets the new bytes
    // back.
    if (!ads_sim_write(m, group, offset, bytes)) return refused_read(kOutOfMemory);
    return read_body(m, group, offset, read_length);
}

ValueUpdate failed_row(const std::string& name, std::string text) {
    ValueUpdate row;
    row.name = name;
    row.value = nullptr;
    row.ok = false;
    row.error = std::move(text);
    return row;
}

}  // namespace

// The loop only adds up what each group needs; the areas are allocated after it, once the total is
// known to fit. Expects a memory whose areas are not in use yet, since their contents are reset
// and the total is replaced.
AdsParsedVariables ads_sim_place(AdsSimMemory& memory, const std::vector<VariableDef>& variables) {
    AdsParsedVariables parsed = parse_ads_variables(variables);
    AdsParsedVariables out;
    out.errors = std::move(parsed.errors);
    std::map<std::uint32_t, std::uint64_t> needs;
    std::map<std::uint32_t, std::uint32_t> widest;  // handle -> bits of its widest variable
    std::uint64_t total = 0;
    for (auto& v : parsed.addressed) {
        std::uint32_t group = v.index_group;
        std::uint64_t offset = v.index_offset;
        std::uint32_t handle = 0;
        // Group 0 means the variable has no address of its own: parse_ads_variables yields 0 for a
        // missing or blank index group.
        const bool symbol = group == 0;
        std::string name;
        if (symbol) {
            name = normalize_symbol_name(v.name);
            const auto it = memory.handles.find(name);
            // A new name only borrows next_handle here. It is claimed below, after the limit
            // check, so a variable that doesn't fit uses up no handle.
            handle = it != memory.handles.end() ? it->second : memory.next_handle;
            group = kSimHandleBase + handle;
            offset = 0;
        }
        // Bits round up to whole bytes: 12 bits at offset 10 need 10 + 2 = 12 bytes. The sum is 64
        // bits wide because an offset near 4294967295 would wrap in 32.
        const std::uint64_t need = offset + (std::uint64_t{v.size_in_bits} + 7) / 8;
        // Only growth counts towards the total: in a group that needs 8 bytes so far, a need of 12
        // adds 4 and a need of 6 adds nothing.
        const std::uint64_t had = needs.contains(group) ? needs[group] : 0;
        const std::uint64_t grown = total + (need > had ? need - had : 0);
        // The variable list comes from a file: it must not make us allocate without bound.
        if (grown > kSimMaxMemory) {
            out.errors.push_back(failed_row(
                v.name, fmt::format("needs simulated memory up to byte {} of index group {}; the simulator holds at "
                                    "most 64 MiB in all",
                                    need, ads_code_hex(group))));
            continue;
        }
        if (symbol && handle == memory.next_handle) {
            memory.handles.emplace(name, handle);
            memory.next_handle += 4;
        }
        // A symbol named twice (in another case) takes the type of its widest variable.
        if (symbol && v.size_in_bits > widest[handle]) {
            widest[handle] = v.size_in_bits;
            memory.symbol_types[handle].name = ads_sim_type_name(v.type_name, v.size_in_bits);
        }
        total = grown;
        needs[group] = std::max(had, need);
        v.index_group = group;
        v.index_offset = static_cast<std::uint32_t>(offset);
        out.addressed.push_back(std::move(v));
    }
    for (const auto& [group, need] : needs) memory.areas[group].assign(need, 0);
    // Sizes are filled in last, when each symbol's largest need is settled.
    for (auto& [handle, type] : memory.symbol_types)
        type.size = static_cast<std::uint32_t>(needs[kSimHandleBase + handle]);
    memory.total = total;
    return out;
}

std::string ads_sim_type_name(std::string_view type_name, std::uint32_t size_in_bits) {
    struct Row {
        std::string_view ours;
        std::string_view plc;
    };
    // Byte order is the link's business, not the type's.
    static constexpr Row kRows[] = {
        {"Bool", "BOOL"},    {"UInt8", "USINT"}, {"Int8", "SINT"},   {"UInt16", "UINT"},
        {"Int16", "INT"},    {"UInt32", "UDINT"}, {"Int32", "DINT"},  {"UInt64", "ULINT"},
        {"Int64", "LINT"},   {"Single", "REAL"}, {"Double", "LREAL"},
    };
    // Takes the word before the first space, "Int32" from "Int32 LittleEndian"; with no space the
    // whole name is used.
    const std::string_view base = type_name.substr(0, type_name.find(' '));
    for (const Row& row : kRows)
        if (row.ours == base) return std::string(row.plc);
    // A type without a row is described by its bytes: 20 bits make 3 bytes, hence "ARRAY [0..2] OF
    // BYTE".
    const std::uint64_t bytes = (std::uint64_t{size_in_bits} + 7) / 8;
    return fmt::format("ARRAY [0..{}] OF BYTE", bytes == 0 ? 0 : bytes - 1);
}

std::vector<std::uint8_t> ads_sim_read(const AdsSimMemory& memory, std::uint32_t group, std::uint32_t offset,
                                       std::uint32_t length, bool by_handle) {
    if (by_handle) group = mapped_group(group, offset);
    std::vector<std::uint8_t> out(length, 0);
    const auto it = memory.areas.find(group);
    // The offset test also protects the subtraction below, which is unsigned and would wrap for an
    // offset past the end.
    if (it == memory.areas.end() || offset >= it->second.size()) return out;
    // Copies just the overlap: 4 bytes read at offset 8 of a 10-byte area give 2 stored bytes and
    // 2 zeros.
    const std::size_t n = std::min<std::size_t>(length, it->second.size() - offset);
    std::copy_n(it->second.begin() + offset, n, out.begin());
    return out;
}

bool ads_sim_write(AdsSimMemory& memory, std::uint32_t group, std::uint32_t offset,
                   std::span<const std::uint8_t> bytes, bool by_handle) {
    if (by_handle) group = mapped_group(group, offset);
    const std::uint64_t end = std::uint64_t{offset} + bytes.size();
    const auto it = memory.areas.find(group);
    const std::uint64_t size = it == memory.areas.end() ? 0 : it->second.size();
    // Writing 4 bytes at offset 6 of an 8-byte area ends at 10 and grows it by 2. The limit is
    // tested before the area is created or resized, so a refused write leaves no trace.
    const std::uint64_t growth = end > size ? end - size : 0;
    if (memory.total + growth > kSimMaxMemory) return false;
    auto& area = it == memory.areas.end() ? memory.areas[group] : it->second;
    if (growth > 0) area.resize(end, 0);
    memory.total += growth;
    std::copy(bytes.begin(), bytes.end(), area.begin() + offset);
    return true;
}

std::vector<std::uint8_t> ads_sim_handle(AdsSimMemory& memory, std::span<const std::uint8_t> packet) {
    const auto data = ams_packet_data(packet);
    switch (ams_command(packet)) {
    case kAdsReadDeviceInfo: {
        ByteWriter w(24);
        w.u32le(0).u8(3).u8(1).u16le(4024);
        const std::string_view name = "WireBench ADS";
        // The name field is 16 bytes wide: 13 characters and 3 zeros. A name longer than 16 would
        // make the unsigned subtraction wrap.
        w.text(name).zeros(16 - name.size());
        return w.take();
    }
    case kAdsRead: return handle_read(memory, data);
    case kAdsWrite: return handle_write(memory, data);
    case kAdsReadState: {
        ByteWriter w(8);
        w.u32le(0).u16le(5).u16le(0);
        return w.take();
    }
    // Accepted without effect: ReadState goes on answering the same fixed state.
    case kAdsWriteControl: return result_only(0);
    case kAdsReadWrite: return handle_read_write(memory, data);
    default: break;
    }
    // An unknown command still gets a result code, so the client has a reply to match instead of
    // running into its timeout.
    return result_only(kNotSupported);
}

}  // namespace wb::io::ads
