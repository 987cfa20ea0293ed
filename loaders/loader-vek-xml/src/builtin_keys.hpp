#pragma once
// The built-in block algorithms' parameter keys, one list per algorithm id.

#include <array>
#include <span>
#include <string_view>

namespace wb::loaders::vek::detail {

struct AlgoKeys {
    std::string_view id;
    std::span<const std::string_view> keys;
};

// Sorted by id.
extern const std::array<AlgoKeys, 6> kAlgoKeys;

}  // namespace wb::loaders::vek::detail
