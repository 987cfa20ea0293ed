/*
 * Keeps JSON values by scope and key in memory, with one JSON file per scope in a directory. open
 * loads the directory once; after that, reads are served from memory, and a change renders the
 * whole scope, writes its file and only then updates the map. write_mutex_ is held along that
 * whole path, map_mutex_ exclusively just for the final insert, so readers do not wait for the
 * disk. A scope whose file did not parse goes into unreadable_, and changes to it are refused.
 */
#include "wirebench/host/runtime_store.hpp"

#include "stores/store_files.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"

#include <fmt/format.h>

#include <system_error>

namespace wb::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidScopeFile = "__invalid__.json";

}  // namespace

std::string to_string(const RuntimeStoreError& e) {
    switch (e.kind) {
    case RuntimeStoreError::Kind::Io: return "io: " + e.message;
    case RuntimeStoreError::Kind::Json: return "json: " + e.message;
    case RuntimeStoreError::Kind::InvalidScope: {
        std::string quoted;
        json::append_string(quoted, e.scope);
        return fmt::format("scope {} cannot be used as a file name", quoted);
    }
    case RuntimeStoreError::Kind::Unreadable:
        return fmt::format("the stored scope {} cannot be read ({}); it is left unchanged", e.scope, e.message);
    }
    return e.message;
}

// Must hold before a scope becomes part of a path. "a.b" passes; "a..b" is refused, as ".." may
// not occur anywhere.
bool runtime_scope_is_safe(std::string_view scope) {
    return !scope.empty() && scope.find('/') == std::string_view::npos &&
           scope.find('\\') == std::string_view::npos && scope.find("..") == std::string_view::npos &&
           scope.find('\0') == std::string_view::npos;
}

// "main" gives "main.json", and open gets the scope back as the stem. An unsafe scope such as
// "../x" gets a fixed name inside the directory, though store refuses it before a file is written.
std::string runtime_scope_file_name(std::string_view scope) {
    if (!scope.empty() && !runtime_scope_is_safe(scope)) return std::string(kInvalidScopeFile);
    std::string name(scope);
    name += ".json";
    return name;
}

// "main.json" gives "main.json.tmp", whose extension is .tmp, so open passes over a temporary file
// left behind.
fs::path runtime_temp_path(const fs::path& scope_file) {
    fs::path tmp = scope_file;
    tmp.replace_extension("json.tmp");
    return tmp;
}

RuntimeResult<std::shared_ptr<RuntimeStore>> RuntimeStore::open(const fs::path& dir) {
    if (auto made = store_files::make_private_dirs(dir); !made) return std::unexpected(RuntimeStoreError::io(made.error()));
    auto store = std::make_shared<RuntimeStore>(dir);

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(RuntimeStoreError::io(fmt::format("{}: {}", dir.string(), ec.message())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        if (path.extension() != ".json") continue;
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) continue;
        auto content = store_files::read_whole(path, kMaxRuntimeFileBytes);
        // A file that cannot be read fails the whole open, while one that reads but does not parse
        // only sets its scope aside.
        if (!content) return std::unexpected(RuntimeStoreError::io(content.error()));
        std::string scope = path.stem().string();
        auto parsed = json::parse(*content);
        if (!parsed || !parsed->is_object()) {
            std::string reason = parsed ? std::string("not a JSON object") : parsed.error().text();
            store_files::warn(fmt::format("runtime: skipped {}: {}", path.string(), reason));
            // A scope is in scopes_ or in unreadable_, not in both; the reason is kept for the
            // error that later changes return.
            store->scopes_.erase(scope);
            store->unreadable_.insert_or_assign(std::move(scope), std::move(reason));
            continue;
        }
        Document doc;
        for (auto& [key, value] : parsed->items()) doc.emplace(key, std::move(value));
        store->unreadable_.erase(scope);
        store->scopes_.insert_or_assign(std::move(scope), std::move(doc));
    }
    // A failed increment yields the end iterator, so a listing cut short leaves the loop like a
    // finished one. Without this check the store would open with scopes missing.
    if (ec) return std::unexpected(RuntimeStoreError::io(fmt::format("{}: {}", dir.string(), ec.message())));
    return store;
}

std::optional<nlohmann::json> RuntimeStore::get(std::string_view scope, std::string_view key) const {
    std::optional<nlohmann::json> out;
    read(scope, key, [&out](const nlohmann::json* value) {
        if (value) out = *value;
    });
    return out;
}

// The reader gets null for an unknown scope or key. It runs under the shared lock, so the pointer
// is good only during the call, and the reader must not change this store.
void RuntimeStore::read(std::string_view scope, std::string_view key, const Reader& read) const {
    std::shared_lock lock(map_mutex_);
    const auto s = scopes_.find(scope);
    const nlohmann::json* value = nullptr;
    if (s != scopes_.end()) {
        const auto k = s->second.find(key);
        if (k != s->second.end()) value = &k->second;
    }
    read(value);
}

RuntimeResult<void> RuntimeStore::set(std::string_view scope, std::string_view key, nlohmann::json value) {
    std::lock_guard write_lock(write_mutex_);
    return store(scope, key, std::move(value));
}

// Reading, changing and storing happen under one hold of write_mutex_, so two updates of one key
// cannot overwrite each other's result unseen. The change must not call set or update on this
// store, which take the same mutex; an error from it ends the update with nothing stored.
std::expected<void, std::string> RuntimeStore::update(std::string_view scope, std::string_view key,
                                                      const Change& change) {
    if (!runtime_scope_is_safe(scope)) return std::unexpected(to_string(RuntimeStoreError::invalid_scope(std::string(scope))));
    std::lock_guard write_lock(write_mutex_);
    if (auto bad = unreadable_.find(scope); bad != unreadable_.end()) {
        return std::unexpected(to_string(RuntimeStoreError::unreadable(std::string(scope), bad->second)));
    }
    // Only the holder of write_mutex_ changes the map, so the stored value can be handed to the
    // change in place: it stays as it is until this update stores the new one.
    const nlohmann::json* current = nullptr;
    if (const auto s = scopes_.find(scope); s != scopes_.end()) {
        if (const auto k = s->second.find(key); k != s->second.end()) current = &k->second;
    }
    auto next = change(current);
    if (!next) return std::unexpected(std::move(next.error()));
    if (auto stored = store(scope, key, std::move(*next)); !stored) return std::unexpected(to_string(stored.error()));
    return {};
}

// Expects the caller to hold write_mutex_, as set and update do.
RuntimeResult<void> RuntimeStore::store(std::string_view scope, std::string_view key, nlohmann::json value) {
    if (!runtime_scope_is_safe(scope)) return std::unexpected(RuntimeStoreError::invalid_scope(std::string(scope)));
    if (auto bad = unreadable_.find(scope); bad != unreadable_.end()) {
        return std::unexpected(RuntimeStoreError::unreadable(std::string(scope), bad->second));
    }
    RuntimeResult<std::string> text;
    {
        // Readers may go on meanwhile; nobody else changes the map while write_mutex_ is held.
        const auto s = scopes_.find(scope);
        text = render(s == scopes_.end() ? nullptr : &s->second, key, value);
    }
    if (!text) return std::unexpected(text.error());
    // The file goes first: if the write fails, readers keep seeing the old value and the caller
    // gets the error.
    if (auto written = write_file(scope, *text); !written) return written;
    std::unique_lock lock(map_mutex_);
    auto s = scopes_.find(scope);
    if (s == scopes_.end()) s = scopes_.emplace(std::string(scope), Document{}).first;
    s->second.insert_or_assign(std::string(key), std::move(value));
    return {};
}

// Merges the new value in one pass and relies on the document's ascending key order. With keys a
// and c, setting b writes a, b, c; setting c writes a, then the new c, and skips the old one. A
// key past the last, or a null doc, is placed after the loop.
RuntimeResult<std::string> RuntimeStore::render(const Document* doc, std::string_view key,
                                                const nlohmann::json& value) const {
    try {
        std::string out;
        out.reserve(128);
        json::TextWriter w(out, json::Style::Pretty);
        w.begin_object();
        bool placed = false;
        const auto place = [&] {
            w.key(key);
            w.json_value(value);
            placed = true;
        };
        if (doc) {
            // The document as it will be once the new value is in, without copying it first.
            for (const auto& [k, v] : *doc) {
                if (!placed && k >= key) {
                    place();
                    if (k == key) continue;
                }
                w.key(k);
                w.json_value(v);
            }
        }
        if (!placed) place();
        w.end_object();
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(RuntimeStoreError::json(e.what()));
    }
}

RuntimeResult<void> RuntimeStore::write_file(std::string_view scope, const std::string& text) const {
    const fs::path file = dir_ / runtime_scope_file_name(scope);
    auto written = store_files::write_atomically(file, runtime_temp_path(file), text);
    if (!written) return std::unexpected(RuntimeStoreError::io(written.error()));
    return {};
}

}  // namespace wb::host
