#include "utf8_stream.hpp"

#include "wirebench/core/utf8.hpp"

#include <string_view>
#include <vector>

namespace wb::io::capture {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The number of bytes of the sequence that the lead byte starts, 0 for a byte that cannot lead.
std::size_t sequence_length(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `b` may stand at position 1 of a sequence led by `lead` (the ranges that exclude
// overlong forms, surrogates and code points above U+10FFFF); later positions take 80..BF.
bool second_fits(std::uint8_t lead, std::uint8_t b) {
    switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
    }
}

// How many bytes at the end of `in` are a well-formed but unfinished sequence, which the next
// chunk may complete. A lead byte is never taken as a continuation, so the decoder reading from
// the front always starts a sequence there.
std::size_t unfinished_tail(std::span<const std::uint8_t> in) {
    for (std::size_t k = 1; k <= 3 && k <= in.size(); ++k) {
        const std::uint8_t lead = in[in.size() - k];
        if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte: its lead is further back
        if (sequence_length(lead) <= k) return 0;
        for (std::size_t j = 1; j < k; ++j) {
            const std::uint8_t b = in[in.size() - k + j];
            const bool fits = j == 1 ? second_fits(lead, b) : (b >= 0x80 && b <= 0xBF);
            if (!fits) return 0;
        }
        return k;
    }
    return 0;
}

}  // namespace

std::string Utf8Stream::decode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() + held_);
    std::vector<std::uint8_t> joined;
    std::span<const std::uint8_t> in = bytes;
    if (held_ > 0) {
        joined.assign(pending_, pending_ + held_);
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        in = joined;
    }
    const std::size_t tail = unfinished_tail(in);
    append_utf8_lossy(out, as_text(in.first(in.size() - tail)));
    held_ = tail;
    for (std::size_t k = 0; k < tail; ++k) pending_[k] = in[in.size() - tail + k];
    return out;
}

std::string Utf8Stream::flush() {
    std::string out;
    if (held_ > 0) append_utf8_lossy(out, as_text(std::span<const std::uint8_t>(pending_, held_)));
    held_ = 0;
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) { return to_valid_utf8(as_text(bytes)); }

}  // namespace wb::io::capture
