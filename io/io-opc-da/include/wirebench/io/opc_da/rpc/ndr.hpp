#pragma once
// NDR 2.0 (little-endian, ASCII, IEEE) encoding and decoding for every DCE/RPC, DCOM and OPC DA
// stub. Alignment counts from the start of the buffer, which is always the start of a stub or
// of one serialized type.

#include "wirebench/io/opc_da/error.hpp"
#include "wirebench/io/opc_da/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::opc_da {

class NdrWriter {
public:
    static constexpr std::uint32_t kFirstReferent = 0x00020000;

    void align(std::size_t n);
    void u8(std::uint8_t v);
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void guid(const Guid& g);
    void null_pointer() { u32(0); }
    // Writes the next referent id (0x00020000, then +4 each); the pointee is written by the
    // caller after the enclosing structure, in pointer order.
    std::uint32_t unique_pointer();
    // Conformant varying NUL-terminated UTF-16 string from UTF-8 text.
    void wide_string(std::string_view utf8);
    void bytes(std::span<const std::uint8_t> b);

    std::size_t size() const { return out_.size(); }
    const std::vector<std::uint8_t>& data() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
    std::uint32_t next_referent_ = kFirstReferent;
};

class NdrReader {
public:
    explicit NdrReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t pos() const { return pos_; }
    std::size_t size() const { return data_.size(); }
    // Bytes left after the position (0 when it stands at or past the end).
    std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
    void seek(std::size_t pos) { pos_ = pos; }

    // Never fails by itself, even past the end.
    void align(std::size_t n);
    // Fails with Decode "NDR underrun: need {n} at {pos} of {len}".
    OpcDaResult<std::span<const std::uint8_t>> take(std::size_t n);
    OpcDaResult<std::uint8_t> u8();
    OpcDaResult<std::uint16_t> u16();
    OpcDaResult<std::uint32_t> u32();
    OpcDaResult<std::uint64_t> u64();
    OpcDaResult<Guid> guid();
    // n u32 values. The count is checked against the bytes left before anything is reserved,
    // so a forged count cannot make us allocate.
    OpcDaResult<std::vector<std::uint32_t>> u32_array(std::uint32_t n);
    // Checks that `count` elements of `element_size` bytes can still be read from the
    // position aligned to `alignment` (the underrun text when not). Callers check every count
    // from the wire with it before reserving room for the elements.
    OpcDaResult<void> check_count(std::uint64_t count, std::size_t element_size, std::size_t alignment = 1) const;

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// The type serialization version 1 header of MS-RPCE around an encoded type (padded to 8).
std::vector<std::uint8_t> ndr_type_serialize(std::span<const std::uint8_t> encoded);

// Two lower-case hex digits per byte, no separators.
std::string hex_dump(std::span<const std::uint8_t> bytes);

// UTF-8 text as UTF-16 code units (malformed sequences become U+FFFD).
std::u16string utf8_to_utf16(std::string_view utf8);
// UTF-16 units as little-endian bytes.
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units);

// Skips a wire VARIANT that began at `start` and declares `size_quadwords` 8-byte units.
OpcDaResult<void> skip_wire_variant(NdrReader& r, std::size_t start, std::uint32_t size_quadwords,
                                    std::uint16_t vartype);
// "{array|by-reference|this type of} values are not supported (VARTYPE 0x{})"
std::string variant_unsupported_text(std::uint16_t vartype);

}  // namespace wb::io::opc_da
