#pragma once
// What a run of raw device bytes means in every data type the system knows.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace wb::host {

// One {"name", "value"} object per decoder of the decoder registry that can read the bytes, in
// registry order: a fixed-width type reads the first ceil(width / 8) bytes and is skipped when
// there are fewer, a variable-width type reads them all, a failed decode is skipped. The value
// as text: "true"/"false"; integers in decimal; floats as the shortest plain decimal that reads
// back the same (1, 0.5, -0, never an exponent), "NaN", "inf", "-inf"; text as it is; bytes as
// upper-case hex pairs separated by one blank. Never fails; touches no session.
nlohmann::json decode_memory_bytes(std::span<const std::uint8_t> bytes);

// A float in the plain shortest form above.
std::string plain_float_text(double value);

}  // namespace wb::host
