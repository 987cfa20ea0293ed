/*
 * Turns log files into entries: a file is read whole, checked as UTF-8, and handed to the reader
 * that its name alone selects. The load functions differ from the parse functions only in fetching
 * the content first and recording the real path afterwards; the readable variants also turn an
 * empty result into an explanation from why_nothing_read. The timestamp and digit parsers further
 * down are strict about position and form. State passed between lines lives in a RollOver that the
 * caller owns, so one must be used per file and fed its lines in order.
 */
#include "wirebench/log/file_parser.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "text_util.hpp"
#include "timestamped_lines.hpp"
#include "wirebench/core/ascii.hpp"
#include "wirebench/log/vendor_readers.hpp"

namespace wb::log {

namespace {

constexpr std::int64_t kRollOverThresholdMs = 82'800'000;  // 23 hours

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Removes only the space character; a tab stays.
std::string_view strip_leading_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

// Reads a regular file whole, refusing anything above the size cap.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    // O_NONBLOCK so that a FIFO given as a path cannot hang the open; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Closes the descriptor on every return below. It is made after the check above, so it never
    // holds -1, and it runs after the error text is built, so close cannot disturb errno first.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asking the open descriptor rather than the path makes the checks apply to the very file that
    // is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxLogFileBytes) {
        return std::unexpected(fmt::format("file is larger than {} bytes", kMaxLogFileBytes));
    }
    std::string content;
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (true) {
        // The end of the file is known only from a read that returns 0, so a full buffer must grow
        // first; a request for 0 bytes would look like the end. A 100-byte file fills the buffer,
        // grows it to 65,636, reads 0 and is cut back to 100.
        if (got == content.size()) {
            // The file may have grown since fstat; keep reading within the cap.
            if (content.size() >= kMaxLogFileBytes + 1) break;
            // One byte above the cap is allowed into the buffer, which tells a file that is too
            // large from one of exactly the permitted size.
            content.resize(std::min<std::size_t>(content.size() + 65536, kMaxLogFileBytes + 1));
        }
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0) {
            // A signal interrupted the call before any data arrived; the read is simply repeated.
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxLogFileBytes) {
        return std::unexpected(fmt::format("file is larger than {} bytes", kMaxLogFileBytes));
    }
    content.resize(got);
    return content;
}

// The fallback "unknown" still goes through reader_for and date_from_file_name, where it selects
// the block reader and 1970-01-01.
std::string file_name_of(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "unknown";
    return name;
}

// Hex digits of either case in groups of 8, 4, 4, 4 and 12, with dashes between them.
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex_digit(s[i])) return false;
    }
    return true;
}

// "wirebench-<pid>-<n>": the name the live log's own file gets.
bool is_live_log_stem(std::string_view stem) {
    constexpr std::string_view kPrefix = "wirebench-";
    if (!stem.starts_with(kPrefix)) return false;
    stem.remove_prefix(kPrefix.size());
    const std::size_t dash = stem.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view pid = stem.substr(0, dash);
    const std::string_view seq = stem.substr(dash + 1);
    // The first number must fit 32 bits, the second may have any length: "wirebench-4711-2"
    // passes, "wirebench-4711-" does not.
    return parse_digits_u32(pid).has_value() && !seq.empty() &&
           std::all_of(seq.begin(), seq.end(), is_digit);
}

bool uses_own_line_reader(std::string_view name) {
    // The stem ends at the first dot, so underscores after it do not count: "a_b.c_d.txt" has one,
    // "a_b_c.txt" has two.
    const std::string_view stem = name.substr(0, name.find('.'));
    return std::count(stem.begin(), stem.end(), '_') >= 2 || is_uuid(stem) || stem.starts_with("VekDrv_") ||
           stem.starts_with("K7R_") || is_live_log_stem(stem);
}

bool ends_with_xml_ignoring_ascii_case(std::string_view name) {
    // The length test comes first because substr would throw for a name shorter than four
    // characters.
    return name.size() >= 4 && iequals_ascii(name.substr(name.size() - 4), ".xml");
}

// The whole file as UTF-8 text, or "cannot read {path}: {reason}".
std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
    auto content = read_whole_file(path);
    if (!content) return std::unexpected(fmt::format("cannot read {}: {}", path, content.error()));
    // A single invalid byte anywhere refuses the whole file.
    if (!is_valid_utf8(*content)) {
        return std::unexpected(fmt::format("cannot read {}: stream did not contain valid UTF-8", path));
    }
    return content;
}

// "YYYY-MM-DD" or "YYYY/MM/DD" at the start of a line, as parse_line_timestamp reads a date.
bool has_date_prefix(std::string_view line) {
    // Keep this in step with the date test in parse_line_timestamp: why_nothing_read uses it to
    // tell which of the lines accepted there carried a date.
    if (line.size() <= 9 || (line[4] != '-' && line[4] != '/') || (line[7] != '-' && line[7] != '/')) return false;
    const auto month = parse_digits_u32(line.substr(5, 2));
    const auto day = parse_digits_u32(line.substr(8, 2));
    return parse_digits_u32(line.substr(0, 4)) && month && day && *month >= 1 && *month <= 12 && *day >= 1 &&
           *day <= 31;
}

}  // namespace

std::expected<LogFileSource, std::string> load_log_file(const std::string& path, std::uint32_t source_id) {
    auto content = read_utf8_file(path);
    if (!content) return std::unexpected(std::move(content.error()));
    LogFileSource source = parse_log_source(file_name_of(path), *content, source_id);
    // parse_log_source has put the bare file name here, as it knows nothing of a path.
    source.path = path;
    return source;
}

LogFileSource parse_log_source(std::string_view name, std::string_view content, std::uint32_t source_id) {
    LogFileSource source;
    source.entries = parse_log_entries(name, content, source_id);
    for (const auto& e : source.entries) {
        if (e.variable) source.variable_names.insert(*e.variable);
    }
    source.name = std::string(name);
    source.path = std::string(name);
    source.id = source_id;
    return source;
}

std::vector<LogEntry> parse_log_entries(std::string_view name, std::string_view content, std::uint32_t source_id) {
    // Only the service-host and own-line readers take this date; the others are given none.
    const CivilDate default_date = date_from_file_name(name);
    switch (reader_for(name)) {
    case LogReader::ValueXml: return read_value_xml(content, source_id);
    case LogReader::ServiceHost: return read_service_host_log(content, default_date, source_id);
    case LogReader::Property: return read_property_log(content, source_id);
    case LogReader::OwnLines: return read_own_lines(content, default_date, source_id);
    case LogReader::Block: break;
    }
    return read_block_log(content, source_id);
}

// The order of the tests matters. The two full vendor names contain ".BL.SH" themselves and would
// fall to the block reader if that test came first, and the .xml ending outranks everything. A
// name that nothing recognises is read as a block log.
LogReader reader_for(std::string_view name) {
    if (ends_with_xml_ignoring_ascii_case(name)) return LogReader::ValueXml;
    if (name.find("Tav.Vek.Tirvane.BL.SH") != std::string_view::npos) return LogReader::ServiceHost;
    if (name.find("Tav.Vek.Orsavelquint.BL.SH") != std::string_view::npos) return LogReader::Property;
    if (name.find(".BL.SH") != std::string_view::npos || name.find(".DA.SH") != std::string_view::npos) {
        return LogReader::Block;
    }
    if (uses_own_line_reader(name)) return LogReader::OwnLines;
    return LogReader::Block;
}

std::string why_nothing_read(std::string_view name, std::string_view content) {
    // What the lines look like to the program's own reader: stamped with a date, or with a time of
    // day alone (as an export writes them).
    std::size_t lines = 0;
    std::size_t dated = 0;
    std::size_t timed = 0;
    RollOver state;
    for (const std::string_view raw_line : split_lines(content)) {
        const std::string_view line = trim(raw_line);
        if (line.empty()) continue;
        ++lines;
        // Only success counts here, so the default date and the roll-over state have no influence
        // on the outcome.
        if (!parse_line_timestamp(line, CivilDate{}, state)) continue;
        if (has_date_prefix(line)) ++dated;
        else ++timed;
    }
    if (lines == 0) return fmt::format("nothing read from {}: the file is empty", name);
    // The tests run from the most certain cause to the vaguest. A single dated line among timed
    // ones is enough to skip the export message and blame the name instead.
    const LogReader reader = reader_for(name);
    if (reader == LogReader::OwnLines) {
        return fmt::format("nothing read from {}: no line starts with a time of day (HH:MM:SS.mmm) as the "
                           "program's log lines do",
                           name);
    }
    if (timed > 0 && dated == 0) {
        return fmt::format("nothing read from {}: no line has a date, so an export cannot be loaded back (an "
                           "export leaves the date out); load the live log file instead",
                           name);
    }
    if (dated > 0) {
        return fmt::format("nothing read from {}: its lines look like the program's log lines, but its name "
                           "chose the reader of a {}; name the file like wirebench_20240517_080000.txt to read "
                           "them",
                           name, reader_name(reader));
    }
    return fmt::format("nothing read from {}: nothing in it has the form of a {}, the reader its name chose", name,
                       reader_name(reader));
}

// The views refer to string literals and stay valid for the whole run.
std::string_view reader_name(LogReader reader) {
    switch (reader) {
    case LogReader::ValueXml: return "value file (XML)";
    case LogReader::ServiceHost: return "service-host log";
    case LogReader::Property: return "property log";
    case LogReader::Block: return "block log";
    case LogReader::OwnLines: break;
    }
    return "WireBench log";
}

std::expected<LogFileSource, std::string> parse_readable_log_source(std::string_view name, std::string_view content,
                                                                    std::uint32_t source_id) {
    LogFileSource source = parse_log_source(name, content, source_id);
    // The content is scanned a second time only when no entry was found, so an ordinary load does
    // not pay for the explanation.
    if (source.entries.empty()) return std::unexpected(why_nothing_read(name, content));
    return source;
}

std::expected<LogFileSource, std::string> load_readable_log_file(const std::string& path, std::uint32_t source_id) {
    // Reads the file itself instead of calling load_log_file, because the explanation for an empty
    // result needs the content, which that function does not return.
    auto content = read_utf8_file(path);
    if (!content) return std::unexpected(std::move(content.error()));
    auto source = parse_readable_log_source(file_name_of(path), *content, source_id);
    if (source) source->path = path;
    return source;
}

CivilDate date_from_file_name(std::string_view name) {
    if (name.size() < 13) return CivilDate{};
    // Thirteen is the 11 characters of "_YYYY_MM_DD" plus the two that must follow.
    // "x_2024_05_17_08.log" matches at position 1 and gives 2024-05-17; "x_2024_05_17" is too
    // short. A candidate with a bad number does not end the search.
    for (std::size_t j = 0; j + 13 <= name.size(); ++j) {
        if (name[j] != '_' || name[j + 5] != '_' || name[j + 8] != '_') continue;
        const auto year = parse_digits_u32(name.substr(j + 1, 4));
        const auto month = parse_digits_u32(name.substr(j + 6, 2));
        const auto day = parse_digits_u32(name.substr(j + 9, 2));
        if (!year || !month || !day) continue;
        if (*month < 1 || *month > 12 || *day < 1 || *day > 31) continue;
        return CivilDate{static_cast<std::int32_t>(*year), *month, *day};
    }
    return CivilDate{};
}

std::optional<LineTimestamp> parse_line_timestamp(std::string_view line, const CivilDate& default_date,
                                                  RollOver& state) {
    CivilDate date = default_date;
    bool dated = false;
    std::string_view rest = line;
    // The length test guards the fixed positions read here and below.
    if (line.size() > 9 && (line[4] == '-' || line[4] == '/') && (line[7] == '-' || line[7] == '/')) {
        const auto year = parse_digits_u32(line.substr(0, 4));
        const auto month = parse_digits_u32(line.substr(5, 2));
        const auto day = parse_digits_u32(line.substr(8, 2));
        // If this fails, rest is still the whole line and must start with a time itself;
        // "2024-13-01 08:00:00.000" is then refused for lack of a colon at its third character.
        if (year && month && day && *month >= 1 && *month <= 12 && *day >= 1 && *day <= 31) {
            date = CivilDate{static_cast<std::int32_t>(*year), *month, *day};
            dated = true;
            rest = strip_leading_spaces(line.substr(10));
        }
    }
    // "HH:MM:SS.mmm" takes 12 characters, so shorter text is refused before positions are read.
    if (rest.size() <= 11 || rest[2] != ':' || rest[5] != ':' || (rest[8] != '.' && rest[8] != ',')) {
        return std::nullopt;
    }
    const auto hours = parse_digits_u32(rest.substr(0, 2));
    const auto minutes = parse_digits_u32(rest.substr(3, 2));
    const auto seconds = parse_digits_u32(rest.substr(6, 2));
    const auto millis = parse_digits_u32(rest.substr(9, 3));
    if (!hours || !minutes || !seconds || !millis) return std::nullopt;

    std::int64_t t = to_epoch_ms(date.year, date.month, date.day, *hours, *minutes, *seconds, *millis);
    if (dated) {
        // The line says which day it is; nothing is carried past it.
        state.carry_ms = 0;
    } else {
        // A time of day far behind the previous line's means midnight passed; the day found
        // stays with every later line of the file, not only the first after midnight.
        t += state.carry_ms;
        // After 23:59:59.000 a line at 00:00:01.000 lies 86,398,000 ms back, above the threshold,
        // so a day is added and it lands 2 seconds later. A step back of 23 hours or less adds
        // nothing, so lines slightly out of order keep their day.
        if (t < state.last_ms && state.last_ms - t > kRollOverThresholdMs) {
            state.carry_ms += kMsPerDay;
            t += kMsPerDay;
        }
    }
    // Stored with the carried days included, since the next undated line has them added before it
    // is compared.
    state.last_ms = t;
    // The message is a view into the caller's line and must not outlive it.
    const std::string_view message = rest.size() > 12 ? strip_leading_spaces(rest.substr(12)) : std::string_view{};
    return LineTimestamp{t, message};
}

std::optional<std::int64_t> parse_iso_datetime(std::string_view text) {
    const std::string_view s = trim(text);
    // Nineteen characters reach through the seconds; the length is tested first so that the fixed
    // positions exist.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T' && s[10] != 't') ||
        s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    const auto year = parse_digits_u32(s.substr(0, 4));
    const auto month = parse_digits_u32(s.substr(5, 2));
    const auto day = parse_digits_u32(s.substr(8, 2));
    const auto hour = parse_digits_u32(s.substr(11, 2));
    const auto minute = parse_digits_u32(s.substr(14, 2));
    const auto second = parse_digits_u32(s.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Second 60 is let through for leap seconds; to_epoch_ms turns 23:59:60 into midnight of the
    // next day.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::uint32_t millis = 0;
    if (s.size() > 19 && (s[19] == '.' || s[19] == ',')) {
        std::size_t end = 20;
        while (end < s.size() && is_digit(s[end])) ++end;
        // Digits past the third are cut off, not rounded, and missing ones are filled with zeros
        // on the right: ".5" gives 500 and ".123456" gives 123. A bare separator leaves 0.
        std::string digits(s.substr(20, std::min<std::size_t>(end - 20, 3)));
        if (!digits.empty()) {
            digits.resize(3, '0');
            // Cannot be empty: digits holds exactly three decimal digits here.
            millis = *parse_digits_u32(digits);
        }
    }
    return to_epoch_ms(static_cast<std::int32_t>(*year), *month, *day, *hour, *minute, *second, millis);
}

// Signs and blanks are refused, which the fixed-width date and time fields depend on; leading
// zeros are fine.
std::optional<std::uint32_t> parse_digits_u32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so value stays within 32 bits before the next multiplication
        // and the 64-bit sum cannot wrap. 4294967295 passes, 4294967296 does not.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The first ": " and the first " -> " after it decide: "DB1:X: 0 -> 1 -> 2" gives variable
// "DB1:X", before "0" and after "1 -> 2". An empty before value needs both spaces, as in "x:  ->
// 5"; "x: -> 5" is no change.
std::optional<Change> parse_change(std::string_view text) {
    const std::size_t colon = text.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view variable = trim(text.substr(0, colon));
    const std::string_view remainder = text.substr(colon + 2);
    const std::size_t arrow = remainder.find(" -> ");
    if (arrow == std::string_view::npos) return std::nullopt;
    if (variable.empty()) return std::nullopt;
    return Change{std::string(variable), std::string(trim(remainder.substr(0, arrow))),
                  std::string(trim(remainder.substr(arrow + 4)))};
}

std::vector<LogEntry> read_own_lines(std::string_view content, const CivilDate& default_date,
                                     std::uint32_t source_id) {
    enum class Direction { None, Read, Write };
    // The callback decides only type, variable and values, from the text it is given for each
    // line.
    return read_timestamped_lines(content, default_date, source_id, [](LogEntry& e, std::string_view body) {
        Direction direction = Direction::None;
        if (body.starts_with("IO->")) {
            direction = Direction::Read;
            body = trim_start(body.substr(4));
        } else if (body.starts_with("IO<-")) {
            direction = Direction::Write;
            body = trim_start(body.substr(4));
        }

        // Must come before parse_change: JSON: {"a": "x -> y"} would otherwise be split at the
        // arrow inside the data. The result is an event whatever the direction prefix was.
        if (body.starts_with("JSON:")) {
            e.entry_type = LogEntryType::Event;
            e.variable = "JSON";
            e.after_value = std::string(trim(body.substr(5)));
        } else if (auto change = parse_change(body)) {
            // "IO<- Valve: 0 -> 1" is an ioWrite of Valve; the same text without the prefix is a
            // stateChange.
            e.entry_type = direction == Direction::Read    ? LogEntryType::IoRead
                           : direction == Direction::Write ? LogEntryType::IoWrite
                                                           : LogEntryType::StateChange;
            e.variable = std::move(change->variable);
            e.before_value = std::move(change->before);
            e.after_value = std::move(change->after);
        } else {
            // Text with a direction prefix that holds no change becomes a system entry, keeping
            // its type apart from plain messages.
            e.entry_type = direction == Direction::None ? LogEntryType::Event : LogEntryType::System;
        }
    });
}

}  // namespace wb::log
