#pragma once
// The decoder families and what they share. Each family lives in its own file and hands out
// its singletons; registry.cpp puts them in the user-visible order.

#include "wirebench/core/decoder.hpp"
#include "wirebench/core/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace wb::types {

// Numeric types.
const Decoder& bool_type();
const Decoder& int_type(unsigned bytes, bool is_signed, ByteOrder order);  // 1, 2, 4, 8 bytes
const Decoder& half_type(ByteOrder order);
const Decoder& single_type(ByteOrder order);
const Decoder& double_type(ByteOrder order);
const Decoder& q15_16_type(ByteOrder order);

// Formatted fixed-width types.
const Decoder& unix_timestamp_type(ByteOrder order);
const Decoder& ip4_type();
const Decoder& bcd_type(unsigned bytes);  // 1, 2, 4, 8, 16
const Decoder& mac_type();
const Decoder& int128_type(bool is_signed, ByteOrder order);
const Decoder& guid_type();
const Decoder& decimal_type();

// Variable-width types.
const Decoder& utf8_type();
const Decoder& utf16le_type();
const Decoder& bytes_type();
const Decoder& logix_string_type();
const Decoder& vlq_type();
const Decoder& vlq_siemens_type();
const Decoder& dec_type();
const Decoder& hex_type();

// ---------------------------------------------------------------------------------------------
// Shared helpers

// The one of a type's two singletons that has the given byte order.
inline const Decoder& by_order(ByteOrder order, const Decoder& little, const Decoder& big) {
    return order == ByteOrder::BigEndian ? big : little;
}

// The unsigned integer type of N bytes (N = 1, 2, 4, 8).
template <unsigned N>
using UintOf = std::conditional_t<N == 1, std::uint8_t,
               std::conditional_t<N == 2, std::uint16_t, std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

// Loads an N-byte unsigned integer (N = 1, 2, 4, 8) in the given order.
template <unsigned N, bool Big>
inline std::uint64_t load_uint(const std::uint8_t* p) {
    static_assert(N == 1 || N == 2 || N == 4 || N == 8);
    UintOf<N> v;
    std::memcpy(&v, p, N);
    if constexpr (N > 1 && Big != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    return v;
}

template <unsigned N, bool Big>
inline void store_uint(std::uint8_t* p, std::uint64_t value) {
    static_assert(N == 1 || N == 2 || N == 4 || N == 8);
    auto v = static_cast<UintOf<N>>(value);
    if constexpr (N > 1 && Big != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    std::memcpy(p, &v, N);
}

// "value {value} is out of range for {type} ({range})".
EncodeError out_of_range(std::string_view value_text, std::string_view type_name, std::string_view range);

// The value as the user gave it, for messages: texts trimmed, numbers in decimal.
std::string value_text(const TypedValue& v);

// The N-bit pattern that writes `v` into an integer type of `bits` bits (8..64), with range
// checks: Bool 0/1; Int and UInt within the type; Float truncated toward zero, within the type;
// Text as an exact decimal of the type, else a radix literal (a bit pattern that fits the width
// as a signed or an unsigned number), else a decimal float; Bytes and other texts have no form.
std::expected<std::uint64_t, EncodeError> integer_bits(const TypedValue& v, unsigned bits, bool is_signed,
                                                       std::string_view type_name);

// Appends bytes as UTF-8, each maximal invalid subsequence becoming U+FFFD.
inline void append_utf8_lossy(std::string& out, const std::uint8_t* data, std::size_t size) {
    wb::append_utf8_lossy(out, std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace wb::types
