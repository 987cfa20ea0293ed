// Connection files: saving a stored connection to a file the user chose, and reading one back,
// either into the store or as text for the page's preview.
//
// A saved file is meant to be handed to someone else, so its secret members carry the redaction
// marker instead of the passwords and keys; the answer names them. Opening such a file gives the
// markers the secrets of the stored connection the file was saved from, when it is still here,
// and the empty text otherwise, so a marker never ends up stored as a password.

#include "connection_files.hpp"
#include "file_io.hpp"
#include "groups.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/desktop/file_dialog.hpp"
#include "wirebench/host/connection_import.hpp"
#include "wirebench/host/secrets.hpp"

#include <fmt/format.h>

namespace wb::desktop {

namespace fs = std::filesystem;

namespace {

// All of these are ASCII, so replacing them byte by byte cannot split a multi-byte UTF-8 character
// in a name.
constexpr std::string_view kReservedFileNameChars = "\"*/:<>?\\|";

// Compares without a locale: only A to Z are folded, and other bytes must match exactly. The
// length check comes first because the subtraction below would wrap for a text shorter than the
// suffix.
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(tail[i]) != lower(suffix[i])) return false;
    }
    return true;
}

// Walks both trees in step and appends the path of each object member that turned into the marker.
// `at` is the path so far: under "settings", key "users" gives "settings.users", its first element
// "settings.users[0]".
void collect_left_out(const nlohmann::json& original, const nlohmann::json& redacted, const std::string& at,
                      std::vector<std::string>& out) {
    if (original.is_array() && redacted.is_array()) {
        for (std::size_t i = 0; i < original.size() && i < redacted.size(); ++i) {
            collect_left_out(original[i], redacted[i], fmt::format("{}[{}]", at, i), out);
        }
        return;
    }
    // Scalars, and pairs of different kinds, have no members to compare, so the recursion ends
    // here.
    if (!original.is_object() || !redacted.is_object()) return;
    for (auto it = original.begin(); it != original.end(); ++it) {
        const auto found = redacted.find(it.key());
        if (found == redacted.end()) continue;
        const std::string path = fmt::format("{}.{}", at, it.key());
        const bool marked = found->is_string() && found->get_ref<const std::string&>() == host::kSecretMarker;
        // A member whose original text already equals the marker has lost nothing and is not
        // listed. A listed one is a string in the redacted copy, so there is nothing below it to
        // visit.
        if (marked && *found != it.value()) {
            out.push_back(path);
            continue;
        }
        collect_left_out(it.value(), *found, path, out);
    }
}

}  // namespace

std::string suggested_connection_file_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (kReservedFileNameChars.find(c) != std::string_view::npos) c = '_';
    }
    // The old suffix goes before the new one is added, so it never appears twice and ends up in
    // lower case: "Plant.WIREBENCH.JSON" has 20 characters, is cut to 5 and becomes
    // "Plant.wirebench.json".
    if (ends_with_ascii_ci(out, kConnectionFileSuffix)) out.resize(out.size() - kConnectionFileSuffix.size());
    out += kConnectionFileSuffix;
    return out;
}

fs::path ensure_connection_suffix(fs::path path) {
    // A path that ends in a separator names a folder; replacing its empty file name would invent a
    // file inside it.
    if (!path.has_filename()) return path;
    const std::string component = path.filename().native();
    if (first_invalid_utf8(component)) return path;
    // A suffix in another case is accepted as typed, unlike in the suggested name, where it is
    // rewritten.
    if (ends_with_ascii_ci(component, kConnectionFileSuffix)) return path;
    std::string stem = component;
    const auto dot = component.find('.');
    // `dot` is the first dot, so only a name whose sole extension is .json loses it. "plant.json"
    // has 10 characters with the dot at 5, leaving 5, and the stem is "plant"; "plant.v2.json"
    // leaves 8 and becomes "plant.v2.json.wirebench.json".
    if (dot != std::string::npos && component.size() - dot == 5 && ends_with_ascii_ci(component, ".json")) {
        stem = component.substr(0, dot);
    }
    path.replace_filename(stem + std::string(kConnectionFileSuffix));
    return path;
}

// Only these two parts of the record are compared, `connection` first, which fixes the order of
// the list.
std::vector<std::string> left_out_secret_members(const host::Connection& original, const host::Connection& redacted) {
    std::vector<std::string> out;
    collect_left_out(original.connection, redacted.connection, "connection", out);
    collect_left_out(original.settings, redacted.settings, "settings", out);
    return out;
}

namespace commands {

namespace {

constexpr std::string_view kNotAConnection = "File is not a valid WireBench connection or package";

std::vector<FileFilter> load_connection_filters() {
    return {FileFilter{"WireBench Connection", {"wirebench.json"}}, FileFilter{"JSON", {"json"}}};
}

// An empty result means that no file was chosen; both callers then answer null rather than an
// error.
Task<std::optional<fs::path>> ask_connection_file() {
    std::string title = "Load connection";
    co_return co_await open_file_dialog_with_filters(std::move(title), load_connection_filters());
}

// Replaces the default size cap with the one for connection files; the default time limit still
// applies.
Task<std::expected<std::string, std::string>> read_connection_file(fs::path path) {
    ReadLimits limits;
    limits.max_bytes = host::kMaxConnectionFileBytes;
    co_return co_await read_whole_file(std::move(path), limits);
}

}  // namespace

Task<CommandResult> pick_connection_file(const CommandArgs&) {
    const auto path = co_await ask_connection_file();
    if (!path) co_return json_null();
    auto text = co_await read_connection_file(*path);
    if (!text) co_return std::unexpected(std::move(text.error()));
    // The JSON library throws by default when it serialises a string that is not UTF-8, so such
    // bytes are turned into an ordinary error first.
    if (first_invalid_utf8(*text)) co_return std::unexpected(std::string("stream did not contain valid UTF-8"));
    // The answer is the file's text as one JSON string. It is not parsed here, so a file that is
    // no connection still gets through to the preview.
    co_return to_json_text(nlohmann::json(std::move(*text)));
}

// Order matters: the text is checked, parsed, given its secrets back and only then inserted, so
// the stored record already holds them.
Task<CommandResult> open_connection_from_file(const CommandArgs& args) {
    WB_CO_ARG(store, args.store("store"));
    const auto path = co_await ask_connection_file();
    if (!path) co_return json_null();
    auto text = co_await read_connection_file(*path);
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (first_invalid_utf8(*text)) co_return std::unexpected(std::string(kNotAConnection));
    auto record = host::parse_connection_file(*text);
    if (!record) co_return std::unexpected(std::string(kNotAConnection));
    // A file saved here left its secrets out; the connection it was saved from still has them.
    if (auto saved_from = host::Connection::from_json_text(*text)) {
        // The lookup uses the id written in the file's text. If that text yields no record, or the
        // store has no such id, the import goes on without this step.
        if (auto stored = store->get(saved_from->id)) host::restore_secrets(*record, *stored);
    }
    host::ConnectionStore& connections = *store;
    // The insert runs off the runtime's thread. Capturing by reference works because this
    // coroutine's frame, which owns `record`, lives until the await returns; `record` is moved
    // from afterwards.
    auto inserted = co_await run_blocking([&connections, &record] { return connections.insert(std::move(*record)); });
    if (!inserted) co_return std::unexpected(host::to_string(inserted.error()));
    co_return inserted->serialize_pretty();
}

// The record is looked up before the dialog opens, so an unknown id fails without asking the user
// for a path.
Task<CommandResult> save_connection_to_file(const CommandArgs& args) {
    WB_CO_ARG(id, args.text("id"));
    WB_CO_ARG(store, args.store("store"));
    auto record = store->get(id);
    if (!record) co_return std::unexpected(host::to_string(record.error()));
    std::string title = "Save connection";
    std::string filter = "WireBench Connection";
    std::vector<std::string> extensions{"wirebench.json"};
    const auto chosen = co_await save_file_dialog(std::move(title), std::move(filter), std::move(extensions),
                                                  suggested_connection_file_name(record->name));
    // A cancelled dialog answers false while a finished save answers an object, so the page has to
    // tell the two apart.
    if (!chosen) co_return std::string("false");
    const fs::path path = ensure_connection_suffix(*chosen);
    // Only the redacted copy may reach the file. The full record is used after this just to work
    // out which members differ.
    const host::Connection shared = host::redact_secrets(*record);
    const std::vector<std::string> left_out = left_out_secret_members(*record, shared);
    auto written = co_await replace_file(path, shared.serialize_pretty());
    if (!written) co_return std::unexpected(std::move(written.error()));
    nlohmann::json answer = nlohmann::json::object();
    answer["saved"] = true;
    // The suffix may have changed the chosen path, so the answer carries the path really written.
    answer["path"] = path_text(path);
    // Lists member paths only, never the secret values; the list is empty when nothing was
    // replaced.
    answer["secretsLeftOut"] = left_out;
    co_return to_json_text(answer);
}

}  // namespace commands

}  // namespace wb::desktop
