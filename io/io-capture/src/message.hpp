#pragma once
// One captured message parsed by its format into a table of named cells, and the grid of cells
// addressed by row and column that the grabbers read.

#include "regex.hpp"
#include "wirebench/io/capture/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wb::io::capture {

// One parsed message.
struct MessageTable {
    using Row = std::vector<std::pair<std::string, std::string>>;  // (column name, cell text)

    std::vector<std::string> columns;
    std::vector<Row> rows;
    std::string text;               // the message as received
    bool has_column_names = false;  // the grid shows the columns as its row 0
};

// The cells of one message. A cell the table does not give is absent, not empty.
struct CaptureGrid {
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::uint32_t row_count = 0;  // one more than the last row holding a cell
    std::uint32_t col_count = 0;  // one more than the last column holding a cell

    const std::string* cell(std::uint64_t row, std::uint64_t col) const;
};

// CR LF, then lone CR, then the record separator (0x1E) become LF.
std::string normalize_line_breaks(std::string_view text);

// Never fails: a message its format cannot parse (invalid JSON, no split pattern) is parsed as
// RawText. `split` is the compiled splitRegex, needed by RegExSplit only; null falls back.
MessageTable parse_message(std::string_view text, const CaptureSettings& settings, const Regex* split);

CaptureGrid build_grid(const MessageTable& table);

// A flattened JSON document holds at most this many bytes of paths and values; a document
// whose deep paths would repeat beyond it is read as raw text instead.
inline constexpr std::size_t kMaxFlattenedBytes = 4 * 1024 * 1024;

}  // namespace wb::io::capture
