#include "utf8_stream.hpp"

#include <vector>

namespace wb::capture {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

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

// Decodes `in`; when `hold_tail` is set, a well-formed but unfinished sequence at the end is not
// decoded and its length is returned instead.
std::size_t decode_into(std::span<const std::uint8_t> in, std::string& out, bool hold_tail) {
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t lead = in[i];
        const std::size_t len = sequence_length(lead);
        if (len == 1) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Count the bytes that continue the sequence correctly.
        std::size_t good = 1;
        while (good < len && i + good < in.size()) {
            const std::uint8_t b = in[i + good];
            const bool fits = good == 1 ? second_fits(lead, b) : (b >= 0x80 && b <= 0xBF);
            if (!fits) break;
            ++good;
        }
        if (good == len) {
            out.append(reinterpret_cast<const char*>(in.data() + i), len);
            i += len;
        } else if (i + good == in.size() && hold_tail) {
            return good;  // cut off by the end of the chunk
        } else {
            out += kReplacement;  // the maximal subpart counts once
            i += good;
        }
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
    const std::size_t tail = decode_into(in, out, true);
    held_ = tail;
    for (std::size_t k = 0; k < tail; ++k) pending_[k] = in[in.size() - tail + k];
    return out;
}

std::string Utf8Stream::flush() {
    std::string out;
    if (held_ > 0) decode_into(std::span<const std::uint8_t>(pending_, held_), out, false);
    held_ = 0;
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode_into(bytes, out, false);
    return out;
}

}  // namespace wb::capture
