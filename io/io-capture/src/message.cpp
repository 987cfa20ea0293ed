/*
 * Turns a message into named cells and then into a grid addressed by row and column. parse_message
 * picks a reader by format: the separator formats share split_table and rows_to_table, JSON goes
 * through Flattener, and raw_text_table takes the rest, including JSON or a split setting that
 * gives no table. The resulting MessageTable keeps the received text unchanged, while lines are
 * split from a normalized copy. build_grid then places the table's cells by column name and
 * measures how far they reach.
 */
#include "message.hpp"

#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/core/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

namespace wb::io::capture {

namespace {

// The views point into `text`, so its buffer must outlive them. There is at least one element:
// empty text gives one empty line, and "a\n" gives "a" and an empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) {
            out.push_back(text.substr(at));
            return out;
        }
        out.push_back(text.substr(at, lf - at));
        at = lf + 1;
    }
}

// Each line becomes a row and each character a cell named by its position. "aé" is three bytes but
// gives two cells, 0 with "a" and 1 with "é". An empty line gives a row without cells, which keeps
// later rows at their line number.
MessageTable raw_text_table(std::string_view text) {
    MessageTable t;
    t.text = std::string(text);
    const std::string normalized = normalize_line_breaks(text);
    for (std::string_view line : split_lines(normalized)) {
        MessageTable::Row row;
        std::size_t i = 0;
        while (i < line.size()) {
            std::size_t end = i + 1;
            while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
            row.emplace_back(std::to_string(row.size()), std::string(line.substr(i, end - i)));
            i = end;
        }
        t.rows.push_back(std::move(row));
    }
    return t;
}

// The first row fixes the columns, either by its texts or, without names, by its cell count as 0,
// 1, 2 and so on. With three columns, a later row of five cells loses its last two, and a row of
// two cells has no third pair.
MessageTable rows_to_table(std::string_view text, std::vector<std::vector<std::string>> rows, bool has_column_names) {
    MessageTable t;
    t.text = std::string(text);
    if (rows.empty()) return t;
    std::size_t first_data = 0;
    if (has_column_names) {
        t.columns = std::move(rows.front());
        t.has_column_names = true;
        first_data = 1;
    } else {
        for (std::size_t j = 0; j < rows.front().size(); ++j) t.columns.push_back(std::to_string(j));
    }
    for (std::size_t r = first_data; r < rows.size(); ++r) {
        auto& cells = rows[r];
        MessageTable::Row row;
        const std::size_t n = std::min(cells.size(), t.columns.size());
        for (std::size_t j = 0; j < n; ++j) row.emplace_back(t.columns[j], std::move(cells[j]));
        t.rows.push_back(std::move(row));
    }
    return t;
}

// Splits every non-empty line into trimmed cells with `split_line`.
template <class Split>
MessageTable split_table(std::string_view text, bool has_column_names, Split split_line) {
    const std::string normalized = normalize_line_breaks(text);
    std::vector<std::vector<std::string>> rows;
    for (std::string_view line : split_lines(normalized)) {
        // Only a line of zero length is skipped; one holding just blanks still makes a row.
        // Leading empty lines therefore never become the header in rows_to_table.
        if (line.empty()) continue;
        std::vector<std::string> cells;
        for (std::string_view piece : split_line(line)) cells.push_back(trim_unicode_space(piece));
        rows.push_back(std::move(cells));
    }
    return rows_to_table(text, std::move(rows), has_column_names);
}

std::vector<std::string_view> split_at_char(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t hit = line.find(sep, at);
        if (hit == std::string_view::npos) {
            out.push_back(line.substr(at));
            return out;
        }
        out.push_back(line.substr(at, hit - at));
        at = hit + 1;
    }
}

// Relies on find_all giving matches in order without overlap, so m.begin is never before `at`. An
// empty match cuts without removing anything: x* on "ab" matches at 0, 1 and 2 and gives "", "a",
// "b" and "".
std::vector<std::string_view> split_at_regex(std::string_view line, const Regex& re) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (const TextSpan& m : re.find_all(line)) {
        out.push_back(line.substr(at, m.begin - at));
        at = m.end;
    }
    out.push_back(line.substr(at));
    return out;
}

// Rows (Path, Type, Value) of a JSON document; false once the rows would pass the byte budget.
class Flattener {
public:
    // Walks depth first and adds a row per scalar, extending the path on the way down:
    // {"a":[1,true]} under "o" gives o.a[0] as Number 1 and o.a[1] as Boolean true. An empty array
    // or object adds no row. A false from row() ends the whole walk.
    bool flatten(const nlohmann::json& v, const std::string& path) {
        switch (v.type()) {
        case nlohmann::json::value_t::null: return row(path, "Null", "");
        case nlohmann::json::value_t::boolean: return row(path, "Boolean", v.get<bool>() ? "true" : "false");
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float: return row(path, "Number", wb::json::dump(v));
        case nlohmann::json::value_t::string: return row(path, "String", v.get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            std::size_t i = 0;
            for (const auto& item : v) {
                if (!flatten(item, path + "[" + std::to_string(i++) + "]")) return false;
            }
            return true;
        }
        case nlohmann::json::value_t::object:
            // nlohmann keeps members ordered by the bytes of their names.
            for (const auto& [name, item] : v.items()) {
                if (!flatten(item, path + "." + name)) return false;
            }
            return true;
        default: return row(path, "Null", "");
        }
    }

    std::vector<MessageTable::Row> rows;

private:
    bool row(const std::string& path, const char* type, std::string value) {
        // The sum runs over the whole document and grows before the check, so the row that passes
        // the limit is not stored.
        used_ += path.size() + value.size();
        if (used_ > kMaxFlattenedBytes) return false;
        MessageTable::Row r;
        r.emplace_back("Path", path);
        r.emplace_back("Type", type);
        r.emplace_back("Value", std::move(value));
        rows.push_back(std::move(r));
        return true;
    }

    std::size_t used_ = 0;
};

std::optional<MessageTable> json_table(std::string_view text) {
    auto doc = wb::json::parse(text);
    if (!doc) return std::nullopt;
    Flattener f;
    if (!f.flatten(*doc, "o")) return std::nullopt;
    MessageTable t;
    t.text = std::string(text);
    t.has_column_names = true;
    // A document such as {} has no rows and so gets no columns, which makes build_grid return an
    // empty grid.
    if (!f.rows.empty()) t.columns = {"Path", "Type", "Value"};
    t.rows = std::move(f.rows);
    return t;
}

}  // namespace

// Null means either a position outside the grid or an absent cell; a cell with empty text still
// gives a pointer. The pointer refers into `rows` and lasts only while they are unchanged.
const std::string* CaptureGrid::cell(std::uint64_t row, std::uint64_t col) const {
    if (row >= rows.size()) return nullptr;
    const auto& cells = rows[row];
    if (col >= cells.size() || !cells[col]) return nullptr;
    return &*cells[col];
}

std::string normalize_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out.push_back('\n');
            // The LF of a CR LF pair is consumed here, otherwise it would count as a second break.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\x1E') {
            out.push_back('\n');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

MessageTable parse_message(std::string_view text, const CaptureSettings& settings, const Regex* split) {
    switch (settings.format) {
    case CaptureFormat::Csv:
        return split_table(text, settings.has_column_names, [](std::string_view l) { return split_at_char(l, ','); });
    case CaptureFormat::Tsv:
        return split_table(text, settings.has_column_names, [](std::string_view l) { return split_at_char(l, '\t'); });
    case CaptureFormat::RegExSplit:
        if (!split) return raw_text_table(text);
        return split_table(text, settings.has_column_names,
                           [split](std::string_view l) { return split_at_regex(l, *split); });
    case CaptureFormat::Json:
        if (auto t = json_table(text)) return std::move(*t);
        return raw_text_table(text);
    case CaptureFormat::RawText:
    case CaptureFormat::Xml:
    case CaptureFormat::Ini:
    case CaptureFormat::Yaml:
        break;
    }
    return raw_text_table(text);
}

CaptureGrid build_grid(const MessageTable& table) {
    CaptureGrid g;
    std::vector<std::string> columns;
    std::size_t first_data_row = 0;
    if (table.has_column_names) {
        columns = table.columns;
        g.rows.emplace_back(columns.begin(), columns.end());
        first_data_row = 1;
    } else {
        std::unordered_map<std::string_view, bool> seen;
        for (const auto& row : table.rows) {
            for (const auto& [name, cell] : row) {
                if (seen.emplace(name, true).second) columns.push_back(name);
            }
        }
    }
    // Each column takes the first pair of the row with its name; repeated names share it.
    std::unordered_map<std::string_view, std::vector<std::size_t>> index_of;
    // The keys are views into `columns`, which must not change from here on.
    for (std::size_t i = 0; i < columns.size(); ++i) index_of[columns[i]].push_back(i);
    g.rows.resize(first_data_row + table.rows.size());
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        auto& cells = g.rows[first_data_row + r];
        for (const auto& [name, text] : table.rows[r]) {
            auto it = index_of.find(name);
            if (it == index_of.end()) continue;
            for (std::size_t col : it->second) {
                if (cells.size() <= col) cells.resize(col + 1);
                // With columns a, a and pairs (a, 1), (a, 2), the first pair fills both columns
                // with 1 and the second changes nothing.
                if (!cells[col]) cells[col] = text;
            }
        }
    }
    // Only trailing rows without cells are cut; one between filled rows stays, so row numbers
    // hold. Raw text "a\n\nb\n" makes four rows, the last of them empty, and row_count becomes 3.
    std::size_t rows = 0;
    std::size_t cols = 0;
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
        auto& cells = g.rows[r];
        while (!cells.empty() && !cells.back()) cells.pop_back();
        if (!cells.empty()) {
            rows = r + 1;
            cols = std::max(cols, cells.size());
        }
    }
    g.rows.resize(rows);
    g.row_count = static_cast<std::uint32_t>(std::min<std::size_t>(rows, UINT32_MAX));
    g.col_count = static_cast<std::uint32_t>(std::min<std::size_t>(cols, UINT32_MAX));
    return g;
}

}  // namespace wb::io::capture
