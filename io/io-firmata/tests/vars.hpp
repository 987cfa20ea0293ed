#pragma once
// The variables the Firmata tests configure: a name and its driver parameters.

#include "wirebench/core/variable.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace wb::io::firmata::test {

inline VariableDef var(std::string name, TextMap params, std::string type = "", std::uint32_t bits = 0) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.parameters = std::move(params);
    return v;
}

// A variable on one pin in one mode.
inline VariableDef pin_var(std::string name, std::string mode, std::string pin) {
    return var(std::move(name), {{"PinMode", std::move(mode)}, {"Pin", std::move(pin)}});
}

}  // namespace wb::io::firmata::test
