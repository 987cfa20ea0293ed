#pragma once
// The value log's full Unicode lower-casing, for callers that sort or compare names the way the
// log's text filter does.

#include <string>
#include <string_view>

namespace wb::log {

// The full lower-case form of UTF-8 text (U+0130 to "i" with a combining dot, a word-final
// capital sigma to the final form); bytes that are not valid UTF-8 are copied unchanged.
std::string lower_case(std::string_view text);

}  // namespace wb::log
