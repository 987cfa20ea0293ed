#pragma once
// Cutting a variable's bits out of a byte range and putting written bits back. Bit i of a
// range is bit i % 8 (0 = least significant) of byte i / 8.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wb {

// Fills the first ceil(count / 8) bytes of `dst` (fewer if `dst` is shorter) with `count` bits
// of `src` starting at bit `shift` (0..7) of src[0]. Source bytes beyond its end read as zero;
// the unused high bits of the last destination byte are cleared.
void extract_bits(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, unsigned shift,
                  std::size_t count);

// extract_bits into a new vector of ceil(count / 8) bytes.
std::vector<std::uint8_t> extract_bits_vec(std::span<const std::uint8_t> src, unsigned shift,
                                           std::size_t count);

// Writes `count` bits of `src` (zero beyond its end) into `dst` from bit `start_bit` on,
// leaving every other bit unchanged; positions beyond `dst` are skipped.
void insert_bits(std::span<std::uint8_t> dst, std::uint64_t start_bit, std::size_t count,
                 std::span<const std::uint8_t> src);

}  // namespace wb
