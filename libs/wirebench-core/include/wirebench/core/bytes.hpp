#pragma once
// Bounds-checked reading and writing of byte layouts (frames, PDUs, file records).
//
// ByteReader has a sticky failure flag: a read past the end sets it and yields zeros, so a
// parser reads a whole header and checks ok() once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
    bool at_end() const { return remaining() == 0; }

    std::uint8_t u8() { return static_cast<std::uint8_t>(take_uint(1, false)); }
    std::uint16_t u16be() { return static_cast<std::uint16_t>(take_uint(2, true)); }
    std::uint16_t u16le() { return static_cast<std::uint16_t>(take_uint(2, false)); }
    std::uint32_t u32be() { return static_cast<std::uint32_t>(take_uint(4, true)); }
    std::uint32_t u32le() { return static_cast<std::uint32_t>(take_uint(4, false)); }
    std::uint64_t u64be() { return take_uint(8, true); }
    std::uint64_t u64le() { return take_uint(8, false); }
    std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
    std::int16_t i16be() { return static_cast<std::int16_t>(u16be()); }
    std::int16_t i16le() { return static_cast<std::int16_t>(u16le()); }
    std::int32_t i32be() { return static_cast<std::int32_t>(u32be()); }
    std::int32_t i32le() { return static_cast<std::int32_t>(u32le()); }
    std::int64_t i64be() { return static_cast<std::int64_t>(u64be()); }
    std::int64_t i64le() { return static_cast<std::int64_t>(u64le()); }

    // n bytes as a view into the input (empty on failure).
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!need(n)) return {};
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    std::string text(std::size_t n) {
        auto b = bytes(n);
        return std::string(b.begin(), b.end());
    }
    // Everything left.
    std::span<const std::uint8_t> rest() { return bytes(remaining()); }
    void skip(std::size_t n) { (void)bytes(n); }
    // Marks the input as malformed (for checks the caller makes itself).
    void fail() { ok_ = false; }

private:
    bool need(std::size_t n) {
        if (!ok_ || data_.size() - pos_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    std::uint64_t take_uint(std::size_t n, bool big_endian) {
        if (!need(n)) return 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t b = data_[pos_ + (big_endian ? i : n - 1 - i)];
            v = (v << 8) | b;
        }
        pos_ += n;
        return v;
    }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { out_.reserve(reserve); }

    ByteWriter& u8(std::uint8_t v) { out_.push_back(v); return *this; }
    ByteWriter& u16be(std::uint16_t v) { return put_uint(v, 2, true); }
    ByteWriter& u16le(std::uint16_t v) { return put_uint(v, 2, false); }
    ByteWriter& u32be(std::uint32_t v) { return put_uint(v, 4, true); }
    ByteWriter& u32le(std::uint32_t v) { return put_uint(v, 4, false); }
    ByteWriter& u64be(std::uint64_t v) { return put_uint(v, 8, true); }
    ByteWriter& u64le(std::uint64_t v) { return put_uint(v, 8, false); }
    ByteWriter& bytes(std::span<const std::uint8_t> b) {
        out_.insert(out_.end(), b.begin(), b.end());
        return *this;
    }
    ByteWriter& text(std::string_view s) {
        out_.insert(out_.end(), s.begin(), s.end());
        return *this;
    }
    ByteWriter& zeros(std::size_t n) {
        out_.insert(out_.end(), n, 0);
        return *this;
    }

    // Overwrites earlier bytes (length fields known only at the end); pos + size must be written.
    void patch_u16be(std::size_t pos, std::uint16_t v) {
        out_.at(pos) = static_cast<std::uint8_t>(v >> 8);
        out_.at(pos + 1) = static_cast<std::uint8_t>(v);
    }
    void patch_u16le(std::size_t pos, std::uint16_t v) {
        out_.at(pos) = static_cast<std::uint8_t>(v);
        out_.at(pos + 1) = static_cast<std::uint8_t>(v >> 8);
    }
    void patch_u32le(std::size_t pos, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.at(pos + i) = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void patch_u32be(std::size_t pos, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.at(pos + i) = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
    }

    std::size_t size() const { return out_.size(); }
    const std::vector<std::uint8_t>& data() const { return out_; }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    ByteWriter& put_uint(std::uint64_t v, std::size_t n, bool big_endian) {
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t shift = big_endian ? 8 * (n - 1 - i) : 8 * i;
            out_.push_back(static_cast<std::uint8_t>(v >> shift));
        }
        return *this;
    }

    std::vector<std::uint8_t> out_;
};

// "01 02 ff" style text of bytes, for logs and messages.
std::string hex_bytes(std::span<const std::uint8_t> bytes, std::string_view separator = " ");

// Why strict base64 text did not decode: a length that is not a multiple of four, or the
// offset of the first character that is not base64 where it stands.
struct Base64Error {
    bool bad_length = false;
    std::size_t offset = 0;
};

// Strict base64 with the standard alphabet: padding required, "=" only at the very end.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// The lenient reading that hand-typed and wrapped text needs: white space and "=" anywhere are
// dropped, and a last group of n characters gives floor(6n / 8) bytes. Nothing when another
// character is not base64.
std::optional<std::vector<std::uint8_t>> base64_decode_lenient(std::string_view text);

// Standard alphabet, padded with "=" to a multiple of four characters (RFC 4648 section 4).
std::string base64_encode(std::span<const std::uint8_t> bytes);
// URL- and file-name-safe alphabet ("-" and "_"), without padding (RFC 4648 section 5).
std::string base64url_encode(std::span<const std::uint8_t> bytes);

}  // namespace wb
