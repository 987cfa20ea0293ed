// Cutting a variable's bits out of a read range for its decoder, and putting encoded bytes back.

#include "wirebench/core/bits.hpp"
#include "wirebench/core/decoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace wb {

// Moves one field between raw bytes and a decoder. Decoding checks that the field lies inside the
// range, copies its bits to the start of a zeroed buffer and hands that to the decoder; a field
// that reaches past the end gives nullopt. Placing goes the other way, writing encoded bytes at
// the same offset and bit.
std::optional<TypedValue> decode_field(const Decoder& decoder, std::span<const std::uint8_t> range,
                                       std::uint64_t offset, std::uint32_t bit, std::uint32_t size_in_bits) {
    const std::uint64_t span_bits = std::uint64_t{bit} + size_in_bits;
    const std::uint64_t occupied = (span_bits + 7) / 8;
    // Testing offset first keeps the subtraction from wrapping.
    if (offset > range.size() || occupied > range.size() - offset) return std::nullopt;

    const std::size_t value_bytes = (std::size_t{size_in_bits} + 7) / 8;
    const std::size_t width = decoder.byte_width();
    // A field narrower than its decoder is padded with zero bytes, not sign-extended.
    const std::size_t total = width == 0 ? value_bytes : std::max(value_bytes, width);

    std::array<std::uint8_t, 16> small{};
    std::vector<std::uint8_t> large;
    std::span<std::uint8_t> buf;
    if (total <= small.size() && span_bits <= 128) {
        buf = std::span<std::uint8_t>(small.data(), total);
    } else {
        large.assign(total, 0);
        buf = large;
    }

    auto src = range.subspan(static_cast<std::size_t>(offset));
    if (bit == 0) {
        if (value_bytes > 0) std::memcpy(buf.data(), src.data(), value_bytes);
        // Clears the neighbour's bits: for 12 bits, byte 1 is masked with 0x0F.
        if (size_in_bits % 8 != 0) buf[value_bytes - 1] &= static_cast<std::uint8_t>((1u << (size_in_bits % 8)) - 1);
    } else {
        extract_bits(buf.first(value_bytes), src.subspan(bit / 8), bit % 8, size_in_bits);
    }
    return decoder.decode(buf);
}

void place_field(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint32_t bit, std::uint32_t size_in_bits,
                 std::span<const std::uint8_t> encoded) {
    const std::size_t used = std::min((std::size_t{size_in_bits} + 7) / 8, encoded.size());
    if (size_in_bits % 8 == 0 && bit == 0) {
        // Bytes past the buffer's end are dropped.
        for (std::size_t i = 0; i < used; ++i)
            if (offset + i < buffer.size()) buffer[static_cast<std::size_t>(offset + i)] = encoded[i];
        return;
    }
    // Absolute bit position: offset 3, bit 2 gives 26.
    insert_bits(buffer, offset * 8 + bit, size_in_bits, encoded.first(used));
}

}  // namespace wb
