#pragma once
// Turns a byte stream into UTF-8 text. Ill-formed sequences become U+FFFD (one per maximal
// invalid subpart), while a sequence cut off at the end of a chunk is held back until the next
// chunk, so a character whose bytes arrive in two reads is decoded whole.

#include <cstdint>
#include <span>
#include <string>

namespace wb::io::capture {

class Utf8Stream {
public:
    // The text of the bytes, after what was held back from the previous chunk.
    std::string decode(std::span<const std::uint8_t> bytes);
    // What is still held back, as replacement characters (the stream ended); empty when nothing.
    std::string flush();
    bool holding() const { return held_ > 0; }

private:
    std::uint8_t pending_[3] = {};
    std::size_t held_ = 0;
};

// The whole of a byte string as text, ill-formed sequences replaced.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace wb::io::capture
