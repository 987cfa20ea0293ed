#pragma once
// The data types: stateless decoders that turn raw device bytes into TypedValues and values to
// write back into bytes, held in one fixed registry of 46 whose order users see (the memory
// search and the "show bytes as every type" display run through it in this order).

#include "wirebench/core/typed_value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb {

// Why a value has no encoding in a data type.
//  - `reason` empty: the value has no form in this type (a Bytes value for an integer, a text
//    that is no number, ...); callers report their own text, for example "encode failed".
//  - `reason` set: the value has a form but cannot be written faithfully (out of the type's
//    range, an invalid address piece, a date outside the type); the text names the value and
//    the type and is meant for the user as is.
struct EncodeError {
    std::string reason;
    friend bool operator==(const EncodeError&, const EncodeError&) = default;
};
using EncodeResult = std::expected<std::vector<std::uint8_t>, EncodeError>;

// The reason text of an encode failure, `fallback` when the error has none.
std::string encode_error_text(const EncodeError& e, std::string_view fallback = "encode failed");

class Decoder {
public:
    virtual ~Decoder() = default;

    // The user-visible type name stored in a variable's typeName ("Int16 LittleEndian").
    virtual std::string_view name() const = 0;
    // Width in bits; 0 for a variable-width type.
    virtual std::uint32_t bit_width() const = 0;
    // A fixed-width type reads its value from the start of `bytes` and ignores what follows;
    // fewer bytes than its width give Failed (except where the type says otherwise, like Bool).
    // A variable-width type takes every byte. Numeric types never allocate.
    virtual TypedValue decode(std::span<const std::uint8_t> bytes) const = 0;
    // The bytes that write `value` in this type.
    virtual EncodeResult encode(const TypedValue& value) const = 0;

    // ceil(bit_width / 8).
    std::size_t byte_width() const { return (bit_width() + 7) / 8; }
};

// The default byte order that the .NET type aliases ("int", "ushort", ...) resolve to: the S7
// driver asks for big-endian, the other span-addressed drivers for little-endian.
enum class ByteOrder : std::uint8_t { LittleEndian, BigEndian };

// All 46 decoders in their fixed order; the same sequence on every call, built on first use.
std::span<const Decoder* const> decoder_registry();

// The decoder name a type name stands for: the .NET aliases and the space-less integer names
// resolved (exact, case-sensitive, no trimming); any other name is returned unchanged.
std::string_view normalize_type_name(std::string_view type_name, ByteOrder default_order);

// The decoder for a type name (after normalize_type_name), or nullptr.
const Decoder* find_decoder(std::string_view type_name, ByteOrder default_order);
inline const Decoder* find_decoder_default(std::string_view type_name) {
    return find_decoder(type_name, ByteOrder::LittleEndian);
}

// An integer written with a radix prefix: "0x"/"16#", "0o"/"8#", "0b"/"2#" (case-sensitive),
// after trimming, removing every "_" and one leading "-" (or any "+"). Values above the signed
// range keep their 64 bits. Plain decimal text is not a literal.
std::optional<std::int64_t> parse_int_literal(std::string_view text);

// "true"/"false" in any case; else a decimal float or a radix literal that is not zero.
bool text_truthy(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Fields: a variable's bits inside a byte range (a read reply or a write buffer).

// Decodes the `size_in_bits` bits that start at bit `bit` of byte `offset` of `range`: they are
// cut out (shifted down when `bit` is not 0, the bits above the size cleared), padded with zero
// bytes up to the decoder's width, and decoded; a variable-width decoder gets exactly
// ceil(size_in_bits / 8) bytes. Nothing when the field reaches beyond `range`. Values whose
// bytes fit 16 bytes are cut on the stack. (A 1-bit variable is read by its caller as the bit
// itself, whatever its type.)
std::optional<TypedValue> decode_field(const Decoder& decoder, std::span<const std::uint8_t> range,
                                       std::uint64_t offset, std::uint32_t bit,
                                       std::uint32_t size_in_bits);

// Puts encoded bytes into a field of `buffer`: at most ceil(size_in_bits / 8) of them are used.
// A whole-byte field at bit 0 is copied byte by byte (the field's bytes beyond the encoding keep
// their content); any other field is written bit by bit with insert_bits (bits beyond the
// encoding become 0). Bytes beyond `buffer` are skipped.
void place_field(std::span<std::uint8_t> buffer, std::uint64_t offset, std::uint32_t bit,
                 std::uint32_t size_in_bits, std::span<const std::uint8_t> encoded);

}  // namespace wb
