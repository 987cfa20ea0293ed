#pragma once
// The runtime store: small JSON documents that must survive a restart (a connection's snapshots
// and replays, the application's MCP and LAN-share settings), addressed by scope and key.
//
// One file per scope in the store's directory: "<scope>.json", a pretty-printed JSON object (two
// spaces per level, no trailing line break) with one member per key, members in byte order. A
// scope that is empty or holds "/", "\", "..", or a NUL byte has no file of its own (it would
// share "__invalid__.json" with every other such scope, or be a hidden ".json" that opening
// skips), so changes of it are refused with InvalidScope and nothing is ever lost to a shared
// or unread file. Memory is the authority once the store is open:
// `get` never reads a file and `set` rewrites the scope's whole file from memory.
//
// Every write goes to the file name with ".tmp" appended, is forced to the disk, and is then
// renamed over the old file, so a scope file is always a complete document; memory takes a new
// value only once its file is in place. Files are created 0600 and missing directories 0700: the
// application scope holds the LAN-share key.
//
// A scope whose file was found unreadable at opening (not JSON, or no object) reads as empty, and
// its file is never written over: every change of that scope fails with Unreadable, so whatever
// the file still holds can be recovered by hand.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wb::host {

// The scope of application-wide documents.
inline constexpr std::string_view kAppScope = "__app__";

// Files larger than this are refused at opening rather than read whole into memory.
inline constexpr std::uint64_t kMaxRuntimeFileBytes = 256ull * 1024 * 1024;

struct RuntimeStoreError {
    enum class Kind : std::uint8_t {
        Io,    // "io: {}" with the system's error text
        Json,  // "json: {}" with the JSON writer's text
        Unreadable,  // "the stored scope {} cannot be read ({}); it is left unchanged"
        InvalidScope,  // "scope \"{}\" cannot be used as a file name" (JSON-escaped)
    };
    Kind kind = Kind::Io;
    std::string message;
    std::string scope;  // Unreadable and InvalidScope only

    static RuntimeStoreError io(std::string message) { return {Kind::Io, std::move(message), {}}; }
    static RuntimeStoreError json(std::string message) { return {Kind::Json, std::move(message), {}}; }
    static RuntimeStoreError invalid_scope(std::string scope) { return {Kind::InvalidScope, {}, std::move(scope)}; }
    static RuntimeStoreError unreadable(std::string scope, std::string reason) {
        return {Kind::Unreadable, std::move(reason), std::move(scope)};
    }
    friend bool operator==(const RuntimeStoreError&, const RuntimeStoreError&) = default;
};

// The text callers hand on to the front end.
std::string to_string(const RuntimeStoreError& e);

template <class T>
using RuntimeResult = std::expected<T, RuntimeStoreError>;

// The file a scope is written to: "__invalid__.json" for a scope that could leave the directory,
// else the scope followed by ".json".
std::string runtime_scope_file_name(std::string_view scope);

// True when a scope has a file of its own: not empty, no "/", "\", ".." or NUL.
bool runtime_scope_is_safe(std::string_view scope);

// The temporary file a scope file is written through: its extension replaced by "json.tmp".
std::filesystem::path runtime_temp_path(const std::filesystem::path& scope_file);

class RuntimeStore {
public:
    // Creates the directory (and its parents) when missing, then loads every "*.json" file of it
    // as the scope named by its stem. Other files (such as the ".tmp" of an interrupted write)
    // are ignored; a file whose content is not a JSON object is skipped with one "[wirebench] "
    // line on standard error, left as it is, and its scope refuses changes (see above). Io when
    // the directory cannot be made or listed, or a file cannot be read (or is larger than
    // kMaxRuntimeFileBytes).
    static RuntimeResult<std::shared_ptr<RuntimeStore>> open(const std::filesystem::path& dir);

    // An empty store over `dir` that has read nothing; the directory must exist for `set`.
    explicit RuntimeStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }

    // A copy of the stored value, none when the scope or the key is not there.
    std::optional<nlohmann::json> get(std::string_view scope, std::string_view key) const;

    // Stores the value and rewrites the scope's file. On a failed write memory and file both keep
    // their old content and the error comes back. InvalidScope for a scope that is not safe.
    RuntimeResult<void> set(std::string_view scope, std::string_view key, nlohmann::json value);

    // Hands the stored value (null when the scope or the key is absent) to `read` without copying
    // it; other readers may run at the same time, changes wait. `read` must not call the store.
    using Reader = std::function<void(const nlohmann::json*)>;
    void read(std::string_view scope, std::string_view key, const Reader& read) const;

    // A read-modify-write of one key, serialised with every other change of the store: `change`
    // gets the current value (null when absent; valid during the call) and answers the new value,
    // or an error text that ends the update with nothing changed. It runs under the store's write
    // lock and must not call the store. Errors: the change's text, or the store's error as text
    // (to_string).
    using Change = std::function<std::expected<nlohmann::json, std::string>(const nlohmann::json* current)>;
    std::expected<void, std::string> update(std::string_view scope, std::string_view key, const Change& change);

private:
    using Document = std::map<std::string, nlohmann::json, std::less<>>;

    // Writes the scope's file with `key` set to `value`, then stores the value in memory. Caller
    // holds write_mutex_.
    RuntimeResult<void> store(std::string_view scope, std::string_view key, nlohmann::json value);
    // Pretty text of a scope's document with `key` set to `value`. Caller holds write_mutex_.
    RuntimeResult<std::string> render(const Document* doc, std::string_view key, const nlohmann::json& value) const;
    // The file work of a write: temporary file, flush to disk, rename. Caller holds write_mutex_.
    RuntimeResult<void> write_file(std::string_view scope, const std::string& text) const;

    std::filesystem::path dir_;
    // Held by every change from its first look at memory until memory is changed, so writes of one
    // file never overlap and the last rename carries the newest state. Only its holder changes
    // scopes_, so it may read scopes_ without map_mutex_.
    std::mutex write_mutex_;
    // Shared by readers; taken exclusively only for the change of memory itself.
    mutable std::shared_mutex map_mutex_;
    std::map<std::string, Document, std::less<>> scopes_;
    // Scopes whose file could not be read at opening, with the reason; never written. Fixed once
    // the store is open.
    std::map<std::string, std::string, std::less<>> unreadable_;
};

using RuntimeStorePtr = std::shared_ptr<RuntimeStore>;

}  // namespace wb::host
