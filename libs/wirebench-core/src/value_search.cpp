#include "wirebench/core/value_search.hpp"

#include "decoders/text_scan.hpp"
#include "wirebench/core/decoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstring>
#include <memory>
#include <tuple>

namespace wb {

namespace {

struct Pattern {
    std::string_view name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t name_rank = 0;  // position of the name among the distinct names, in order
};

std::vector<TypedValue> candidates(std::string_view q) {
    std::vector<TypedValue> out;
    out.push_back(TypedValue::text(std::string(q)));
    if (auto i = text::parse_i64(q)) out.push_back(TypedValue::integer(*i));
    if (auto f = text::parse_f64(q)) out.push_back(TypedValue::real(*f));
    if (text::iequals_ascii(q, "true")) out.push_back(TypedValue::boolean(true));
    else if (text::iequals_ascii(q, "false")) out.push_back(TypedValue::boolean(false));
    return out;
}

std::vector<Pattern> patterns_for(std::string_view q) {
    auto values = candidates(q);
    std::vector<Pattern> out;
    for (const Decoder* d : decoder_registry()) {
        for (const auto& v : values) {
            // A single bit takes any text as some truth value, so a word that is no value of any
            // type would hit every clear (or set) bit. Bits are searched for through the Bool and
            // integer candidates only ("true", "false", "1", "0").
            if (v.kind() == ValueKind::Text && d->bit_width() == 1) continue;
            auto enc = d->encode(v);
            if (enc && !enc->empty()) out.push_back(Pattern{d->name(), std::move(*enc)});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Pattern& a, const Pattern& b) {
        if (a.name != b.name) return a.name < b.name;
        return std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end());
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Pattern& a, const Pattern& b) { return a.name == b.name && a.bytes == b.bytes; }),
              out.end());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i].name_rank = i == 0 ? 0 : out[i - 1].name_rank + (out[i].name != out[i - 1].name ? 1 : 0);
    return out;
}

// A match before its strings are made; ordered as the result is.
struct RawHit {
    std::uint64_t offset;
    std::uint32_t name_rank;
    std::uint32_t area;
    std::uint32_t block;
    std::uint32_t pattern;
    auto key() const { return std::tie(offset, name_rank, area, block, pattern); }
    bool operator<(const RawHit& o) const { return key() < o.key(); }
};

// Finds the patterns that start at each position: one-byte patterns by their byte, longer ones
// by their first two bytes (a bitmap rejects most positions at once). Within a bucket the first
// eight bytes are compared as one masked word; only longer patterns need a memcmp.
class PatternIndex {
public:
    struct Entry {
        std::uint64_t head = 0;  // the pattern's first min(8, length) bytes, little-endian
        std::uint64_t mask = 0;
        std::uint32_t pattern = 0;
    };

    explicit PatternIndex(const std::vector<Pattern>& patterns) : patterns_(patterns) {
        std::vector<std::pair<std::uint16_t, Entry>> longer;
        for (std::uint32_t i = 0; i < patterns.size(); ++i) {
            const auto& b = patterns[i].bytes;
            if (b.size() == 1) {
                single_[b[0]].push_back(i);
                continue;
            }
            Entry e;
            e.pattern = i;
            std::size_t n = std::min<std::size_t>(b.size(), 8);
            for (std::size_t k = 0; k < n; ++k) {
                e.head |= std::uint64_t{b[k]} << (8 * k);
                e.mask |= std::uint64_t{0xFF} << (8 * k);
            }
            std::uint16_t key = prefix(b.data());
            present_->set(key);
            longer.emplace_back(key, e);
        }
        std::stable_sort(longer.begin(), longer.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        begin_.assign(65537, 0);
        for (const auto& [key, e] : longer) ++begin_[key + 1];
        for (std::size_t k = 1; k < begin_.size(); ++k) begin_[k] += begin_[k - 1];
        for (auto& [key, e] : longer) entries_.push_back(e);
    }

    const std::vector<std::uint32_t>& single(std::uint8_t b) const { return single_[b]; }

    // Calls f(pattern index) for every pattern of two or more bytes found at data[0..left).
    template <class F>
    void for_matches(const std::uint8_t* data, std::size_t left, F&& f) const {
        std::uint16_t key = prefix(data);
        if (!present_->test(key)) return;
        std::uint64_t word = 0;
        if (left >= 8) std::memcpy(&word, data, 8);
        else std::memcpy(&word, data, left);  // the bytes beyond stay zero; the length check decides
        word = le(word);
        for (std::uint32_t k = begin_[key]; k < begin_[key + 1]; ++k) {
            const Entry& e = entries_[k];
            if ((word & e.mask) != e.head) continue;
            const auto& p = patterns_[e.pattern].bytes;
            if (p.size() > left) continue;
            if (p.size() > 8 && std::memcmp(data + 8, p.data() + 8, p.size() - 8) != 0) continue;
            f(e.pattern);
        }
    }

private:
    static std::uint16_t prefix(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
    static std::uint64_t le(std::uint64_t v) {
        if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
        return v;
    }

    const std::vector<Pattern>& patterns_;
    std::array<std::vector<std::uint32_t>, 256> single_;
    std::unique_ptr<std::bitset<65536>> present_ = std::make_unique<std::bitset<65536>>();
    std::vector<std::uint32_t> begin_;  // bucket k is entries_[begin_[k], begin_[k + 1])
    std::vector<Entry> entries_;
};

// Keeps the `limit` smallest hits without holding all of them: when twice the limit has been
// collected, the larger half is dropped and becomes a bound that later hits must stay under.
class HitCollector {
public:
    explicit HitCollector(std::size_t limit) : limit_(limit) {}

    // Offsets above this can no longer enter the result.
    bool past_bound(std::uint64_t offset) const { return bounded_ && offset > bound_.offset; }

    void add(const RawHit& h) {
        if (bounded_ && bound_ < h) return;
        hits_.push_back(h);
        if (hits_.size() >= 2 * limit_) shrink();
    }

    std::vector<RawHit> take() {
        std::sort(hits_.begin(), hits_.end());
        if (hits_.size() > limit_) hits_.resize(limit_);
        return std::move(hits_);
    }

private:
    void shrink() {
        std::nth_element(hits_.begin(), hits_.begin() + static_cast<std::ptrdiff_t>(limit_ - 1), hits_.end());
        bound_ = hits_[limit_ - 1];
        bounded_ = true;
        hits_.resize(limit_);
    }

    std::size_t limit_;
    std::vector<RawHit> hits_;
    RawHit bound_{};
    bool bounded_ = false;
};

}  // namespace

std::vector<MemoryHit> find_value_in_memory(std::span<const MemoryArea> areas, std::string_view query,
                                            std::size_t max_hits) {
    std::string_view q = text::trim_space(query);
    if (q.empty() || max_hits == 0) return {};
    const auto patterns = patterns_for(q);
    if (patterns.empty()) return {};
    const PatternIndex index(patterns);
    HitCollector collector(max_hits);

    for (std::uint32_t a = 0; a < areas.size(); ++a) {
        const auto& blocks = areas[a].blocks;
        for (std::uint32_t b = 0; b < blocks.size(); ++b) {
            const std::uint8_t* data = blocks[b].bytes.data();
            const std::size_t len = blocks[b].bytes.size();
            const std::uint64_t base = blocks[b].offset;
            for (std::size_t pos = 0; pos < len; ++pos) {
                if (collector.past_bound(base + pos)) break;
                for (auto i : index.single(data[pos])) collector.add({base + pos, patterns[i].name_rank, a, b, i});
                if (pos + 1 >= len) continue;
                index.for_matches(data + pos, len - pos, [&](std::uint32_t i) {
                    collector.add({base + pos, patterns[i].name_rank, a, b, i});
                });
            }
        }
    }

    std::vector<MemoryHit> out;
    for (const auto& h : collector.take()) {
        const auto& p = patterns[h.pattern];
        const auto& key = areas[h.area].key;
        if (!out.empty()) {
            const auto& last = out.back();
            if (last.key == key && last.offset == h.offset && last.decoder_id == p.name && last.length == p.bytes.size())
                continue;
        }
        out.push_back(MemoryHit{key, std::string(p.name), h.offset, p.bytes.size()});
    }
    return out;
}

}  // namespace wb
