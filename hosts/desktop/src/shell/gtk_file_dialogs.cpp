/*
 * Shows file dialogs with GTK's native chooser and reports the outcome through a callback.
 * GtkFileDialogs::show queues a heap-allocated OpenDialog for the main loop, present builds and
 * shows the chooser there, and on_response collects the paths and calls done. The OpenDialog
 * travels between them as a raw pointer; whichever of present and on_response delivers the answer
 * also frees it.
 */
#include "shell/gtk_file_dialogs.hpp"

#include "wirebench/core/ascii.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace wb::desktop {

namespace {

struct OpenDialog {
    DialogRequest request;
    std::function<void(DialogAnswer)> done;
    GtkFileChooserNative* dialog = nullptr;
};

// Reads every chosen item as a file-system path; one item without a path voids the answer.
std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    bool complete = true;
    for (GSList* it = files; it != nullptr; it = it->next) {
        char* path = g_file_get_path(G_FILE(it->data));
        // Null means the item has no local path, as with some remote locations.
        if (path == nullptr) {
            complete = false;
        } else {
            paths.emplace_back(path);
            g_free(path);
        }
    }
    g_slist_free_full(files, g_object_unref);
    if (!complete) paths.clear();
    return paths;
}

// A response other than ACCEPT, such as cancel, leaves paths empty and is answered as a success
// with nothing chosen, not as an error. The paths are read before the dialog is destroyed, and the
// unref drops the reference that gtk_file_chooser_native_new gave us, which
// gtk_native_dialog_destroy leaves alone.
void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    std::vector<std::filesystem::path> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(native));
    gtk_native_dialog_destroy(native);
    g_object_unref(open->dialog);
    open->done(std::move(paths));
}

gboolean present(gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    const DialogRequest& request = open->request;
    const GtkFileChooserAction action =
        request.kind == DialogKind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
    open->dialog = gtk_file_chooser_native_new(request.title.c_str(), nullptr, action, nullptr, nullptr);
    if (open->dialog == nullptr) {
        // No response signal will come for this request, so it is answered and freed here;
        // otherwise the waiting task would never resume.
        std::unique_ptr<OpenDialog> owned(open);
        owned->done(std::unexpected(std::string("the file chooser could not be created")));
        return G_SOURCE_REMOVE;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->dialog);
    for (const auto& filter : request.filters) {
        GtkFileFilter* entry = gtk_file_filter_new();
        // The label reads, for example, Images (*.png;*.jpg); it keeps the plain patterns, while
        // matching uses the case-free ones added below.
        gtk_file_filter_set_name(entry, fmt::format("{} ({})", filter.name, filter_patterns(filter)).c_str());
        for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(entry, case_free_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, entry);  // takes the floating reference
    }
    if (request.kind == DialogKind::OpenMany) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    if (request.kind == DialogKind::Save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    }
    g_signal_connect(open->dialog, "response", G_CALLBACK(on_response), open);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->dialog));
    return G_SOURCE_REMOVE;
}

}  // namespace

// An ASCII letter becomes a two-letter set and other characters stay themselves: 7z gives *.7[zZ],
// and a*b gives *.[aA][*][bB].
std::string case_free_pattern(std::string_view extension) {
    std::string out = "*.";
    for (const char c : extension) {
        const char lower = to_lower_ascii(c);
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (lower == upper) {
            // Glob metacharacters in an extension are taken literally.
            if (c == '*' || c == '?' || c == '[' || c == ']') {
                out += '[';
                out += c;
                out += ']';
            } else {
                out += c;
            }
        } else {
            out += '[';
            out += lower;
            out += upper;
            out += ']';
        }
    }
    return out;
}

void GtkFileDialogs::show(DialogRequest request, std::function<void(DialogAnswer)> done) {
    // GTK belongs to the main thread; the calling task waits for the answer without blocking.
    g_idle_add(present, new OpenDialog{std::move(request), std::move(done), nullptr});
}

}  // namespace wb::desktop
