/*
 * Copies runs of bits between byte buffers, bit 0 being the lowest bit of a byte. Extraction moves
 * a run down to bit 0 of the output a byte at a time, while insertion sets or clears single bits
 * from any offset. Bits past the end of the source read as zero and bits past the end of the
 * destination are dropped.
 */
#include "wirebench/core/bits.hpp"

#include <algorithm>

namespace wb {

void extract_bits(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, unsigned shift, std::size_t count) {
    std::size_t len = std::min(dst.size(), (count + 7) / 8);
    auto at = [&](std::size_t i) -> unsigned { return i < src.size() ? src[i] : 0; };
    for (std::size_t i = 0; i < len; ++i) {
        unsigned v = at(i) >> shift;
        // The high bits come from the next byte: with shift 3, bits 5 to 7 of the output are bits
        // 0 to 2 of byte i + 1. The shift must stay below 8, or 8 - shift wraps.
        if (shift != 0) v |= at(i + 1) << (8 - shift);
        dst[i] = static_cast<std::uint8_t>(v);
    }
    // Clears what lies beyond count in the last byte: 11 bits fill two bytes and the second keeps
    // its low 3. A dst cut short ends in a full byte and needs no mask.
    if (count % 8 != 0 && len == (count + 7) / 8 && len > 0)
        dst[len - 1] &= static_cast<std::uint8_t>((1u << (count % 8)) - 1);
}

std::vector<std::uint8_t> extract_bits_vec(std::span<const std::uint8_t> src, unsigned shift, std::size_t count) {
    std::vector<std::uint8_t> out((count + 7) / 8);
    extract_bits(out, src, shift, count);
    return out;
}

void insert_bits(std::span<std::uint8_t> dst, std::uint64_t start_bit, std::size_t count,
                 std::span<const std::uint8_t> src) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t p = start_bit + i;
        if (p / 8 >= dst.size()) continue;
        bool on = i / 8 < src.size() && ((src[i / 8] >> (i % 8)) & 1) != 0;
        auto mask = static_cast<std::uint8_t>(1u << (p % 8));
        if (on) dst[p / 8] |= mask;
        else dst[p / 8] &= static_cast<std::uint8_t>(~mask);
    }
}

}  // namespace wb
