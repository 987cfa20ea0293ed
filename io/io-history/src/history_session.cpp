/*
 * Loads the chosen log files once into per-variable tracks sorted by time and then answers polls
 * from memory. history_load gathers the samples by name and hands the tracks, with the recorded
 * time range, to the session, whose constructor infers a type for each variable. A poll looks up
 * each track by the cursor and a write to the time variable moves that cursor, so a write shows in
 * the next poll. The tracks keep the texts as recorded apart from trimming, and they become typed
 * values at each poll.
 */
#include "history_session.hpp"

#include "history_text.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/history/system.hpp"
#include "wirebench/log/file_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <set>

namespace wb::io::history {

namespace {

constexpr std::string_view kTime = "__time__";
constexpr std::string_view kTmin = "__tmin__";
constexpr std::string_view kTmax = "__tmax__";

VariableDef pseudo_variable(std::string_view name, bool write, std::string comment) {
    VariableDef v;
    v.name = std::string(name);
    v.type_name = "DEC";
    v.size_in_bits = 64;
    // Matches the std::int64_t of the cursor and of the two bounds that poll answers under these
    // names.
    v.write = write;
    v.comment = std::move(comment);
    return v;
}

ValueUpdate good(std::string name, nlohmann::json value) {
    ValueUpdate u;
    u.name = std::move(name);
    u.value = std::move(value);
    return u;
}

// The "files" setting: its texts, in order; anything else counts as no file.
std::vector<std::string> file_list(const nlohmann::json& settings) {
    std::vector<std::string> files;
    if (!settings.is_object()) return files;
    const auto it = settings.find("files");
    if (it == settings.end() || !it->is_array()) return files;
    for (const auto& f : *it) {
        if (f.is_string()) files.push_back(f.get<std::string>());
    }
    return files;
}

// One recorded value while the files are read.
struct Sample {
    std::int64_t time;
    std::string text;
};

}  // namespace

VariableDef history_infer_variable(const std::string& name, const std::vector<std::string>& texts) {
    VariableDef v;
    v.name = name;
    v.type_name = "UTF-8";
    // Must come before the tests below: std::all_of is true for an empty range, so a variable
    // without texts would become a Bool.
    if (texts.empty()) return v;
    const bool all_bool = std::all_of(texts.begin(), texts.end(),
                                      [](const std::string& t) { return history_bool_word(t).has_value(); });
    if (all_bool) {
        v.type_name = "Bool";
        v.size_in_bits = 1;
        return v;
    }
    const bool all_float = std::all_of(texts.begin(), texts.end(),
                                       [](const std::string& t) { return history_float(t).has_value(); });
    // One text that does not fit decides for the whole variable: "on" and "1" together are neither
    // all words nor all numbers and give UTF-8, although poll still answers true and 1 for them.
    if (all_float) v.type_name = "DEC";
    return v;
}

HistorySession::HistorySession(std::vector<Track> tracks, std::int64_t tmin, std::int64_t tmax)
    : tracks_(std::move(tracks)), tmin_(tmin), tmax_(tmax), cursor_(tmax) {
    std::vector<VariableDef> variables;
    variables.reserve(tracks_.size() + 3);
    // Reads the member, since the parameter has already been moved from. The definitions follow
    // the order in which poll answers.
    for (const Track& t : tracks_) variables.push_back(history_infer_variable(t.name, t.texts));
    variables.push_back(pseudo_variable(kTime, true, "Replay timestamp (ms)"));
    variables.push_back(pseudo_variable(kTmin, false, ""));
    variables.push_back(pseudo_variable(kTmax, false, ""));
    discovered_ = std::move(variables);
}

Task<std::vector<ValueUpdate>> HistorySession::poll() {
    std::vector<ValueUpdate> out;
    out.reserve(tracks_.size() + 3);
    for (const Track& t : tracks_) {
        // The last value recorded at or before the cursor; of equal times the last one read.
        const auto after = std::upper_bound(t.times.begin(), t.times.end(), cursor_);
        if (after == t.times.begin()) {
            out.push_back(good(t.name, nullptr));
        } else {
            // The search gives the first time after the cursor, so the sample before it is the
            // current one. With times 10, 20, 20, 30 and the cursor at 20 it stops at index 3, and
            // index 2, the later of the two equal times, is answered.
            const auto index = static_cast<std::size_t>(after - t.times.begin()) - 1;
            out.push_back(good(t.name, history_value_of(t.texts[index])));
        }
    }
    out.push_back(good(std::string(kTime), cursor_));
    out.push_back(good(std::string(kTmin), tmin_));
    out.push_back(good(std::string(kTmax), tmax_));
    kpi_record_read(stats_, 0.0, true);
    co_return out;
}

Task<SessionResult<void>> HistorySession::write_values(std::vector<WriteRequest> writes) {
    std::vector<WriteFailure> failures;
    // Requests are handled one by one: a refused one is noted and the rest still apply, so the
    // cursor may have moved even when the call returns a failure. Of several valid times in one
    // batch the last wins.
    for (const WriteRequest& w : writes) {
        if (w.name != kTime) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp,
                                  "a recorded history value cannot be written");
            continue;
        }
        auto t = history_time_of(w.value);
        if (!t) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp, std::move(t.error()));
            continue;
        }
        cursor_ = std::clamp(*t, tmin_, tmax_);
    }
    kpi_record_write(stats_, 0.0, failures.empty());
    if (!failures.empty()) co_return fail(SessionError::multiple(std::move(failures)));
    co_return SessionResult<void>{};
}

std::optional<std::vector<VariableDef>> HistorySession::take_discovered_variables() {
    auto out = std::move(discovered_);
    // Moving from an optional leaves it holding a moved-from vector, so without the reset a second
    // call would return a list instead of nullopt.
    discovered_.reset();
    return out;
}

SessionResult<std::unique_ptr<HistorySession>> history_load(const nlohmann::json& settings) {
    const std::vector<std::string> files = file_list(settings);
    if (files.empty()) return fail_message("History: no log files selected (settings.files is empty)");
    if (files.size() > kMaxHistoryFiles) {
        return fail_message(fmt::format("History: too many log files selected ({}, at most {})", files.size(),
                                        kMaxHistoryFiles));
    }

    // The sorted map merges the samples of one variable from several files and gives the tracks
    // their name order.
    std::map<std::string, std::vector<Sample>, std::less<>> samples;
    std::vector<std::string> errors;
    bool any_loaded = false;
    // Starting at the opposite extremes lets the first entry set both bounds, and leaves tmin
    // above tmax when there is none, which is tested after the loop.
    std::int64_t tmin = std::numeric_limits<std::int64_t>::max();
    std::int64_t tmax = std::numeric_limits<std::int64_t>::min();
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto source = log::load_log_file(files[i], static_cast<std::uint32_t>(i + 2));
        if (!source) {
            errors.push_back(std::move(source.error()));
            continue;
        }
        any_loaded = true;
        // Gives a variable that is named but has no usable entry an empty track, which polls as
        // null. Samples already gathered from an earlier file are kept.
        for (const std::string& name : source->variable_names) samples.try_emplace(name);
        for (log::LogEntry& e : source->entries) {
            // Widened before the check below, so an entry without a variable or value still
            // extends the range the cursor can reach.
            tmin = std::min(tmin, e.timestamp_ms);
            tmax = std::max(tmax, e.timestamp_ms);
            if (!e.variable || !e.after_value) continue;
            samples[*e.variable].push_back(Sample{e.timestamp_ms, trim_unicode_space(*e.after_value)});
        }
    }
    if (!any_loaded) {
        return fail_message(fmt::format("History: could not load any log file: {}", fmt::join(errors, "; ")));
    }
    // The bounds must be in order, because std::clamp in write_values is undefined when the lower
    // one exceeds the upper.
    if (tmin > tmax) tmin = tmax = 0;  // no entries at all

    std::vector<HistorySession::Track> tracks;
    tracks.reserve(samples.size());
    for (auto& [name, list] : samples) {
        // Stable: equal times keep the order of files and, within a file, of lines.
        std::stable_sort(list.begin(), list.end(), [](const Sample& a, const Sample& b) { return a.time < b.time; });
        HistorySession::Track track;
        track.name = name;
        track.times.reserve(list.size());
        track.texts.reserve(list.size());
        for (Sample& s : list) {
            // Times and texts grow together: poll finds an index in one and uses it in the other.
            track.times.push_back(s.time);
            track.texts.push_back(std::move(s.text));
        }
        tracks.push_back(std::move(track));
    }
    return std::make_unique<HistorySession>(std::move(tracks), tmin, tmax);
}

}  // namespace wb::io::history
