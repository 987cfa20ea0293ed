/*
 * Recognises service-host messages that announce a state change by running a fixed table of RE2
 * expressions over a text and returning the trimmed captures. Both match functions get the table
 * from compiled_patterns, which rewrites and compiles it on the first call, and hand single slots
 * to run, which does one unanchored match. A pattern's position is its index in every function
 * here and also its rank: when several match, the later one wins, so reordering the table changes
 * results.
 */
#include "change_patterns.hpp"

#include <array>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "text_util.hpp"

namespace wb::log {

namespace {

// The messages of the vendor's service host that announce a change of an item's state.
constexpr std::array<std::string_view, kChangePatternCount> kPatterns = {
    R"((?P<after>Allocate):\s*:?(?P<item>.*?::.*?):Ok)",
    R"((?P<after>Allocated):\s*:?(?P<item>.*))",
    R"((?P<after>Allocating):\s*:?(?P<item>.*))",
    R"(Allocation:(?P<after>Error)::\s*:?(?P<item>.*?)::)",
    R"((?P<after>Already moving):\s*:?(?P<item>.*))",
    R"((?P<after>Bypassing Results event):\s*:?(?P<item>.*))",
    R"((?P<after>Bypassing Validated event):\s*:?(?P<item>.*))",
    R"(Cell Mode:\s*(?P<item>.*?):(?P<after>.*?):)",
    R"((?P<after>Creating Dispose):\s*:?(?P<item>.*))",
    R"((?P<after>Creating Supply):\s*:?(?P<item>.*))",
    R"((?P<after>Deallocate):\s*:?(?P<item>.*:.*?):)",
    R"((?P<after>Execute):\s*:?(?P<item>.*):)",
    R"((?P<after>Executed):\s*:?(?P<item>.*))",
    R"((?P<after>Executing):\s*:?(?P<item>.*))",
    R"((?P<after>Function(Not)?Ready):\s*:?(?P<item>.*))",
    R"((?P<after>Load):\s*:?(?P<item>.*?:.*):)",
    R"((?P<after>LoadStarted):\s*:?(?P<item>.*?:.*):)",
    R"((?P<after>LoadStartedBusy):\s*:?(?P<item>.*?):Sequence)",
    R"((?P<after>Lock):\s*:?(?P<item>.*))",
    R"((?P<after>LockLoad):\s*:?(?P<item>.*):)",
    R"((?P<after>LockLoadBusy):\s*:?(?P<item>.*?):Sequence)",
    R"((?P<after>LockPos):\s*:?(?P<item>.*))",
    R"((?P<after>LockUnload):\s*:?(?P<item>.*):)",
    R"((?P<after>LockUnloadBusy):\s*:?(?P<item>.*?):Sequence)",
    R"(NewContainerType:\s*(?P<item>.*?):(?P<before>.*)->(?P<after>.*))",
    R"((?P<after>PositionCommand):\s*:?(?P<item>.*?)::)",
    R"((?P<after>PositionReady):\s*:?(?P<item>.*))",
    R"((?P<after>Remove):\s*:?(?P<item>.*))",
    R"((?P<after>Removing Recipe)\s*\(\d+\):?\s*(?P<item>.*))",
    R"(RequestReady:\s*(?P<item>.*):(?P<after>.*))",
    R"((?P<after>Restart):\s*(?P<item>.*))",
    R"((?P<after>ResumePrep):\s*(?P<item>.*)\s+:)",
    R"((?P<after>Unlock):\s*\(\d+\)\s*(?P<item>.*))",
    R"((?P<after>Unload):\s*:?(?P<item>.*):)",
    R"((?P<after>UnLoadStarted):\s*:?(?P<item>.*?:.*?):)",
    R"((?P<after>UnLoadStartedBusy):\s*:?(?P<item>.*?):Sequence)",
};

// One slot of the compiled table. The group numbers are looked up once at compile time because run
// picks its captures by number; a null re marks a pattern that did not compile.
struct Compiled {
    std::unique_ptr<RE2> re;
    int groups = 0;  // capturing groups
    int item = -1;   // group index of each name, -1 when absent
    int before = -1;
    int after = -1;
};

// RE2 numbers groups from 1 and keeps 0 for the whole match, so -1 cannot collide with a real
// group; capture turns it into none.
int group_index(const RE2& re, const char* name) {
    const auto& names = re.NamedCapturingGroups();
    const auto it = names.find(name);
    return it == names.end() ? -1 : it->second;
}

// Built once, on first use; a function-local static is initialised safely when several threads
// arrive together. Afterwards only read: RE2 objects are safe to share between threads.
const std::vector<Compiled>& compiled_patterns() {
    static const std::vector<Compiled> list = [] {
        // Sized up front so that slot i stays pattern i even when one fails to compile;
        // match_change_pattern relies on this when it indexes the list.
        std::vector<Compiled> out(kPatterns.size());
        RE2::Options options;
        options.set_log_errors(false);
        for (std::size_t i = 0; i < kPatterns.size(); ++i) {
            auto re = std::make_unique<RE2>(rewrite_named_groups(kPatterns[i]), options);
            if (!re->ok()) continue;  // left out of the list
            Compiled& c = out[i];
            c.groups = re->NumberOfCapturingGroups();
            c.item = group_index(*re, "item");
            c.before = group_index(*re, "before");
            c.after = group_index(*re, "after");
            c.re = std::move(re);
        }
        return out;
    }();
    return list;
}

// A group that took part but matched no characters gives an empty string, which callers can tell
// from none.
std::optional<std::string> capture(const std::vector<re2::StringPiece>& groups, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= groups.size()) return std::nullopt;
    const re2::StringPiece& g = groups[static_cast<std::size_t>(index)];
    if (g.data() == nullptr) return std::nullopt;  // the group took no part in the match
    return std::string(trim(std::string_view(g.data(), g.size())));
}

std::optional<PatternMatch> run(const Compiled& c, std::string_view text) {
    if (!c.re) return std::nullopt;
    // One slot more than the capturing groups, because RE2 stores the whole match in groups[0].
    // The FunctionReady pattern has three groups, since the unnamed "(Not)" counts too, so it
    // needs four slots and its item is group 3.
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(c.groups) + 1);
    const re2::StringPiece input(text.data(), text.size());
    if (!c.re->Match(input, 0, input.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
        return std::nullopt;
    }
    // The pieces point into text; capture copies them, so the result outlives the caller's buffer.
    return PatternMatch{capture(groups, c.item), capture(groups, c.before), capture(groups, c.after)};
}

}  // namespace

// Throws std::out_of_range for an index past the table, where match_change_pattern answers none.
std::string_view change_pattern_source(std::size_t index) { return kPatterns.at(index); }

// "(?<item>.*)" becomes "(?P<item>.*)", while "(?<=x)" and "(?<!x)" stay as they are because no
// letter or underscore follows the "<".
std::string rewrite_named_groups(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 8);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {  // an escaped character is copied as it is
            out.push_back(c);
            // Both characters are consumed together, so after an escaped backslash a following
            // parenthesis is still seen as opening a group.
            out.push_back(pattern[++i]);
            continue;
        }
        if (c == '(' && pattern.substr(i).starts_with("(?<") && i + 3 < pattern.size()) {
            const char n = pattern[i + 3];
            if ((n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') || n == '_') {
                out.append("(?P<");
                // Two here and one from the loop skip the three characters "(?<", so copying
                // resumes at the first letter of the name.
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

std::optional<PatternMatch> match_change_pattern(std::size_t index, std::string_view text) {
    const auto& list = compiled_patterns();
    if (index >= list.size()) return std::nullopt;
    return run(list[index], text);
}

// Stopping at the first match would change results. "LockLoad: A:B:" matches the Load pattern
// first, because the search is unanchored, and then the LockLoad pattern; the later one gives
// after "LockLoad" and item "A:B".
std::optional<PatternMatch> match_change_patterns(std::string_view text) {
    std::optional<PatternMatch> last;
    for (const Compiled& c : compiled_patterns()) {
        if (auto m = run(c, text)) last = std::move(m);
    }
    return last;
}

}  // namespace wb::log
