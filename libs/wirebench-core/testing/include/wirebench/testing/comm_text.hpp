#pragma once
// A test talking text over a link, as a client of a simulator or a device for a session.

#include "wirebench/core/comm.hpp"

#include <string>
#include <string_view>

namespace wb::testing {

// Writes the text's bytes; whether the link took them.
Task<bool> send_text(Comm& c, std::string_view text);

// Reads until the text read so far ends with `want`; what was read by then (at most 5 s).
Task<std::string> read_until(Comm& c, std::string_view want);

}  // namespace wb::testing
