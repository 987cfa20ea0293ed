#pragma once
// Pieces the JSON reader's sources share.

#include "wirebench/core/json/read.hpp"

namespace wb::json::detail {

// The ReadError of a failure thrown while reading r's text.
inline ReadError to_read_error(const TextReader& r, const Failure& f) {
    ReadError e{f.message};
    if (f.at != Failure::kNoPosition) {
        auto [line, column] = r.position_of(f.at);
        e.line = line;
        e.column = column;
    }
    return e;
}

}  // namespace wb::json::detail
