#pragma once
// Grabbers: extractors that pick values and parameters out of the grid of one message, each
// configured by a GrabberItem and named by its id.

#include "../message.hpp"
#include "../regex.hpp"
#include "wirebench/io/capture/settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::capture {

// One grabbed value: always a JSON string.
struct CapturedValue {
    std::string key;
    std::optional<std::string> mapped_name;  // from keyMapping, when the item asked and a row matched
    nlohmann::json value;
    friend bool operator==(const CapturedValue&, const CapturedValue&) = default;
};

// One grid cell a grabber read; part 0 for a Key selection, 1 for a Value selection and for the
// characters of a regular-expression value.
struct CellMark {
    std::uint32_t row = 0;
    std::uint32_t col = 0;
    std::uint32_t part = 0;
    friend bool operator==(const CellMark&, const CellMark&) = default;
};

// What the grabbers of one message fill in turn.
struct GrabContext {
    GrabContext(const CaptureGrid& grid_, std::span<const KeyStringValue> key_mapping_)
        : grid(grid_), key_mapping(key_mapping_) {}

    std::vector<CapturedValue> values;             // unique by key, in first-insertion order
    std::vector<CellMark> marks;                   // in the order pushed, at most kMaxMarks
    std::map<std::string, std::string> parameters; // later insertions replace earlier ones
    const CaptureGrid& grid;
    std::span<const KeyStringValue> key_mapping;

    // Marks only show what was read; past this many a message's further marks are dropped, so a
    // selection as wide as the column range cannot exhaust memory.
    static constexpr std::size_t kMaxMarks = 65536;
    void push_mark(std::uint64_t row, std::uint64_t col, std::uint32_t part);
};

class Grabber {
public:
    virtual ~Grabber() = default;
    virtual std::string_view id() const = 0;
    virtual std::string_view label() const = 0;
    // Adds what the item's rule finds; finds nothing rather than fail. `pattern` is the item's
    // compiled `value` for the regular-expression grabbers (null: the grabber adds nothing).
    virtual void grab(GrabContext& ctx, const GrabberItem& item, const Regex* pattern) const = 0;
};

// The nine grabbers in their fixed order.
std::span<const Grabber* const> all_grabbers();
// The grabber with this exact id, or null.
const Grabber* find_grabber(std::string_view id);
// Whether the grabber's rule reads the item's `value` as a regular expression.
bool grabber_uses_pattern(std::string_view id);

// Shared helpers of the rules.
const GrabberSelection* find_selection(std::span<const GrabberSelection> selections, SelectionPart part);
std::optional<std::string> selection_text(GrabContext& ctx, std::span<const GrabberSelection> selections,
                                          SelectionPart part, std::uint64_t row);
std::optional<std::string> part_text(GrabContext& ctx, std::span<const GrabberSelection> selections,
                                     SelectionPart part);
std::string grid_row_text(const CaptureGrid& grid, std::uint32_t row);

// A regular-expression value: its text, and its start and length in characters.
struct RegexValue {
    std::string text;
    std::size_t start = 0;
    std::size_t length = 0;
    friend bool operator==(const RegexValue&, const RegexValue&) = default;
};
std::optional<RegexValue> regex_value(const Regex& pattern, std::string_view text);

CapturedValue make_captured_value(std::span<const KeyStringValue> key_mapping, std::string key, std::string value,
                                  bool mapping_wanted);
void upsert_captured_value(GrabContext& ctx, CapturedValue value);

// A calendar date and time of day as the date and time grabbers read and write them.
struct DateTime {
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Parses the whole text with a strftime-style pattern of the conversions %Y %m %d %H %I %M %S
// %p; fields the pattern lacks stay at their defaults. Numbers take one to two digits (one to
// four for %Y), a blank in the pattern takes one or more blanks, other characters match
// themselves, %p is AM or PM in any case. None when the text does not match or names no real
// date or time.
std::optional<DateTime> parse_date_time(std::string_view text, std::string_view pattern);
// "YYYY-MM-DD HH:MM:SS".
std::string format_date_time(const DateTime& dt);

// The three date and time rules, on an already trimmed text.
std::optional<DateTime> read_date_time(std::string_view text);
std::optional<DateTime> read_date(std::string_view text);
std::optional<DateTime> read_time(std::string_view text);  // date fields unset

}  // namespace wb::io::capture
