#include "wirebench/log/log_store.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "log_sink.hpp"
#include "text_util.hpp"
#include "wirebench/log/date_util.hpp"
#include "wirebench/log/file_parser.hpp"

namespace wb::log {

namespace {

std::atomic<std::uint32_t> g_next_source_id{2};

using NameSet = std::set<std::string, std::less<>>;

const std::vector<LogEntry> kNoEntries;

// Appends text with its line breaks written as "\n" and "\r", so that a value holding a line
// break can never put a second, forged line into the log file.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') continue;
        out.append(text.substr(start, i - start));
        out.append(c == '\n' ? "\\n" : "\\r");
        start = i + 1;
    }
    out.append(text.substr(start));
}

// The filter of a query with its text already lower-cased once for the whole walk.
class Matcher {
public:
    Matcher(const LogQuery& q, const NameSet* hidden) : q_(q), hidden_(hidden) {
        if (q.text_contains) needle_ = to_lower(*q.text_contains);
    }

    bool operator()(const LogEntry& e) {
        if (q_.from_ms && e.timestamp_ms < *q_.from_ms) return false;
        if (q_.to_ms && e.timestamp_ms > *q_.to_ms) return false;
        if (q_.variable && (!e.variable || *e.variable != *q_.variable)) return false;
        if (q_.types && std::find(q_.types->begin(), q_.types->end(), e.entry_type) == q_.types->end()) return false;
        if (q_.marks_only && !e.mark) return false;
        if (hidden_ != nullptr && e.variable && hidden_->contains(*e.variable)) return false;
        if (q_.text_contains && !contains_text(e)) return false;
        return true;
    }

private:
    bool contains_text(const LogEntry& e) {
        scratch_.clear();
        append_lower(scratch_, e.raw_text);
        if (scratch_.find(needle_) != std::string::npos) return true;
        scratch_.clear();
        if (e.variable) append_lower(scratch_, *e.variable);
        return scratch_.find(needle_) != std::string::npos;
    }

    const LogQuery& q_;
    const NameSet* hidden_;
    std::string needle_;
    std::string scratch_;
};

// Calls fn with every matching entry from the last stored to the first, after the offset,
// until the limit is reached.
template <class Entries, class Fn>
void for_each_match(const Entries& entries, const LogQuery& q, const NameSet* hidden, Fn&& fn) {
    if (q.limit && *q.limit == 0) return;
    Matcher matches(q, hidden);
    std::uint64_t skip = q.offset.value_or(0);
    std::uint64_t taken = 0;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!matches(*it)) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        fn(*it);
        if (q.limit && ++taken >= *q.limit) return;
    }
}

// Number of leading entries stamped at or before t (entries taken to be in time order).
template <class Entries>
std::size_t count_up_to(const Entries& entries, std::int64_t t) {
    std::size_t lo = 0;
    std::size_t hi = entries.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (entries[mid].timestamp_ms <= t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

std::string_view mark_tag(const std::optional<LogMarkLevel>& mark) {
    if (!mark) return {};
    switch (*mark) {
        case LogMarkLevel::Info: return " [INFO]";
        case LogMarkLevel::Warning: return " [WARN]";
        case LogMarkLevel::Error: return " [ERR]";
    }
    return {};
}

template <class T>
nlohmann::json optional_json(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::uint32_t next_source_id() { return g_next_source_id.fetch_add(1, std::memory_order_relaxed); }

struct LogStore::Impl {
    mutable std::mutex mutex;
    std::deque<LogEntry> entries;
    std::vector<LogFileSource> file_sources;
    std::unique_ptr<LogFileSink> file;  // the sink is the file when there is one, else the ring
    MemoryRing ring;
    std::map<std::uint32_t, NameSet> ignored;

    // Reused by push: the line being built and the date text of the last day seen.
    std::string line;
    std::int64_t cached_day = LLONG_MIN;
    std::string cached_date;

    // Calls fn with the entries of a source (an empty list for an unknown id). Lock held.
    template <class Fn>
    decltype(auto) with_entries(std::uint32_t source_id, Fn&& fn) const {
        if (source_id == kAppSourceId) return fn(entries);
        for (const auto& s : file_sources) {
            if (s.id == source_id) return fn(s.entries);
        }
        return fn(kNoEntries);
    }

    const NameSet* hidden(std::uint32_t source_id, const LogQuery& q) const {
        if (q.show_ignored) return nullptr;
        const auto it = ignored.find(source_id);
        return it == ignored.end() || it->second.empty() ? nullptr : &it->second;
    }

    // The matching entries, newest first, as pointers into the store. Lock held.
    std::vector<const LogEntry*> matches(std::uint32_t source_id, const LogQuery& q) const {
        std::vector<const LogEntry*> hits;
        with_entries(source_id, [&](const auto& list) {
            for_each_match(list, q, hidden(source_id, q), [&](const LogEntry& e) { hits.push_back(&e); });
        });
        return hits;
    }

    std::vector<LogEntry> query(std::uint32_t source_id, const LogQuery& q) const {
        // Matches are gathered as pointers first so that the copies go into one allocation of
        // the exact size: growing a vector of whole entries step by step costs more than the walk.
        const std::vector<const LogEntry*> hits = matches(source_id, q);
        std::vector<LogEntry> out;
        out.reserve(hits.size());
        for (const LogEntry* e : hits) out.push_back(*e);
        return out;
    }

    void write_line(const LogEntry& e) {
        const std::int64_t day = e.timestamp_ms / kMsPerDay - (e.timestamp_ms % kMsPerDay < 0 ? 1 : 0);
        if (day != cached_day) {
            cached_day = day;
            cached_date = format_date(epoch_ms_to_date(e.timestamp_ms));
        }
        line.clear();
        line.append(cached_date);
        line.push_back(' ');
        append_escaped(line, e.raw_text);
        if (file) {
            file->write_line(line);
        } else {
            ring.push(line);
        }
    }
};

LogStore::LogStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LogStore::LogStore(LogStore&&) noexcept = default;
LogStore& LogStore::operator=(LogStore&&) noexcept = default;
LogStore::~LogStore() = default;

LogStore LogStore::open_app_log() { return open_in(default_log_dir()); }

LogStore LogStore::open_in(const std::filesystem::path& dir) {
    auto impl = std::make_unique<Impl>();
    impl->file = LogFileSink::create(dir);
    return LogStore(std::move(impl));
}

LogEntry LogStore::push(LogEntry entry) {
    std::lock_guard lock(impl_->mutex);
    impl_->write_line(entry);
    entry.id = next_entry_id();
    entry.source_id = kAppSourceId;
    if (impl_->entries.size() >= kMaxEntries) impl_->entries.pop_front();
    impl_->entries.push_back(std::move(entry));
    return impl_->entries.back();
}

void LogStore::flush_file() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->file) impl_->file->flush();
}

SinkInfo LogStore::sink_info() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->file) return SinkInfo{true, impl_->file->path().string(), impl_->file->bytes_written(), std::nullopt};
    return SinkInfo{false, std::nullopt, impl_->ring.bytes(), kRingCapacityBytes};
}

std::string LogStore::dump() { return dump(std::stop_token{}).value_or(std::string()); }

std::optional<std::string> LogStore::dump(std::stop_token stop) {
    std::optional<LogFileSink::Snapshot> snap;
    {
        // Only the flush and the length are taken under the lock: reading a large file back
        // while holding it would stall every live append for as long as the read takes.
        std::lock_guard lock(impl_->mutex);
        if (!impl_->file) return impl_->ring.dump();
        snap.emplace(impl_->file->snapshot());
    }
    auto text = read_snapshot(*snap, std::move(stop));
    if (!text) return std::nullopt;
    if (!is_valid_utf8(*text)) return std::string();
    return text;
}

std::vector<SourceInfo> LogStore::sources() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<SourceInfo> out;
    out.reserve(impl_->file_sources.size() + 1);
    out.push_back(SourceInfo{kAppSourceId, "App Log", "app", impl_->entries.size()});
    for (const auto& s : impl_->file_sources) out.push_back(SourceInfo{s.id, s.name, "file", s.entries.size()});
    return out;
}

std::expected<std::uint32_t, std::string> LogStore::add_file(const std::string& path) {
    const std::uint32_t id = next_source_id();
    auto source = load_readable_log_file(path, id);  // read and parsed without the lock
    if (!source) return std::unexpected(std::move(source.error()));
    insert_source(std::move(*source));
    return id;
}

std::expected<std::uint32_t, std::string> LogStore::add_file_content(std::string_view name, std::string_view content) {
    const std::uint32_t id = next_source_id();
    auto source = parse_readable_log_source(name, content, id);
    if (!source) return std::unexpected(std::move(source.error()));
    insert_source(std::move(*source));
    return id;
}

void LogStore::insert_source(LogFileSource source) {
    std::lock_guard lock(impl_->mutex);
    impl_->file_sources.push_back(std::move(source));
}

void LogStore::remove_file(std::uint32_t source_id) {
    std::vector<LogFileSource> removed;
    {
        std::lock_guard lock(impl_->mutex);
        auto& list = impl_->file_sources;
        const auto it = std::stable_partition(list.begin(), list.end(),
                                              [&](const LogFileSource& s) { return s.id != source_id; });
        std::move(it, list.end(), std::back_inserter(removed));
        list.erase(it, list.end());
    }
    // A large source is freed here, after the lock: its entries can take a while to release.
}

std::vector<LogEntry> LogStore::query(std::uint32_t source_id, const LogQuery& query) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->query(source_id, query);
}

void LogStore::set_variable_ignored(std::uint32_t source_id, std::string_view variable, bool ignored) {
    std::lock_guard lock(impl_->mutex);
    NameSet& set = impl_->ignored[source_id];
    if (ignored) {
        set.emplace(variable);
    } else if (const auto it = set.find(variable); it != set.end()) {
        set.erase(it);
    }
}

std::vector<std::string> LogStore::ignored_variables(std::uint32_t source_id) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->ignored.find(source_id);
    if (it == impl_->ignored.end()) return {};
    return {it->second.begin(), it->second.end()};
}

void LogStore::set_mark(std::uint32_t source_id, std::uint64_t entry_id, std::optional<LogMarkLevel> mark) {
    std::lock_guard lock(impl_->mutex);
    auto set_in = [&](auto& list) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const LogEntry& e) { return e.id == entry_id; });
        if (it != list.end()) it->mark = mark;
    };
    if (source_id == kAppSourceId) {
        set_in(impl_->entries);
        return;
    }
    for (auto& s : impl_->file_sources) {
        if (s.id == source_id) {
            set_in(s.entries);
            return;
        }
    }
}

std::optional<std::string> LogStore::value_at_time(std::uint32_t source_id, std::string_view variable,
                                                   std::int64_t timestamp_ms) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->with_entries(source_id, [&](const auto& list) -> std::optional<std::string> {
        for (std::size_t i = count_up_to(list, timestamp_ms); i > 0; --i) {
            const LogEntry& e = list[i - 1];
            if (e.variable && *e.variable == variable && e.after_value) return e.after_value;
        }
        return std::nullopt;
    });
}

std::vector<std::string> LogStore::variable_names(std::uint32_t source_id) const {
    std::lock_guard lock(impl_->mutex);
    if (source_id == kAppSourceId) {
        std::set<std::string> names;
        for (const auto& e : impl_->entries) {
            if (e.variable) names.insert(*e.variable);
        }
        return {names.begin(), names.end()};
    }
    for (const auto& s : impl_->file_sources) {
        if (s.id == source_id) return {s.variable_names.begin(), s.variable_names.end()};
    }
    return {};
}

std::string LogStore::export_text(std::uint32_t source_id) const {
    // The text is built from the stored entries in place: appending a line costs less than the
    // copy of the whole entry that it would otherwise be taken from.
    std::lock_guard lock(impl_->mutex);
    const std::vector<const LogEntry*> entries = impl_->matches(source_id, LogQuery{});
    std::string out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it != entries.rbegin()) out.push_back('\n');
        out.append((*it)->raw_text);
        out.append(mark_tag((*it)->mark));
    }
    return out;
}

LogTable LogStore::table(std::span<const TableRequest> requests, std::optional<std::uint64_t> limit) const {
    LogTable table;
    const std::size_t columns = requests.size();
    for (const auto& r : requests) table.headers.push_back(r.header);

    std::map<std::int64_t, std::vector<std::optional<LogTableCell>>> rows;
    {
        // One hold for every column, so all of them see the same state of the log.
        std::lock_guard lock(impl_->mutex);
        for (std::size_t c = 0; c < columns; ++c) {
            LogQuery q;
            q.variable = requests[c].variable;
            q.show_ignored = true;
            impl_->with_entries(requests[c].source_id, [&](const auto& list) {
                for_each_match(list, q, nullptr, [&](const LogEntry& e) {
                    if (!e.before_value && !e.after_value) return;
                    auto& row = rows[e.timestamp_ms];
                    if (row.empty()) row.resize(columns);
                    // Entries come newest first, so the last stored one of an instant wins.
                    if (!row[c]) row[c] = LogTableCell{e.before_value, e.after_value, e.entry_type};
                });
            });
        }
    }

    std::size_t drop = 0;
    if (limit && rows.size() > *limit) drop = rows.size() - static_cast<std::size_t>(*limit);
    table.rows.reserve(rows.size() - drop);
    for (auto& [t, cells] : rows) {
        if (drop > 0) {
            --drop;
            continue;
        }
        table.rows.push_back(LogTableRow{t, std::move(cells)});
    }
    return table;
}

void to_json(nlohmann::json& j, const SinkInfo& info) {
    j = nlohmann::json::object();
    j["persistent"] = info.persistent;
    j["path"] = optional_json(info.path);
    j["bytes"] = info.bytes;
    j["capacityBytes"] = optional_json(info.capacity_bytes);
}

void to_json(nlohmann::json& j, const SourceInfo& info) {
    j = nlohmann::json::object();
    j["id"] = info.id;
    j["label"] = info.label;
    j["kind"] = info.kind;
    j["entryCount"] = info.entry_count;
}

void to_json(nlohmann::json& j, const LogTableCell& cell) {
    j = nlohmann::json::object();
    j["before"] = optional_json(cell.before);
    j["after"] = optional_json(cell.after);
    j["entryType"] = cell.entry_type;
}

void to_json(nlohmann::json& j, const LogTableRow& row) {
    j = nlohmann::json::object();
    j["timestampMs"] = row.timestamp_ms;
    nlohmann::json cells = nlohmann::json::array();
    for (const auto& c : row.cells) cells.push_back(optional_json(c));
    j["cells"] = std::move(cells);
}

void to_json(nlohmann::json& j, const LogTable& table) {
    j = nlohmann::json::object();
    j["headers"] = table.headers;
    j["rows"] = table.rows;
}

}  // namespace wb::log
