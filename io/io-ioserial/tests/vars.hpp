#pragma once
// The variables the IoSerial tests configure.

#include "wirebench/core/variable.hpp"

#include <string>
#include <utility>

namespace wb::io::ioserial::test {

inline VariableDef var(std::string name, std::string type, bool write) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.write = write;
    return v;
}

}  // namespace wb::io::ioserial::test
