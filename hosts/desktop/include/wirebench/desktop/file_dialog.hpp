#pragma once
// The native file dialogs a command awaits when the user has to choose a file. The operations
// know nothing of what the file is for: title, filters and suggested name come from the command,
// and the command decides what "no answer" means. Awaiting a dialog never blocks the runtime.
//
// Which dialogs appear depends on the shell: the desktop window shows GTK's native file chooser;
// the browser shell has no dialogs and every call answers "cancelled"; tests install a scripted
// provider. A dialog that fails is answered like a cancel, after one "[wirebench] " line on
// standard error.

#include "wirebench/core/task.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wb::desktop {

struct FileFilter {
    std::string name;                     // shown in the file-type list ("PEM files")
    std::vector<std::string> extensions;  // without the leading dot; may contain dots ("wirebench.json")
};

enum class DialogKind { Open, OpenMany, Save };

// One dialog as the provider shows it.
struct DialogRequest {
    DialogKind kind = DialogKind::Open;
    std::string title;
    std::vector<FileFilter> filters;  // in the given order; no "all files" entry is added
    std::string suggested_name;       // Save only
};

// The chosen paths (empty: cancelled), or the text of a failure.
using DialogAnswer = std::expected<std::vector<std::filesystem::path>, std::string>;

// Shows dialogs. show() may be called from any thread and calls done exactly once, from any
// thread; a provider must not block the caller.
class FileDialogProvider {
public:
    virtual ~FileDialogProvider() = default;
    virtual void show(DialogRequest request, std::function<void(DialogAnswer)> done) = 0;
};

// The provider every dialog operation uses from now on (null: every dialog is cancelled).
void set_file_dialog_provider(std::shared_ptr<FileDialogProvider> provider);

// The dialog operations of the commands.
Task<std::optional<std::filesystem::path>> open_file_dialog(std::string title, std::string filter_name,
                                                            std::vector<std::string> extensions);
Task<std::optional<std::filesystem::path>> open_file_dialog_with_filters(std::string title,
                                                                         std::vector<FileFilter> filters);
Task<std::vector<std::filesystem::path>> open_files_dialog(std::string title, std::string filter_name,
                                                           std::vector<std::string> extensions);
Task<std::optional<std::filesystem::path>> save_file_dialog(std::string title, std::string filter_name,
                                                            std::vector<std::string> extensions,
                                                            std::string suggested_name);

// The pattern list of a filter: "*.pem;*.crt;*.cer;*.key".
std::string filter_patterns(const FileFilter& filter);

// A saved file name the user typed without an extension gets the first extension of the first
// filter, as the platform dialogs do elsewhere: "trace" -> "trace.pcap". A name with an extension
// is kept.
std::filesystem::path with_default_extension(std::filesystem::path path, const std::vector<FileFilter>& filters);

// A path as text for the front end: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace wb::desktop
