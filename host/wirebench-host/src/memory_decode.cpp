/*
 * Tries one byte buffer against the registered decoders and returns a JSON array with a name and a
 * text value for each decoder that succeeds. Rows follow registry order, and the array is empty
 * when no decoder accepts the input. Decoded values become text by kind, with floats going through
 * plain_float_text.
 */
#include "wirebench/host/memory_decode.hpp"

#include "wirebench/core/decoder.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace wb::host {

namespace {

std::string bytes_text(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const std::uint8_t b : bytes) {
        // The output is empty only before the first byte, so no separator leads or trails: {0x0A,
        // 0xFF} gives "0A FF".
        if (!out.empty()) out += ' ';
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

std::string value_text(const TypedValue& v) {
    switch (v.kind()) {
    case ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case ValueKind::Int: return std::to_string(v.as_int());
    case ValueKind::UInt: return std::to_string(v.as_uint());
    case ValueKind::Float: return plain_float_text(v.as_float());
    case ValueKind::Text: return v.as_text();
    case ValueKind::Bytes: return bytes_text(v.as_bytes());
    case ValueKind::Failed: break;
    }
    return {};
}

}  // namespace

std::string plain_float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The fixed form of the shortest round-trip digits: the smallest subnormal needs 2 + 323 + 17
    // characters, the largest double 309 digits.
    std::array<char, 400> buf{};
    // Without a precision argument, to_chars writes the fewest digits that read back as the same
    // double, so 0.1 stays "0.1". It adds no terminator; r.ptr marks the end.
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
}

nlohmann::json decode_memory_bytes(std::span<const std::uint8_t> bytes) {
    nlohmann::json out = nlohmann::json::array();
    for (const Decoder* decoder : decoder_registry()) {
        std::span<const std::uint8_t> input = bytes;
        // A bit width of 0 hands the decoder the whole buffer. Otherwise it gets exactly its
        // leading bytes: from 8 bytes a 2-byte decoder sees the first 2, and a 1-byte buffer skips
        // it.
        if (decoder->bit_width() != 0) {
            const std::size_t width = decoder->byte_width();
            if (bytes.size() < width) continue;
            input = bytes.first(width);
        }
        const TypedValue value = decoder->decode(input);
        if (value.is_failed()) continue;
        nlohmann::json row = nlohmann::json::object();
        row["name"] = std::string(decoder->name());
        row["value"] = value_text(value);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace wb::host
