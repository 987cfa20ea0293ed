/*
 * Holds the simulated data tables and executes PCCC commands on them. Each table is a byte vector
 * that grows on demand within a shared total limit. The dispatcher checks the command and function
 * codes, then one of two handlers decodes the address into a byte location and reads, writes or
 * masks there. The handlers take no lock, so the caller must hold the memory's mutex for the whole
 * command.
 */
#include "sim/abx_sim.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb::io::abx {

namespace {

// The type comes first in the key, so where two types share a file number, find_number returns the
// one with the lower type value.
std::pair<std::uint8_t, std::uint16_t> key_of(AbxFileType type, std::uint16_t file) {
    return {static_cast<std::uint8_t>(type), file};
}

}  // namespace

// Reading past the end is no error: in a 10-byte file, offset 8 with count 4 gives 2 bytes, and
// offset 10 or an unknown file gives none.
Bytes AbxMemory::read(AbxFileType type, std::uint16_t file, std::uint64_t offset, std::uint64_t count) const {
    const auto it = files_.find(key_of(type, file));
    if (it == files_.end() || offset >= it->second.size()) return {};
    const std::uint64_t n = std::min<std::uint64_t>(count, it->second.size() - offset);
    const auto from = it->second.begin() + static_cast<std::ptrdiff_t>(offset);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(n));
}

// Grows a file with zeros and never shrinks it. The limit applies to the sum over all files: with
// a total of 100, growing one from 10 to 16 bytes is tested as 106. On refusal nothing changes.
bool AbxMemory::ensure(AbxFileType type, std::uint16_t file, std::uint64_t length) {
    const auto key = key_of(type, file);
    const auto it = files_.find(key);
    const std::uint64_t now = it == files_.end() ? 0 : it->second.size();
    // A length of 0 still creates a file that does not exist yet, which is why a missing entry
    // does not return here.
    if (it != files_.end() && length <= now) return true;
    if (total_ - now + length > kMaxTotal) return false;
    files_[key].resize(length, 0);
    total_ += length - now;
    return true;
}

// A write beyond the end extends the file, and a gap before the offset reads as zeros. False means
// that the total limit was reached and no byte was copied.
bool AbxMemory::write(AbxFileType type, std::uint16_t file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!ensure(type, file, offset + bytes.size())) return false;
    auto& f = files_[key_of(type, file)];
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

std::optional<AbxFileType> AbxMemory::find_number(std::uint16_t file) const {
    for (const auto& [key, bytes] : files_)
        if (key.second == file) return static_cast<AbxFileType>(key.first);  // the map is ordered by type first
    return std::nullopt;
}

std::optional<std::uint64_t> AbxMemory::size(AbxFileType type, std::uint16_t file) const {
    const auto it = files_.find(key_of(type, file));
    if (it == files_.end()) return std::nullopt;
    return it->second.size();
}

void abx_sim_size_memory(AbxMemory& memory, const std::vector<AbxAddressEntry>& entries) {
    for (const auto& e : entries) {
        if (!e) continue;
        // Rounds up to whole bytes, then to whole elements: a single bit at byte 4, bit 3 ends at
        // 4 + (3 + 1 + 7) / 8 = 5, which becomes 6 with 2-byte elements.
        const std::uint64_t end = e->byte_offset + (std::uint64_t{e->bit_in_byte} + e->size_in_bits + 7) / 8;
        const std::uint64_t size = element_bytes(e->file_type);
        // A variable too large for the tables is left short: reading it reports the short reply.
        (void)memory.ensure(e->file_type, e->file_number, (end + size - 1) / size * size);
    }
}

namespace {

constexpr std::uint8_t kNotExecutable = 0x0E;
constexpr std::uint8_t kUnusable = 0x06;
constexpr std::uint8_t kTooLarge = 0x09;
// Unlike the three codes above, which follow a status of 0xF0 as an extension byte, this one is
// sent as the status itself.
constexpr std::uint8_t kIllegalFormat = 0x10;

struct Replier {
    std::uint8_t cmd;
    std::uint16_t tns;

    // The reply repeats the command byte with bit 0x40 set and the transaction number low byte
    // first: command 0x0F with number 0x1234 and status 0 gives 4F 00 34 12.
    Bytes head(std::uint8_t sts) const {
        return {static_cast<std::uint8_t>(cmd | 0x40), sts, static_cast<std::uint8_t>(tns),
                static_cast<std::uint8_t>(tns >> 8)};
    }
    Bytes ok(std::span<const std::uint8_t> data = {}) const {
        Bytes out = head(0);
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
    Bytes error(std::uint8_t ext) const {
        Bytes out = head(0xF0);
        out.push_back(ext);
        return out;
    }
    Bytes status(std::uint8_t sts) const { return head(sts); }
};

// Numbers below 255 take one byte; 0xFF announces a 16-bit value, low byte first. So 07 is 7 and
// FF 2C 01 is 300.
std::optional<std::uint16_t> get_number(ByteReader& r) {
    const std::uint8_t first = r.u8();
    if (!r.ok()) return std::nullopt;
    if (first != 0xFF) return first;
    const std::uint16_t value = r.u16le();
    if (!r.ok()) return std::nullopt;
    return value;
}

// A byte that may be missing: 0 then.
std::uint8_t byte_or_zero(ByteReader& r) { return r.remaining() > 0 ? r.u8() : 0; }

// Braces guarantee evaluation from left to right, so the first byte read is also the first in the
// array.
std::array<std::uint8_t, 2> two_or_zero(ByteReader& r) { return {byte_or_zero(r), byte_or_zero(r)}; }

struct Location {
    AbxFileType type;
    std::uint16_t file;
    std::uint64_t offset;
};

// Two bytes at the location after `change` (old → new, bytewise).
template <class Change>
Bytes modify(AbxMemory& memory, const Location& at, const Replier& reply, Change change) {
    Bytes old = memory.read(at.type, at.file, at.offset, 2);
    // At the end of a file fewer than two bytes come back. The missing ones count as zero, and the
    // write then extends the file.
    old.resize(2, 0);
    const std::array<std::uint8_t, 2> now = {change(old[0], 0), change(old[1], 1)};
    if (!memory.write(at.type, at.file, at.offset, now)) return reply.error(kTooLarge);
    return reply.ok();
}

// A write of `count` announced bytes: refused when fewer arrived, so that nothing half-done is
// left in the tables.
Bytes write_bytes(AbxMemory& memory, const Location& at, std::uint8_t count, ByteReader& r, const Replier& reply) {
    if (r.remaining() < count) return reply.status(kIllegalFormat);
    const auto data = r.bytes(count);
    if (!memory.write(at.type, at.file, at.offset, data)) return reply.error(kTooLarge);
    return reply.ok();
}

// Each address field is read only if the one before it was complete, and a single check afterwards
// covers all of them.
Bytes typed(std::uint8_t fnc, ByteReader& r, AbxMemory& memory, const Replier& reply) {
    const std::uint8_t size = r.u8();
    const auto file = get_number(r);
    const std::uint8_t type_byte = file ? r.u8() : 0;
    const auto element = r.ok() ? get_number(r) : std::nullopt;
    const std::uint8_t sub = element ? r.u8() : 0;
    if (!r.ok() || !file || !element) return reply.error(kUnusable);
    const auto type = file_type_from_pccc(type_byte);
    if (!type) return reply.error(kUnusable);
    // A sub-element counts 16-bit words within its element: with 6-byte elements, element 5 and
    // sub-element 2 give byte 5 * 6 + 2 * 2 = 34.
    const Location at{*type, *file, std::uint64_t{*element} * element_bytes(*type) + std::uint64_t{sub} * 2};
    if (fnc == 0xA2) return reply.ok(memory.read(at.type, at.file, at.offset, size));
    if (fnc == 0xAA) return write_bytes(memory, at, size, r, reply);
    const auto mask = two_or_zero(r);
    const auto value = two_or_zero(r);
    return modify(memory, at, reply, [&](std::uint8_t old, int i) {
        // Only the bits set in the mask take the new value: old 0xF0, mask 0x0F and value 0x05
        // give 0xF5. A missing mask byte is 0 and leaves the old byte alone.
        return static_cast<std::uint8_t>((value[i] & mask[i]) | (old & ~mask[i]));
    });
}

Bytes level(std::uint8_t fnc, ByteReader& r, AbxMemory& memory, const Replier& reply) {
    const std::uint8_t mask = r.u8();
    (void)r.u8();
    if (!r.ok() || mask != 0x07) return reply.error(kUnusable);
    const auto file = get_number(r);
    const auto element = file ? get_number(r) : std::nullopt;
    if (!file || !element) return reply.error(kUnusable);
    // These commands name a file by number alone, so it must already exist; typed writes can
    // create one.
    const auto type = memory.find_number(*file);
    if (!type) return reply.error(kUnusable);
    const Location at{*type, *file, std::uint64_t{*element} * element_bytes(*type)};
    // Here the size follows the address. If it is missing it counts as 0, and the reply carries no
    // data.
    if (fnc == 0x01) return reply.ok(memory.read(at.type, at.file, at.offset, byte_or_zero(r)));
    if (fnc == 0x00) return write_bytes(memory, at, byte_or_zero(r), r, reply);
    const auto and_mask = two_or_zero(r);
    const auto or_mask = two_or_zero(r);
    return modify(memory, at, reply, [&](std::uint8_t old, int i) {
        // The AND mask clears before the OR mask sets: old 0xFF with 0xFE and 0x00 gives 0xFE. A
        // missing AND byte is 0 and therefore clears the whole byte.
        return static_cast<std::uint8_t>((old & and_mask[i]) | or_mask[i]);
    });
}

}  // namespace

Bytes abx_sim_dispatch(std::span<const std::uint8_t> command, AbxMemory& memory) {
    // Up to 4 bytes there is no function code, so the reply is an error with transaction number 0,
    // and an empty command is treated as 0x0F.
    if (command.size() <= 4) return Replier{command.empty() ? std::uint8_t{0x0F} : command[0], 0}.error(kNotExecutable);
    const Replier reply{command[0], static_cast<std::uint16_t>(command[2] | command[3] << 8)};
    const std::uint8_t fnc = command[4];
    ByteReader r(command.subspan(5));
    if (command[0] == 0x06) {
        if (fnc != 0x00) return reply.error(kNotExecutable);
        // Command 0x06 with function 0 is an echo: the bytes after the function code come back
        // unchanged.
        return reply.ok(command.subspan(5));
    }
    if (command[0] != 0x0F) return reply.error(kNotExecutable);
    switch (fnc) {
    case 0xA2:
    case 0xAA:
    case 0xAB: return typed(fnc, r, memory, reply);
    case 0x01:
    case 0x00:
    case 0x26: return level(fnc, r, memory, reply);
    default: return reply.error(kNotExecutable);
    }
}

std::vector<std::string> abx_sim_log_row(std::span<const std::uint8_t> command) {
    // A command too short to hold a function code is logged as 0x00, the same as a real function
    // 0.
    const std::uint8_t fnc = command.size() >= 5 ? command[4] : 0;
    return {"Function", fmt::format("0x{:02X}", fnc)};
}

}  // namespace wb::io::abx
