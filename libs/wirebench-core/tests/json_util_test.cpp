/*
 * Runs one table of JSON value pairs through json_strict_equal and values_equal and checks each
 * function against its own expected flag, with both values dumped on a mismatch.
 */
#include "wirebench/core/json_util.hpp"

#include <gtest/gtest.h>

namespace wb {
namespace {

using nlohmann::json;

TEST(JsonEqualityTest, StrictAndEngineComparisons) {
    struct Case {
        json a, b;
        bool strict, engine;
    };
    // The first row alone separates the two functions: 1 equals 1.0 for values_equal at top level,
    // yet the same pair inside an array or object is unequal for both.
    const Case cases[] = {
        {1, 1.0, false, true},
        {1, 1, true, true},
        {json(std::uint64_t{5}), json(std::int64_t{5}), true, true},
        {json(std::int64_t{-1}), json(std::uint64_t{18446744073709551615ULL}), false, false},
        {2.5, 2.5, true, true},
        {json::array({1}), json::array({1.0}), false, false},
        {json{{"x", 1}}, json{{"x", 1}}, true, true},
        {json{{"x", 1}}, json{{"x", 1.0}}, false, false},
        {json{{"x", 1}}, json{{"y", 1}}, false, false},
        {"a", "a", true, true},
        {"1", 1, false, false},
        {nullptr, nullptr, true, true},
        {true, 1, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_strict_equal(c.a, c.b), c.strict) << c.a.dump() << " vs " << c.b.dump();
        EXPECT_EQ(values_equal(c.a, c.b), c.engine) << c.a.dump() << " vs " << c.b.dump();
    }
}

}  // namespace
}  // namespace wb
