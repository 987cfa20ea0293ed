/*
 * Picks values out of a parsed grid by nine rules, each wrapped in a stateless grabber object that
 * is looked up by its id. A rule reads cells through the selections of its item, or matches a
 * regular expression against whole rows, and stores the result in the shared context as a captured
 * value or a parameter. Reading also marks the cells used. Grabbers run one after another on the
 * same context, so a later one replaces what an earlier one stored under the same key. A rule that
 * finds nothing leaves the values and parameters as they were.
 */
#include "grabbers.hpp"

#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace wb::io::capture {

void GrabContext::push_mark(std::uint64_t row, std::uint64_t col, std::uint32_t part) {
    // Marks beyond the limit are dropped without notice; the grabbed text does not depend on them.
    if (marks.size() >= kMaxMarks) return;
    marks.push_back(CellMark{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col), part});
}

// ---------------------------------------------------------------------------------------------
// Shared helpers

const GrabberSelection* find_selection(std::span<const GrabberSelection> selections, SelectionPart part) {
    // The first enabled selection of the wanted part wins; further ones of that part have no
    // effect.
    for (const auto& s : selections) {
        if (s.is_enabled && s.part == part) return &s;
    }
    return nullptr;
}

// Joins the cells of the selected columns in one row and trims the result. No value means that no
// enabled selection exists for the part; an empty text means the selected cells were blank or
// absent. A range whose left lies beyond its right also gives the empty text.
std::optional<std::string> selection_text(GrabContext& ctx, std::span<const GrabberSelection> selections,
                                          SelectionPart part, std::uint64_t row) {
    const GrabberSelection* sel = find_selection(selections, part);
    if (!sel) return std::nullopt;
    const std::uint32_t code = part == SelectionPart::Key ? 0 : 1;
    std::string text;
    // 64-bit so that a range ending at the largest column still ends.
    for (std::uint64_t col = sel->left; col <= sel->right; ++col) {
        const bool in_grid = col < ctx.grid.col_count;
        // Columns past the grid are still marked, so a selection ending at 4294967295 would
        // otherwise loop billions of times. Once the marks are full, such columns can contribute
        // nothing and the loop may stop.
        if (!in_grid && ctx.marks.size() >= GrabContext::kMaxMarks) break;  // nothing more to read or mark
        ctx.push_mark(row, col, code);
        if (!in_grid) continue;
        if (const std::string* cell = ctx.grid.cell(row, col)) text += *cell;
    }
    return trim_unicode_space(text);
}

std::optional<std::string> part_text(GrabContext& ctx, std::span<const GrabberSelection> selections,
                                     SelectionPart part) {
    const GrabberSelection* sel = find_selection(selections, part);
    if (!sel) return std::nullopt;
    // Takes the row from the selection itself, unlike grab_multiple_key_values, which supplies
    // each row and ignores the selection's line.
    return selection_text(ctx, selections, part, sel->line);
}

// Cells are joined without a separator: a row holding "a" and "b" becomes "ab", and that is the
// text a pattern has to match.
std::string grid_row_text(const CaptureGrid& grid, std::uint32_t row) {
    std::string out;
    for (std::uint32_t col = 0; col < grid.col_count; ++col) {
        if (const std::string* cell = grid.cell(row, col)) out += *cell;
    }
    return out;
}

// Prefers the group reported by value_group if it took part in the match, then group 1, then the
// whole match. With T=(\d+) on "T=25" the value is "25", start 2 and length 2.
std::optional<RegexValue> regex_value(const Regex& pattern, std::string_view text) {
    auto groups = pattern.find_first(text);
    if (!groups) return std::nullopt;
    std::optional<TextSpan> chosen;
    const int named = pattern.value_group();
    if (named >= 0 && (*groups)[static_cast<std::size_t>(named)]) {
        chosen = (*groups)[static_cast<std::size_t>(named)];
    } else if (pattern.group_count() >= 1) {
        chosen = (*groups)[1];
    } else {
        chosen = (*groups)[0];
    }
    // Reached when group 1 exists but took no part in the match, as an optional group can; the
    // whole match is not used in its place.
    if (!chosen) return std::nullopt;
    const std::string_view value = text.substr(chosen->begin, chosen->end - chosen->begin);
    RegexValue out;
    out.text = std::string(value);
    // Match positions are byte offsets, whereas marks need character positions. In "é=5" the "5"
    // is at byte 3 but is character 2, as "é" takes two bytes in UTF-8.
    out.start = char_count(text.substr(0, chosen->begin));
    out.length = char_count(value);
    return out;
}

namespace {

const std::string* look_up(std::span<const KeyStringValue> key_mapping, std::string_view key) {
    // With duplicate keys the first row decides.
    for (const auto& row : key_mapping) {
        if (row.key == key) return &row.value;
    }
    return nullptr;
}

}  // namespace

CapturedValue make_captured_value(std::span<const KeyStringValue> key_mapping, std::string key, std::string value,
                                  bool mapping_wanted) {
    CapturedValue out;
    if (mapping_wanted) {
        // Looked up before the key is moved away below. Without a matching row the mapped name
        // stays unset, and the session then uses the key itself.
        if (const std::string* mapped = look_up(key_mapping, key)) out.mapped_name = *mapped;
    }
    out.key = std::move(key);
    out.value = std::move(value);
    return out;
}

void upsert_captured_value(GrabContext& ctx, CapturedValue value) {
    for (auto& v : ctx.values) {
        // Replaced in place, so the value keeps the position of its first capture and each key
        // occurs once.
        if (v.key == value.key) {
            v = std::move(value);
            return;
        }
    }
    ctx.values.push_back(std::move(value));
}

// ---------------------------------------------------------------------------------------------
// Dates and times

namespace {

// A fixed ASCII set, so the outcome does not depend on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// 2000 and 2024 are leap years, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be known to lie in 1 to 12, since it indexes the table.
    return m == 2 && is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// One to `width` decimal digits at `at`.
std::optional<int> take_number(std::string_view text, std::size_t& at, std::size_t width) {
    // Takes as many digits as the width allows and moves the position past them. "7" is accepted
    // for width 2, while "123" yields 12 and leaves "3" for the next pattern character.
    int value = 0;
    std::size_t n = 0;
    while (n < width && at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++n;
    }
    if (n == 0) return std::nullopt;
    return value;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Walks pattern and text side by side and gives up at the first mismatch. Fields the pattern does
// not mention keep the defaults of DateTime. Ranges are checked only at the end, once all fields
// are known.
std::optional<DateTime> parse_date_time(std::string_view text, std::string_view pattern) {
    DateTime dt;
    std::optional<int> hour12;
    std::optional<bool> pm;
    std::size_t at = 0;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        const char c = pattern[p];
        if (c == '%' && p + 1 < pattern.size()) {
            const char conv = pattern[++p];
            std::optional<int> n;
            switch (conv) {
            case 'Y': n = take_number(text, at, 4); if (n) dt.year = *n; break;
            case 'm': n = take_number(text, at, 2); if (n) dt.month = *n; break;
            case 'd': n = take_number(text, at, 2); if (n) dt.day = *n; break;
            case 'H': n = take_number(text, at, 2); if (n) dt.hour = *n; break;
            // Kept apart from the hour because the AM or PM that completes it comes later in the
            // text.
            case 'I': n = take_number(text, at, 2); hour12 = n; break;
            case 'M': n = take_number(text, at, 2); if (n) dt.minute = *n; break;
            case 'S': n = take_number(text, at, 2); if (n) dt.second = *n; break;
            case 'p':
                if (at + 2 > text.size() || upper(text[at + 1]) != 'M') return std::nullopt;
                if (upper(text[at]) == 'A') pm = false;
                else if (upper(text[at]) == 'P') pm = true;
                else return std::nullopt;
                at += 2;
                // These conversions read no number; any value here gets them past the shared test
                // below, which treats an empty n as failure.
                n = 0;
                break;
            case '%':
                if (at >= text.size() || text[at] != '%') return std::nullopt;
                ++at;
                n = 0;
                break;
            default: return std::nullopt;  // a conversion these rules do not use
            }
            if (!n) return std::nullopt;
            continue;
        }
        if (is_blank(c)) {
            // One blank in the pattern matches one or more in the text, of any of the blank kinds.
            if (at >= text.size() || !is_blank(text[at])) return std::nullopt;
            while (at < text.size() && is_blank(text[at])) ++at;
            continue;
        }
        if (at >= text.size() || text[at] != c) return std::nullopt;
        ++at;
    }
    // The text must be used up entirely. This keeps a short pattern from accepting a longer text:
    // "%H:%M" refuses "3:15 PM" and leaves it to the 12-hour patterns.
    if (at != text.size()) return std::nullopt;
    if (hour12) {
        if (*hour12 < 1 || *hour12 > 12) return std::nullopt;
        // The remainder turns 12 into 0 before the afternoon is added: 12 AM gives 0, 12 PM gives
        // 12 and 3 PM gives 15. Without an AM or PM the hour counts as morning.
        dt.hour = *hour12 % 12 + (pm.value_or(false) ? 12 : 0);
    }
    // Must precede the day check, which uses the month as a table index.
    if (dt.month < 1 || dt.month > 12) return std::nullopt;
    if (dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) return std::nullopt;
    // Lower bounds need no test, as the digits read carry no sign.
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return std::nullopt;
    return dt;
}

std::string format_date_time(const DateTime& dt) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                       dt.second);
}

namespace {

std::optional<DateTime> first_match(std::string_view text, std::span<const std::string_view> patterns) {
    // The order of the patterns settles ambiguous texts, since the first one that fits is taken.
    for (std::string_view p : patterns) {
        if (auto dt = parse_date_time(text, p)) return dt;
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 6> kDateTimePatterns{
    "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M",
    "%m/%d/%Y %H:%M:%S", "%d.%m.%Y %H:%M:%S", "%d.%m.%Y %H:%M",
};
// Month first is tried before day first: "03/04/2024" reads as March 4, while "25/12/2024" fails
// as month 25 and is then read as 25 December.
constexpr std::array<std::string_view, 4> kDatePatterns{"%Y-%m-%d", "%m/%d/%Y", "%d.%m.%Y", "%d/%m/%Y"};
constexpr std::array<std::string_view, 4> kTimePatterns{"%H:%M:%S", "%H:%M", "%I:%M:%S %p", "%I:%M %p"};

}  // namespace

std::optional<DateTime> read_date_time(std::string_view text) {
    if (auto dt = first_match(text, kDateTimePatterns)) return dt;
    // A date alone is accepted too; its time fields keep their defaults.
    return first_match(text, kDatePatterns);
}

std::optional<DateTime> read_date(std::string_view text) { return first_match(text, kDatePatterns); }

std::optional<DateTime> read_time(std::string_view text) { return first_match(text, kTimePatterns); }

// ---------------------------------------------------------------------------------------------
// The nine rules

namespace {

using Rule = void (*)(GrabContext&, const GrabberItem&, const Regex*);

// Adapts a plain function to the Grabber interface. It holds only views and a function pointer, so
// the id and label passed in must outlive it; the constants below use string literals.
class RuleGrabber final : public Grabber {
public:
    constexpr RuleGrabber(std::string_view id, std::string_view label, Rule rule)
        : id_(id), label_(label), rule_(rule) {}
    std::string_view id() const override { return id_; }
    std::string_view label() const override { return label_; }
    void grab(GrabContext& ctx, const GrabberItem& item, const Regex* pattern) const override {
        rule_(ctx, item, pattern);
    }

private:
    std::string_view id_;
    std::string_view label_;
    Rule rule_;
};

std::optional<std::string> nonempty(std::optional<std::string> text) {
    // Treats a blank selection like a missing one, so the callers have a single case to test.
    if (!text || text->empty()) return std::nullopt;
    return text;
}

std::optional<std::string> value_text(GrabContext& ctx, const GrabberItem& item) {
    return nonempty(part_text(ctx, item.selections, SelectionPart::Value));
}

void grab_single_value(GrabContext& ctx, const GrabberItem& item, const Regex*) {
    auto value = value_text(ctx, item);
    if (!value) return;
    // The key comes from the item, not from the grid, and is not translated even if the item asks
    // for mapping.
    upsert_captured_value(ctx, make_captured_value(ctx.key_mapping, item.key, std::move(*value), false));
}

void grab_single_key_value(GrabContext& ctx, const GrabberItem& item, const Regex*) {
    // Both parts are read before either is tested, so the cells of both are marked even when one
    // is blank and nothing is stored.
    auto key = nonempty(part_text(ctx, item.selections, SelectionPart::Key));
    auto value = value_text(ctx, item);
    if (!key || !value) return;
    upsert_captured_value(ctx, make_captured_value(ctx.key_mapping, std::move(*key), std::move(*value),
                                                   item.use_mapping));
}

void grab_single_parameter(GrabContext& ctx, const GrabberItem& item, const Regex*) {
    auto value = value_text(ctx, item);
    if (!value) return;
    std::string result = std::move(*value);
    if (item.use_mapping) {
        // Here the mapping translates the value, not the key. With prefix "st." and value "1" the
        // table is searched for "st.1"; without such a row the value stays "1", with no prefix.
        if (const std::string* mapped = look_up(ctx.key_mapping, item.map_prefix + result)) result = *mapped;
    }
    ctx.parameters[item.key] = std::move(result);
}

void grab_multiple_key_values(GrabContext& ctx, const GrabberItem& item, const Regex*) {
    // Capping the skip at the row count keeps the unsigned subtraction below from wrapping;
    // skipping more rows than exist leaves none.
    std::uint64_t first = std::min<std::uint64_t>(item.lines_skip, ctx.grid.row_count);
    std::uint64_t count = ctx.grid.row_count - first;
    // The take limit counts rows before the step thins them out, and 0 means no limit. In 10 rows,
    // skip 1, take 4 and nth 2 give first 1 and count 4, so rows 1 and 3 are read.
    if (item.lines_take != 0) count = std::min<std::uint64_t>(count, item.lines_take);
    const std::uint64_t step = item.lines_nth >= 2 ? item.lines_nth : 1;
    for (std::uint64_t pos = 0; pos < count; pos += step) {
        const std::uint64_t row = first + pos;
        auto key = selection_text(ctx, item.selections, SelectionPart::Key, row);
        auto value = selection_text(ctx, item.selections, SelectionPart::Value, row);
        // An incomplete row is passed over without ending the run, so blank lines between pairs do
        // no harm.
        if (!key || key->empty() || !value || value->empty()) continue;
        upsert_captured_value(ctx, make_captured_value(ctx.key_mapping, std::move(*key), std::move(*value),
                                                       item.use_mapping));
    }
}

void grab_date_time(GrabContext& ctx, const GrabberItem& item, const Regex*) {
    auto value = value_text(ctx, item);
    if (!value) return;
    auto dt = read_date_time(trim_unicode_space(*value));
    if (!dt) return;
    // Stored in one fixed form whatever pattern matched: "4.3.2024 9:05" becomes "2024-03-04
    // 09:05:00".
    ctx.parameters[item.key] = format_date_time(*dt);
}

void grab_time(GrabContext& ctx, const GrabberItem& item, const Regex*) {
    auto value = value_text(ctx, item);
    if (!value) return;
    auto dt = read_time(trim_unicode_space(*value));
    if (!dt) return;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!::localtime_r(&now, &local)) return;
    // The text holds a time only, so the current local date completes it. The C library counts
    // years from 1900 and months from 0.
    dt->year = local.tm_year + 1900;
    dt->month = local.tm_mon + 1;
    dt->day = local.tm_mday;
    ctx.parameters[item.key] = format_date_time(*dt);
}

void grab_date(GrabContext& ctx, const GrabberItem& item, const Regex*) {
    auto value = value_text(ctx, item);
    if (!value) return;
    // Only pure dates fit; a text that also holds a time of day is refused, unlike in
    // grab_date_time.
    auto dt = read_date(trim_unicode_space(*value));
    if (!dt) return;
    ctx.parameters[item.key] = format_date_time(*dt);
}

// The first row of the grid whose text yields a value, with its characters marked.
std::optional<std::string> first_regex_value(GrabContext& ctx, const Regex* pattern) {
    if (!pattern) return std::nullopt;
    for (std::uint32_t row = 0; row < ctx.grid.row_count; ++row) {
        auto found = regex_value(*pattern, grid_row_text(ctx.grid, row));
        // The search stops at the first row that yields a value. That value may be empty, as with
        // (\d*), and is then returned without marks instead of being filtered out as in the
        // selection rules.
        if (!found) continue;
        for (std::size_t i = 0; i < found->length; ++i) ctx.push_mark(row, found->start + i, 1);
        return std::move(found->text);
    }
    return std::nullopt;
}

void grab_single_regex(GrabContext& ctx, const GrabberItem& item, const Regex* pattern) {
    auto value = first_regex_value(ctx, pattern);
    if (!value) return;
    CapturedValue v;
    // Built directly, without a table lookup: the item's mapping options have no effect on this
    // rule.
    v.key = item.key;
    v.value = std::move(*value);
    upsert_captured_value(ctx, std::move(v));
}

void grab_param_regex(GrabContext& ctx, const GrabberItem& item, const Regex* pattern) {
    auto value = first_regex_value(ctx, pattern);
    if (!value) return;
    ctx.parameters[item.key] = std::move(*value);
}

// The ids are the texts that an item's "grabber" setting must match exactly, so changing one cuts
// off saved settings that use it.
const RuleGrabber kSingleValue("GrabSingleValue", "Single value", &grab_single_value);
const RuleGrabber kSingleKeyValue("GrabSingleKeyValue", "Single key and value", &grab_single_key_value);
const RuleGrabber kSingleParameter("GrabSingleParameter", "Single parameter", &grab_single_parameter);
const RuleGrabber kMultipleKeyValues("GrabMultipleKeyValues", "Multiple keys and values", &grab_multiple_key_values);
const RuleGrabber kDateTime("GrabDateTime", "Date & time", &grab_date_time);
const RuleGrabber kTime("GrabTime", "Time", &grab_time);
const RuleGrabber kDate("GrabDate", "Date", &grab_date);
const RuleGrabber kSingleRegex("GrabSingleRegEx", "Value RegEx", &grab_single_regex);
const RuleGrabber kParamRegex("GrabParamRegEx", "Parameter RegEx", &grab_param_regex);

const std::array<const Grabber*, 9> kGrabbers{
    &kSingleValue, &kSingleKeyValue, &kSingleParameter, &kMultipleKeyValues, &kDateTime,
    &kTime,        &kDate,           &kSingleRegex,     &kParamRegex,
};

}  // namespace

std::span<const Grabber* const> all_grabbers() { return kGrabbers; }

const Grabber* find_grabber(std::string_view id) {
    for (const Grabber* g : kGrabbers) {
        if (g->id() == id) return g;
    }
    // An unknown id is not an error: process_message skips that item and runs the rest.
    return nullptr;
}

// Decides which items compile_patterns compiles a pattern for. A new rule that needs one must be
// added here, or its function is called with a null pattern.
bool grabber_uses_pattern(std::string_view id) { return id == kSingleRegex.id() || id == kParamRegex.id(); }

}  // namespace wb::io::capture
