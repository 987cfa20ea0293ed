/*
 * Offers open, multi-open and save dialogs as awaitable tasks while a replaceable provider puts
 * them on screen. The public dialog functions fill a DialogRequest; show passes it to the current
 * provider together with a callback, then waits on a CompletionSlot until that callback has stored
 * an answer. A failure, a missing provider and an empty answer look alike to the caller: an empty
 * list or nullopt. A provider therefore has to be set before a dialog is asked for.
 */
#include "wirebench/desktop/file_dialog.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/utf8.hpp"

#include <cstdio>
#include <mutex>

namespace wb::desktop {

namespace {

std::mutex provider_mutex;
std::shared_ptr<FileDialogProvider> current_provider;

// Returns a copied shared_ptr, so a dialog being shown keeps its provider alive even if
// set_file_dialog_provider replaces it meanwhile.
std::shared_ptr<FileDialogProvider> provider() {
    std::lock_guard lock(provider_mutex);
    return current_provider;
}

// The one place shared by the waiting task and whoever answers the dialog.
struct CompletionSlot {
    std::mutex mutex;
    std::optional<DialogAnswer> answer;
    Notify ready;
};

Task<std::vector<std::filesystem::path>> show(DialogRequest request) {
    const auto shown = provider();
    if (!shown) co_return std::vector<std::filesystem::path>{};
    auto slot = std::make_shared<CompletionSlot>();
    // The callback owns a share of the slot, so the slot lives as long as the provider keeps the
    // callback. The first answer counts; a later call returns without changing it or waking
    // anyone.
    std::function<void(DialogAnswer)> done = [slot](DialogAnswer answer) {
        {
            std::lock_guard lock(slot->mutex);
            if (slot->answer) return;
            slot->answer = std::move(answer);
        }
        slot->ready.notify_one();
    };
    // Copied now because request is moved into the provider below, while both are needed once the
    // answer is back.
    const DialogKind kind = request.kind;
    const std::vector<FileFilter> filters = request.filters;
    shown->show(std::move(request), std::move(done));
    co_await slot->ready.wait();

    DialogAnswer answer = [&] {
        std::lock_guard lock(slot->mutex);
        return std::move(*slot->answer);
    }();
    if (!answer) {
        std::fprintf(stderr, "[wirebench] file dialog failed: %s\n", answer.error().c_str());
        co_return std::vector<std::filesystem::path>{};
    }
    std::vector<std::filesystem::path> paths = std::move(*answer);
    if (kind == DialogKind::Save) {
        for (auto& p : paths) p = with_default_extension(std::move(p), filters);
    }
    // Holds the provider to what was asked: three paths for an Open request are cut to the first
    // one.
    if (kind != DialogKind::OpenMany && paths.size() > 1) paths.resize(1);
    co_return paths;
}

Task<std::optional<std::filesystem::path>> show_one(DialogRequest request) {
    auto paths = co_await show(std::move(request));
    if (paths.empty()) co_return std::nullopt;
    co_return std::move(paths.front());
}

}  // namespace

void set_file_dialog_provider(std::shared_ptr<FileDialogProvider> p) {
    std::lock_guard lock(provider_mutex);
    current_provider = std::move(p);
}

Task<std::optional<std::filesystem::path>> open_file_dialog(std::string title, std::string filter_name,
                                                            std::vector<std::string> extensions) {
    DialogRequest request;
    request.kind = DialogKind::Open;
    request.title = std::move(title);
    request.filters.push_back(FileFilter{std::move(filter_name), std::move(extensions)});
    co_return co_await show_one(std::move(request));
}

Task<std::optional<std::filesystem::path>> open_file_dialog_with_filters(std::string title,
                                                                         std::vector<FileFilter> filters) {
    DialogRequest request;
    request.kind = DialogKind::Open;
    request.title = std::move(title);
    request.filters = std::move(filters);
    co_return co_await show_one(std::move(request));
}

Task<std::vector<std::filesystem::path>> open_files_dialog(std::string title, std::string filter_name,
                                                           std::vector<std::string> extensions) {
    DialogRequest request;
    request.kind = DialogKind::OpenMany;
    request.title = std::move(title);
    request.filters.push_back(FileFilter{std::move(filter_name), std::move(extensions)});
    co_return co_await show(std::move(request));
}

Task<std::optional<std::filesystem::path>> save_file_dialog(std::string title, std::string filter_name,
                                                            std::vector<std::string> extensions,
                                                            std::string suggested_name) {
    DialogRequest request;
    request.kind = DialogKind::Save;
    request.title = std::move(title);
    request.filters.push_back(FileFilter{std::move(filter_name), std::move(extensions)});
    request.suggested_name = std::move(suggested_name);
    co_return co_await show_one(std::move(request));
}

// Joins the patterns with semicolons: png and jpg give *.png;*.jpg, and a filter without
// extensions gives an empty string.
std::string filter_patterns(const FileFilter& filter) {
    std::string out;
    for (const auto& ext : filter.extensions) {
        if (!out.empty()) out += ';';
        out += "*.";
        out += ext;
    }
    return out;
}

// Adds the first extension of the first filter to a name that has none: with csv, report becomes
// report.csv, while report.txt stays as it is. A leading dot does not count as an extension, so
// .notes becomes .notes.csv. An empty path, or no extension to add, gives the path back unchanged.
std::filesystem::path with_default_extension(std::filesystem::path path, const std::vector<FileFilter>& filters) {
    if (filters.empty() || filters.front().extensions.empty()) return path;
    if (path.empty() || !path.filename().extension().empty()) return path;
    path += ".";
    path += filters.front().extensions.front();
    return path;
}

// File names on Linux are plain bytes and need not be UTF-8, so the text can differ from the real
// name.
std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace wb::desktop
