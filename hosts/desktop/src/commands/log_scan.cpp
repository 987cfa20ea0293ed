// log_scan_paths: the log files below a list of files and folders, as a tree.

#include "groups.hpp"
#include "log_support.hpp"
#include "wirebench/core/ascii.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/desktop/file_dialog.hpp"
#include "wirebench/log/lower_case.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

namespace wb::desktop::commands {

namespace {

// Kept without the dot, because has_log_extension compares only what follows the last dot.
constexpr std::array<std::string_view, 3> kLogFileExtensions{"txt", "log", "xml"};

// The last component of a path as a file name: trailing separators and "." steps do not count,
// and a root or a final ".." has none.
std::optional<std::string> final_component(const std::filesystem::path& path) {
    // Iterating "/logs/a/" yields "/", "logs", "a" and an empty part for the trailing separator;
    // skipping the empty part leaves "a" as the last one.
    std::optional<std::string> last;
    for (const auto& part : path) {
        const std::string& s = part.native();
        if (s.empty() || s == ".") continue;
        last = s;
    }
    if (!last || *last == ".." || (path.has_root_directory() && *last == path.root_directory().native())) {
        return std::nullopt;
    }
    return last;
}

// Only the text after the last dot counts: "trace.old.LOG" matches, "notes." has an empty
// extension and doesn't, and ".log" is a hidden file without an extension because its only dot
// comes first.
bool has_log_extension(const std::optional<std::string>& name) {
    if (!name) return false;
    const std::size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(*name).substr(dot + 1);
    if (!is_valid_utf8(ext)) return false;
    return std::any_of(kLogFileExtensions.begin(), kLogFileExtensions.end(),
                       [&](std::string_view known) { return iequals_ascii(ext, known); });
}

// Reads all names and closes the folder before returning, so the recursion in scan holds no folder
// handle open, however deep it goes. The opened flag tells a folder that could not be opened from
// an empty one.
std::vector<std::string> list_names(const std::filesystem::path& dir, bool& opened) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    opened = d != nullptr;
    if (!d) return names;
    while (const dirent* entry = ::readdir(d)) {
        const std::string_view name = entry->d_name;
        // These two entries lead back to the folder itself and to its parent.
        if (name == "." || name == "..") continue;
        // Copied at once, since the next readdir may overwrite the entry this view points into.
        names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

// One walk of one given path. Folders are entered once each (by device and inode), so a link
// back into the tree ends instead of looping, and never deeper than kMaxScanDepth below the
// given path.
class Walk {
public:
    explicit Walk(std::stop_token stop) : stop_(std::move(stop)) {}

    // Depth-first: a node is returned only if it is a log file or a folder with at least one kept
    // node below it. Everything else, including a path that can't be read, gives none and vanishes
    // from the parent's children.
    std::optional<LogNodeDto> scan(const std::filesystem::path& path, std::string path_text, int depth) {
        if (stop_.stop_requested()) return std::nullopt;
        const auto component = final_component(path);
        LogNodeDto node;
        node.name = component && is_valid_utf8(*component) ? *component : std::string("?");
        node.path = std::move(path_text);

        struct stat st {};
        // stat follows symbolic links, so a link to a folder is walked like a folder and a
        // dangling link is dropped here.
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        if (!S_ISDIR(st.st_mode)) {
            if (!has_log_extension(component)) return std::nullopt;
            node.kind = "file";
            return node;
        }
        // The given path has depth 0. With a limit of 64, a folder at depth 63 is still listed and
        // files at depth 64 are kept, but a folder at depth 64 is not entered.
        if (depth >= kMaxScanDepth) return std::nullopt;
        // Recorded before the children are visited, so a link back to this folder is already known
        // when the recursion meets it. A folder reachable by two routes appears only under the
        // first one walked.
        if (!visited_.emplace(st.st_dev, st.st_ino).second) return std::nullopt;

        bool opened = false;
        const std::vector<std::string> names = list_names(path, opened);
        if (!opened) return std::nullopt;
        for (const auto& name : names) {
            const std::filesystem::path child = path / name;
            if (auto kept = scan(child, desktop::path_text(child), depth + 1)) node.children.push_back(std::move(*kept));
        }
        if (node.children.empty()) return std::nullopt;
        sort_children(node.children);
        node.kind = "dir";
        return node;
    }

private:
    // Folders come first, then names without regard to case: b.txt, A.log and folder Z become Z,
    // A.log, b.txt. The lowered key is computed once per node instead of in each comparison.
    static void sort_children(std::vector<LogNodeDto>& nodes) {
        std::vector<std::pair<std::string, LogNodeDto>> keyed;
        keyed.reserve(nodes.size());
        for (auto& n : nodes) {
            std::string key = log::lower_case(n.name);
            keyed.emplace_back(std::move(key), std::move(n));
        }
        // UTF-8 byte order is code point order.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            const bool a_dir = a.second.kind == "dir";
            const bool b_dir = b.second.kind == "dir";
            if (a_dir != b_dir) return a_dir;
            return a.first < b.first;
        });
        nodes.clear();
        for (auto& [key, n] : keyed) nodes.push_back(std::move(n));
    }

    std::stop_token stop_;
    // Belongs to one Walk, so a folder below two given paths shows up in both trees.
    std::set<std::pair<dev_t, ino_t>> visited_;
};

void write_node(json::TextWriter& w, const LogNodeDto& node) {
    w.begin_object();
    w.key("name");
    w.string_value(node.name);
    w.key("path");
    w.string_value(node.path);
    w.key("kind");
    w.string_value(node.kind);
    w.key("children");
    w.begin_array();
    for (const auto& c : node.children) write_node(w, c);
    w.end_array();
    w.end_object();
}

}  // namespace

std::optional<LogNodeDto> scan_log_path(const std::string& path, std::stop_token stop) {
    Walk walk(std::move(stop));
    return walk.scan(std::filesystem::path(path), path, 0);
}

std::string log_nodes_text(std::span<const LogNodeDto> nodes) {
    std::string out;
    json::TextWriter w(out);
    w.begin_array();
    for (const auto& n : nodes) write_node(w, n);
    w.end_array();
    return out;
}

Task<CommandResult> log_scan_paths(const CommandArgs& args) {
    WB_CO_ARG(paths, args.text_list("paths"));
    // The walk's file-system calls block; on the worker pool they leave the runtime free.
    using Found = std::optional<std::vector<LogNodeDto>>;
    // The path list is copied into the function, which may still be running after the command has
    // given up.
    std::function<Found(std::stop_token)> scan = [paths](std::stop_token stop) -> Found {
        std::vector<LogNodeDto> nodes;
        for (const auto& p : paths) {
            if (auto node = scan_log_path(p, stop)) nodes.push_back(std::move(*node));
        }
        // A stopped walk can leave nodes missing or incomplete, and scan_log_path's result doesn't
        // tell that from finding nothing. This check keeps a partial list from passing as a full
        // one.
        if (stop.stop_requested()) return std::nullopt;
        return nodes;
    };
    const std::string too_late =
        fmt::format("scanning for log files took longer than {} s", kLogScanTimeLimit.count());
    auto found = co_await run_blocking_within<Found>(std::move(scan), kLogScanTimeLimit, too_late);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(too_late);
    co_return log_nodes_text(**found);
}

}  // namespace wb::desktop::commands
