// The file pickers: each shows one native dialog and hands the chosen paths to the page as text.
// Nothing here opens, reads or creates the files; the command that receives a path does that.

#include "groups.hpp"

#include "wirebench/desktop/file_dialog.hpp"

namespace wb::desktop::commands {

namespace {

// Each command hands a title, a filter label and a list of extensions to a dialog, waits for the
// choice and answers with JSON text. Single choices go through pick_one and come back as a string
// or null; multiple choices go through pick_many and come back as an array. pick_capture_file
// calls the save dialog itself, because that one also takes a suggested name, but shares
// path_or_null for its answer.
std::vector<std::string> import_extensions() { return {"xml", "zip", "TavSln", "TavStd", "tpy"}; }

// No path is an ordinary answer here, null rather than an error, so the page has to test for it. A
// path passes through a JSON value, which escapes it: one backslash in the text becomes two inside
// the quotes.
std::string path_or_null(const std::optional<std::filesystem::path>& path) {
    if (!path) return json_null();
    return to_json_text(nlohmann::json(path_text(*path)));
}

std::string path_list(const std::vector<std::filesystem::path>& paths) {
    // Starting from an explicit array makes an empty choice "[]"; a default-constructed JSON value
    // would come out as null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : paths) out.push_back(path_text(p));
    return to_json_text(out);
}

// The arguments are taken by value so that they live in the coroutine's own frame, independent of
// the caller's temporaries.
Task<std::string> pick_one(std::string title, std::string filter, std::vector<std::string> extensions) {
    const auto path = co_await open_file_dialog(std::move(title), std::move(filter), std::move(extensions));
    co_return path_or_null(path);
}

Task<std::string> pick_many(std::string title, std::string filter, std::vector<std::string> extensions) {
    const auto paths = co_await open_files_dialog(std::move(title), std::move(filter), std::move(extensions));
    co_return path_list(paths);
}

}  // namespace

Task<CommandResult> pick_capture_file(const CommandArgs& args) {
    WB_CO_ARG(suggested, args.text("suggestedName"));
    std::string title = "Save capture";
    std::string filter = "Packet capture";
    std::vector<std::string> extensions{"pcap"};
    const auto path = co_await save_file_dialog(std::move(title), std::move(filter), std::move(extensions),
                                                std::move(suggested));
    co_return path_or_null(path);
}

Task<CommandResult> pick_pem_file(const CommandArgs&) {
    std::vector<std::string> extensions{"pem", "crt", "cer", "key"};
    co_return co_await pick_one("Select certificate or key", "PEM files", std::move(extensions));
}

Task<CommandResult> pick_import_file(const CommandArgs&) {
    co_return co_await pick_one("Select import file", "Import files", import_extensions());
}

Task<CommandResult> pick_import_files(const CommandArgs&) {
    co_return co_await pick_many("Select import files", "Import files", import_extensions());
}

Task<CommandResult> history_pick_files(const CommandArgs&) {
    std::vector<std::string> extensions{"txt", "log", "xml"};
    co_return co_await pick_many("Select log files", "Log files", std::move(extensions));
}

}  // namespace wb::desktop::commands
