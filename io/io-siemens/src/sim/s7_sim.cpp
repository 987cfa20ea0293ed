// The simulator's memory and its answers to S7 requests; no I/O.

#include "wirebench/io/siemens/server.hpp"

#include "wirebench/core/bytes.hpp"

#include <algorithm>
#include <array>

namespace wb::io::siemens {

// --- memory ----------------------------------------------------------------------------------

std::vector<std::uint8_t> S7SimMemory::read(std::uint16_t db, std::uint8_t area, std::uint64_t offset,
                                            std::uint64_t length) const {
    // Bytes on pages that were never written keep this zero fill, so reading untouched memory or
    // an unknown area gives zeros rather than an error.
    std::vector<std::uint8_t> out(length, 0);
    std::lock_guard lock(mutex_);
    const auto it = areas_.find(Key{db, area});
    if (it == areas_.end()) return out;
    // Copies at most one page per pass. A read of 5 bytes starting 2 bytes before a page end
    // copies 2 bytes from that page, then 3 from the start of the next. A missing page is skipped
    // by the same step.
    for (std::uint64_t i = 0; i < length;) {
        const std::uint64_t at = offset + i;
        const std::uint64_t page = at / kPageSize;
        const std::uint64_t in_page = at % kPageSize;
        const std::uint64_t n = std::min<std::uint64_t>(kPageSize - in_page, length - i);
        const auto p = it->second.find(page);
        if (p != it->second.end())
            std::copy_n(p->second.begin() + static_cast<std::ptrdiff_t>(in_page), n,
                        out.begin() + static_cast<std::ptrdiff_t>(i));
        i += n;
    }
    return out;
}

// Creates the pages first_page..last_page, both inclusive, as zeros, or creates none of them. It
// takes no lock itself, so the caller must already hold mutex_, as write and write_bit do.
bool S7SimMemory::reserve(const Key& key, std::uint64_t first_page, std::uint64_t last_page) {
    // This lookup inserts an empty area when the key is new; the refusal path below removes it
    // again, so a refused write leaves no trace in areas_.
    auto& pages = areas_[key];
    std::size_t missing = 0;
    for (std::uint64_t p = first_page; p <= last_page; ++p) missing += pages.count(p) == 0 ? 1 : 0;
    // The limit is tested for the whole range before the first page is added, which is what makes
    // the reservation all or nothing. Reaching exactly kMaxBytes is still allowed.
    if ((pages_ + missing) * kPageSize > kMaxBytes) {
        if (pages.empty()) areas_.erase(key);
        return false;
    }
    for (std::uint64_t p = first_page; p <= last_page; ++p) {
        auto [it, added] = pages.try_emplace(p);
        if (added) {
            it->second.assign(kPageSize, 0);
            ++pages_;
        }
    }
    return true;
}

bool S7SimMemory::write(std::uint16_t db, std::uint8_t area, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // Must come before the last page is computed: with no bytes at offset 0, offset + size - 1
    // would wrap around to a huge page number.
    if (bytes.empty()) return true;
    std::lock_guard lock(mutex_);
    const Key key{db, area};
    // Once this succeeds every page in the range exists at full size, so the loop below can index
    // without checks and cannot stop halfway.
    if (!reserve(key, offset / kPageSize, (offset + bytes.size() - 1) / kPageSize)) return false;
    auto& pages = areas_[key];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint64_t at = offset + i;
        pages[at / kPageSize][at % kPageSize] = bytes[i];
    }
    return true;
}

// Changes one bit and keeps the other seven. Bit address 43 is byte 5, bit 3, mask 0x08. The lock
// spans both the read and the store of the byte, so two writers of neighbouring bits cannot lose
// each other's change. Clearing a bit on a missing page also creates that page.
bool S7SimMemory::write_bit(std::uint16_t db, std::uint8_t area, std::uint64_t bit_address, bool value) {
    std::lock_guard lock(mutex_);
    const Key key{db, area};
    const std::uint64_t at = bit_address / 8;
    if (!reserve(key, at / kPageSize, at / kPageSize)) return false;
    auto& byte = areas_[key][at / kPageSize][at % kPageSize];
    const auto mask = static_cast<std::uint8_t>(1u << (bit_address % 8));
    byte = value ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
    return true;
}

// Counts the pages of all areas together, the same total that reserve holds against kMaxBytes.
std::size_t S7SimMemory::pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
}

// --- responder -------------------------------------------------------------------------------

namespace {

// The largest PDU the simulator grants: its replies then always fit the 16-bit length fields.
constexpr std::uint16_t kSimMaxPdu = 960;
constexpr std::uint8_t kRcSuccess = 0xFF;
// Given when the memory limit refuses new pages; no address is rejected for its own sake.
constexpr std::uint8_t kRcOutOfRange = 0x05;
// Given when the request brings no data for an item, or less than the item needs.
constexpr std::uint8_t kRcInconsistent = 0x07;

// Keeps the transport sizes listed and turns any other into BYTE, so item_range counts such an
// item in single bytes.
std::uint8_t sim_transport_size(std::uint8_t ts) {
    switch (ts) {
    case 0x01:
    case 0x02:
    case 0x04:
    case 0x06:
    case 0x08:
    case 0x1C:
    case 0x1D: return ts;
    default: return kTsByte;
    }
}

// An area code not listed is served from 0x84, the data block area, and so shares its memory with
// ordinary requests for the same DB number.
std::uint8_t sim_area(std::uint8_t area) {
    switch (area) {
    case 0x1C:
    case 0x1D:
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x83:
    case 0x85:
    case 0x86: return area;
    default: return 0x84;
    }
}

// The items that fit the parameter block, normalised.
std::vector<S7VariableItem> sim_items(std::span<const std::uint8_t> params) {
    // Works on a copy because the announced item count may have to be lowered. An item takes 12
    // bytes after the 2 leading ones: 14 bytes announcing 3 items are parsed as 1 item. A failed
    // parse gives an empty list.
    std::vector<std::uint8_t> fitting(params.begin(), params.end());
    if (fitting.size() >= 2) fitting[1] = static_cast<std::uint8_t>(std::min<std::size_t>(params[1], (params.size() - 2) / 12));
    auto items = s7_parse_request_items(fitting);
    if (!items) return {};
    for (auto& item : *items) {
        item.transport_size = sim_transport_size(item.transport_size);
        item.area = sim_area(item.area);
    }
    return std::move(*items);
}

// Where an item's bytes lie: Timer and Counter by 2-byte element, everything else by bit address
// in elements of its transport size (WORD 2, DWORD and REAL 4 bytes).
struct ItemRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint8_t reply_ts = kTsDataByte;
};

// Timer 5 with count 1 becomes offset 10, length 2. Bit address 0x28 with count 2 as REAL becomes
// offset 5, length 8. The division by 8 drops the bit within the byte, so bit items are handled by
// the callers before they get here.
ItemRange item_range(const S7VariableItem& item) {
    if (s7_is_element_area(item.area)) return {std::uint64_t{item.address} * 2, std::uint64_t{item.count} * 2, kTsDataOctet};
    std::uint64_t unit = 1;
    if (item.transport_size == 0x04) unit = 2;
    if (item.transport_size == 0x06 || item.transport_size == 0x08) unit = 4;
    return {item.address / 8, item.count * unit, kTsDataByte};
}

// Copies the request's PDU reference, by which the client matches the reply to its job.
S7Pdu reply_to(const S7Pdu& request, Rosctr type) {
    S7Pdu reply;
    reply.type = type;
    reply.pdu_ref = request.pdu_ref;
    return reply;
}

// A reply that would not fit the client's PDU is refused as a whole, in its header.
S7Pdu too_large(S7Pdu reply) {
    reply.params = {kS7ReadVar, 0};
    reply.data.clear();
    reply.error_class = 0x85;
    reply.error_code = 0x00;
    return reply;
}

S7Pdu read_var(const S7Pdu& request, S7SimMemory& memory, std::uint16_t pdu_size) {
    const auto items = sim_items(request.params);
    S7Pdu reply = reply_to(request, Rosctr::AckData);
    reply.params = {kS7ReadVar, static_cast<std::uint8_t>(items.size())};
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& item = items[k];
        const bool last = k + 1 == items.size();
        if (item.transport_size == kTsBit) {
            // A bit item reads the values of `count` bits, one per byte.
            std::vector<std::uint8_t> bits(item.count);
            // Bit address 43 is read as byte 5 shifted right by 3. Each bit is a separate locked
            // read, so a write from another thread can fall between two bits of one item.
            for (std::size_t i = 0; i < bits.size(); ++i) {
                const std::uint64_t a = item.address + i;
                bits[i] = static_cast<std::uint8_t>((memory.read(item.db, item.area, a / 8, 1)[0] >> (a % 8)) & 1);
            }
            // Its length field counts bits: one per byte here.
            s7_append_data_item(reply.data, kRcSuccess, kTsDataBit, bits, !last);
        } else {
            const ItemRange r = item_range(item);
            // Header 12, parameters 2 and item header 4 are counted before memory is read, so an
            // oversized count is refused without allocating its bytes. A PDU of 240 leaves 222
            // bytes for a single item.
            if (12 + 2 + reply.data.size() + 4 + r.length > pdu_size) return too_large(std::move(reply));
            const auto bytes = memory.read(item.db, item.area, r.offset, r.length);
            s7_append_data_item(reply.data, kRcSuccess, r.reply_ts, bytes, !last);
        }
        // Covers bit items, which skip the check above, and any padding added after that check.
        if (12 + 2 + reply.data.size() > pdu_size) return too_large(std::move(reply));
    }
    return reply;
}

// Writes one item and returns its code. A null data pointer means the request had fewer data items
// than addresses.
std::uint8_t write_item(const S7VariableItem& item, const S7ResponseItem* data, S7SimMemory& memory) {
    if (data == nullptr) return kRcInconsistent;
    if (item.transport_size == kTsBit) {
        if (data->data.empty() || item.count == 0) return kRcInconsistent;
        for (std::size_t i = 0; i < item.count; ++i) {
            // Bits arrive packed, lowest first: item bit 9 is bit 1 of data byte 1. Bits beyond
            // the supplied bytes are written as 0.
            const std::size_t byte = i / 8;
            const bool value = byte < data->data.size() && ((data->data[byte] >> (i % 8)) & 1) != 0;
            if (!memory.write_bit(item.db, item.area, std::uint64_t{item.address} + i, value)) return kRcOutOfRange;
        }
        return kRcSuccess;
    }
    const ItemRange r = item_range(item);
    // Short data is refused before memory is touched; surplus bytes are left out by the span
    // below.
    if (data->data.size() < r.length) return kRcInconsistent;
    const std::span<const std::uint8_t> bytes(data->data.data(), r.length);
    return memory.write(item.db, item.area, r.offset, bytes) ? kRcSuccess : kRcOutOfRange;
}

// Answers with one return code per item, in request order. A failed item does not stop the ones
// after it.
S7Pdu write_var(const S7Pdu& request, S7SimMemory& memory) {
    const auto items = sim_items(request.params);
    const auto data = s7_parse_response_item_list(request.data, items.size());
    S7Pdu reply = reply_to(request, Rosctr::AckData);
    reply.params = {kS7WriteVar, static_cast<std::uint8_t>(items.size())};
    for (std::size_t k = 0; k < items.size(); ++k)
        reply.data.push_back(write_item(items[k], k < data.size() ? &data[k] : nullptr, memory));
    return reply;
}

// Needs at least 8 parameter bytes, which s7_sim_respond checks before calling. The CPU type
// decides the reply's message type and whether it has 12 parameter bytes or 8.
S7Pdu szl_read(const S7Pdu& request, CpuType cpu) {
    const bool long_form = cpu == CpuType::S7400 || cpu == CpuType::S71500;
    S7Pdu reply = reply_to(request, long_form ? Rosctr::Userdata : Rosctr::AckData);
    reply.params.assign(request.params.begin(), request.params.begin() + 8);
    if (long_form) reply.params.resize(12, 0);
    // Keeps the low half of the byte and sets the high half to 8, so a request's 0x44 comes back
    // as 0x84.
    reply.params[5] = static_cast<std::uint8_t>((request.params[5] & 0x0F) | 0x80);
    reply.params[7] = static_cast<std::uint8_t>(request.params[7] + 1);
    if (request.data.size() >= 8 && request.data[4] == 0x04 && request.data[5] == 0x24) {
        reply.data = {0xFF, 0x09, 0x00, 0x1C, 0x04, 0x24, 0x00, 0x00, 0x00, 0x14, 0x00, 0x01, 0x51, 0x44, 0xFF, 0x08,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x94, 0x02, 0x05, 0x02, 0x01, 0x55, 0x90, 0x67};
    } else {
        reply.data = {0xFF, 0x09, 0x00, 0x00};
    }
    return reply;
}

}  // namespace

// Returns nothing when the request gets no answer. pdu_size is state the caller keeps between
// calls: setup stores the granted size in it, and later reads are limited by it.
std::optional<S7Pdu> s7_sim_respond(const S7Pdu& request, S7SimMemory& memory, CpuType cpu, std::uint16_t& pdu_size) {
    if (request.type == Rosctr::Job) {
        if (request.params.empty()) return std::nullopt;
        switch (request.params[0]) {
        case kS7SetupCommunication: {
            S7Pdu reply = reply_to(request, Rosctr::AckData);
            reply.params = request.params;
            if (reply.params.size() >= 8) {
                // The size is big-endian in bytes 6 and 7. A client asking for 2000 is granted 960
                // and sees 0x03 0xC0; one asking for 480 gets 480. With fewer than 8 bytes the
                // parameters are echoed and pdu_size stays as it was.
                const auto asked = static_cast<std::uint16_t>(reply.params[6] << 8 | reply.params[7]);
                pdu_size = std::min(asked, kSimMaxPdu);
                reply.params[6] = static_cast<std::uint8_t>(pdu_size >> 8);
                reply.params[7] = static_cast<std::uint8_t>(pdu_size);
            }
            return reply;
        }
        case kS7ReadVar: return read_var(request, memory, pdu_size);
        case kS7WriteVar: return write_var(request, memory);
        case 0x00: {
            S7Pdu reply = reply_to(request, Rosctr::AckData);
            reply.params = {0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x02, 0x00};
            return reply;
        }
        default: return std::nullopt;
        }
    }
    if (request.type == Rosctr::Userdata) {
        const auto& p = request.params;
        // The mask ignores bits 4 and 5, so 0x44, 0x54, 0x64 and 0x74 all match. The size test
        // guards these indexes and the 8-byte copy in szl_read.
        if (p.size() >= 8 && (p[5] & 0xCF) == 0x44 && p[6] == 0x01) return szl_read(request, cpu);
        // Other Userdata requests get their own parameters back, with no data.
        S7Pdu reply = reply_to(request, Rosctr::Userdata);
        reply.params = request.params;
        return reply;
    }
    return std::nullopt;
}

}  // namespace wb::io::siemens
