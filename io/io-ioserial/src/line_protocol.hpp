#pragma once
// The IoSerial line protocol: CR LF terminated text lines in both directions. The client asks
// with "LIST", the device answers one "IO::<dir>:<type>:<name>=<value>" line per variable and
// "IO::END", and afterwards either side sends "<name>=<value>" (the device also
// "IO::<dir>::<name>=<value>") whenever a value changes or is to be written.
// Shared by the session and the simulator.

#include "wirebench/core/error.hpp"
#include "wirebench/core/variable.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wb::io::ioserial {

// Wire names "BOOL", "INT", "FLOAT", "STRING".
enum class IoSerialType : std::uint8_t { Bool = 0, Int = 1, Float = 2, String = 3 };

std::string_view wire_name(IoSerialType t);

// OUT: a client may write the variable; IN: the device only reports it.
enum class IoSerialDirection : std::uint8_t { Out, In, Unknown };

enum class IoSerialLineKind : std::uint8_t { List, End, Declare, Set, Unknown };

// One parsed line. Declare carries type, direction (Out or In), name and value; Set carries
// direction (Out, In, or Unknown for a bare "name=value"), name and value.
struct IoSerialLine {
    IoSerialLineKind kind = IoSerialLineKind::Unknown;
    IoSerialType type = IoSerialType::String;
    IoSerialDirection direction = IoSerialDirection::Unknown;
    std::string name;
    std::string value;
    friend bool operator==(const IoSerialLine&, const IoSerialLine&) = default;
};

// A line that never ends is not kept without bound: beyond this many bytes without CR or LF its
// text is dropped up to its terminator.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The bytes of one link that are not yet taken as lines.
class LineBuffer {
public:
    explicit LineBuffer(std::size_t max_line_bytes = kMaxLineBytes) : max_line_(max_line_bytes) {}

    void append(std::span<const std::uint8_t> bytes);
    // Bytes waiting (a partial line, or lines not yet taken).
    std::size_t size() const { return bytes_.size() - head_; }
    bool dropping() const { return dropping_; }

private:
    friend std::optional<std::string> ioserial_take_line(LineBuffer& buffer);
    std::string bytes_;
    std::size_t head_ = 0;     // bytes before it are taken
    bool dropping_ = false;    // an over-long line is being dropped up to its terminator
    std::size_t max_line_;
};

// Removes the first complete line (without its terminator) from the buffer. CR, LF and CR LF end
// a line; a CR that is the last buffered byte ends its line alone. Bytes that are no UTF-8 become
// U+FFFD. Empty lines are returned too.
std::optional<std::string> ioserial_take_line(LineBuffer& buffer);

// Never fails: what matches no rule is Unknown.
IoSerialLine ioserial_parse_line(std::string_view text);

// The JSON value a line's text carries for a type; null when a number cannot be read.
nlohmann::json ioserial_text_to_value(IoSerialType type, std::string_view text);

// The line text of a value for a type; "cannot write {} as {}" when it has no such reading.
SessionResult<std::string> ioserial_value_to_text(IoSerialType type, const nlohmann::json& value);

// The data type of a discovered variable.
struct DiscoveredType {
    std::string_view type_name;
    std::uint32_t size_in_bits;
};
DiscoveredType type_name_for(IoSerialType type);

// A line a peer would cut in two (or read as another variable's, or as a device line) is never
// sent: a name must not contain CR, LF or '=' nor begin with "IO::", a value text not CR or LF.
// The error text, or none when it may be sent.
std::optional<std::string> ioserial_unsendable(std::string_view name, std::string_view text);

// "<name>=<text>" CR LF.
std::string ioserial_write_line(std::string_view name, std::string_view text);

}  // namespace wb::io::ioserial
