#pragma once
// Finding a typed value in the memory image of a running session: the query text is encoded by
// every data type and each encoding is looked for in every memory block.

#include "wirebench/core/poll_view.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb {

// One place where an encoding of the query occurs.
struct MemoryHit {
    std::string key;         // the memory area's key
    std::string decoder_id;  // JSON "decoderId": the name of the data type that made the pattern
    std::uint64_t offset = 0;  // block offset + position of the match in the block
    std::uint64_t length = 0;  // pattern length in bytes
    friend bool operator==(const MemoryHit&, const MemoryHit&) = default;
};

// A query like "0" over a zeroed image matches almost everywhere; the list stops here.
inline constexpr std::size_t kMemorySearchMaxHits = 10000;

// Every hit of the trimmed query, ordered by offset, then data-type name, then area, block and
// pattern order, with repeated (key, offset, name, length) entries removed; at most `max_hits`
// of them, the lowest offsets first. The query is read as Text, as a decimal integer, as a
// decimal float and as "true"/"false", and every data type encodes each reading. An empty query
// gives no hits. Runs on the caller's thread over the caller's copy of the areas.
std::vector<MemoryHit> find_value_in_memory(std::span<const MemoryArea> areas, std::string_view query,
                                            std::size_t max_hits = kMemorySearchMaxHits);

}  // namespace wb
