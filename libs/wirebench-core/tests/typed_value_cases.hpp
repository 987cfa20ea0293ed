/*
 * Lets a case table state bytes, typed values and decoders in a few characters each. Text goes
 * through hex into bytes, results come back through hex_of for readable failure messages, and same
 * compares typed values more strictly than == for floats.
 */
#pragma once
// Small builders for the data-type case tables: bytes from "01 AB" texts and short names for
// TypedValues.

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/decoder.hpp"
#include "wirebench/core/typed_value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wb::testcases {

// Digits must come in pairs, because two are read at each step, and other characters are not
// rejected. Spaces may stand between pairs.
inline std::vector<std::uint8_t> hex(std::string_view s) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    // Setting bit 0x20 turns a capital into its small letter, so 'B' and 'b' both give 11, and
    // "B4" becomes 11 * 16 + 4 = 180.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    while (i < s.size()) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(digit(s[i]) * 16 + digit(s[i + 1])));
        i += 2;
    }
    return out;
}

inline std::string hex_of(const std::vector<std::uint8_t>& b) {
    std::string out;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(kDigits[b[i] >> 4]);
        out.push_back(kDigits[b[i] & 0xF]);
    }
    return out;
}

inline TypedValue B(bool v) { return TypedValue::boolean(v); }
inline TypedValue I(std::int64_t v) { return TypedValue::integer(v); }
inline TypedValue U(std::uint64_t v) { return TypedValue::unsigned_integer(v); }
inline TypedValue F(double v) { return TypedValue::real(v); }
inline TypedValue T(std::string v) { return TypedValue::text(std::move(v)); }
inline TypedValue Y(std::string_view h) { return TypedValue::bytes(hex(h)); }
inline TypedValue Failed() { return TypedValue::failed(); }

// Equal kinds and payloads; floats compare bit for bit, any NaN matching any NaN.
inline bool same(const TypedValue& a, const TypedValue& b) {
    if (a.kind() == ValueKind::Float && b.kind() == ValueKind::Float) {
        double x = a.as_float(), y = b.as_float();
        if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
        // Comparing the bits tells 0.0 from -0.0, which == would call equal.
        return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
    return a == b;
}

inline const Decoder& decoder(std::string_view name) {
    const Decoder* d = find_decoder_default(name);
    if (!d) ADD_FAILURE() << "no decoder " << name;
    // An unknown name fails the test but does not stop it, so the first registered decoder stands
    // in to keep the returned reference valid.
    return d ? *d : *decoder_registry()[0];
}

}  // namespace wb::testcases
