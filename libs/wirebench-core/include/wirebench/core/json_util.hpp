#pragma once
// JSON comparisons the system relies on.

#include <nlohmann/json.hpp>

namespace wb {

// Structural equality where numbers are equal only when both are integers of the same value or
// both are reals of the same value (1 and 1.0 differ). Signed and unsigned integers compare by
// value.
bool json_strict_equal(const nlohmann::json& a, const nlohmann::json& b);

// The engine's value comparison: two top-level numbers are equal when equal as 64-bit reals
// (1 and 1.0 are equal); anything else by json_strict_equal.
bool values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace wb
