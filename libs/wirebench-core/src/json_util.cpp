/*
 * Offers two equality tests for JSON values: a strict one that keeps integers and floats apart at
 * every depth, and a looser one that compares two plain numbers by value.
 */
#include "wirebench/core/json_util.hpp"

namespace wb {

namespace {

bool is_int(const nlohmann::json& j) { return j.is_number_integer(); }  // signed or unsigned

bool ints_equal(const nlohmann::json& a, const nlohmann::json& b) {
    bool ua = a.is_number_unsigned(), ub = b.is_number_unsigned();
    if (ua == ub) return ua ? a.get<std::uint64_t>() == b.get<std::uint64_t>() : a.get<std::int64_t>() == b.get<std::int64_t>();
    // One signed, one unsigned: equal only if the signed one is not negative.
    const auto& s = ua ? b : a;
    // The sign is checked before the cast, since -1 cast to unsigned would equal the largest
    // 64-bit value.
    const auto& u = ua ? a : b;
    auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

bool json_strict_equal(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_number() && b.is_number()) {
        if (is_int(a) && is_int(b)) return ints_equal(a, b);
        if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
        // An integer never equals a float here, so 1 and 1.0 differ.
        return false;
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case nlohmann::json::value_t::array: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_strict_equal(a[i], b[i])) return false;
        return true;
    }
    case nlohmann::json::value_t::object: {
        // With equal sizes, finding each key of a in b proves that b has no extra keys.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto jt = b.find(it.key());
            if (jt == b.end() || !json_strict_equal(*it, *jt)) return false;
        }
        return true;
    }
    default: return a == b;
    }
}

bool values_equal(const nlohmann::json& a, const nlohmann::json& b) {
    // Only the outermost value is compared loosely: 1 equals 1.0, but [1] and [1.0] still differ.
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return json_strict_equal(a, b);
}

}  // namespace wb
