/*
 * Keeps JSON values by scope and key in memory and mirrors each scope to one JSON file in a
 * directory. Opening loads the files into the map; reads then come from the map alone. A change
 * goes through set or update: the map is altered, the whole scope is rendered to text, and
 * write_file replaces the scope's file by way of a temporary one. Two mutexes divide the work:
 * write_mutex_ is held for a whole change including the disk, map_mutex_ only while the map is
 * touched. Whoever needs both takes write_mutex_ first.
 */
#include "wirebench/host/runtime_store.hpp"

#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wb::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidScopeFile = "__invalid__.json";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

RuntimeStoreError io_error(const fs::path& path, int err) {
    return RuntimeStoreError::io(fmt::format("{}: {}", path.string(), errno_text(err)));
}

// Owns one descriptor and closes it on every return path. A negative value, from a failed open, is
// allowed and is not closed; copying is barred because two owners would close the same number
// twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the close's own failure (a late write error shows up here).
    int close() {
        const int rc = ::close(fd_);
        // Cleared whatever close returned, so that the destructor does not close the number again
        // when it may already belong to another file.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Creates each missing directory of the path with mode 0700.
RuntimeResult<void> make_dirs(const fs::path& dir) {
    fs::path current;
    for (const auto& part : dir) {
        current /= part;
        // EEXIST is the normal case for the leading parts of the path. For "a/b/c" the calls are
        // "a", "a/b" and "a/b/c", and a directory that already exists keeps its mode.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(current, errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(io_error(dir, errno));
    // EEXIST is also what mkdir reports when a plain file has the name, so the final path is
    // checked once more.
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(dir, ENOTDIR));
    return {};
}

// The whole file, refused beyond kMaxRuntimeFileBytes.
RuntimeResult<std::string> read_file(const fs::path& path) {
    // O_NONBLOCK: a FIFO named like a scope file must not hang the opening.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error(path, errno));
    struct stat st {};
    // Asks the open descriptor rather than the path, so the check and the reading concern the same
    // file.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(path, errno));
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(RuntimeStoreError::io(fmt::format("{}: not a regular file", path.string())));
    }
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(path, errno));
        }
        if (n == 0) break;
        // Counted on the bytes actually read, so a file that grows meanwhile is stopped too.
        // Exactly kMaxRuntimeFileBytes is still accepted.
        if (content.size() + static_cast<std::size_t>(n) > kMaxRuntimeFileBytes) {
            return std::unexpected(RuntimeStoreError::io(
                fmt::format("{}: file is larger than {} bytes", path.string(), kMaxRuntimeFileBytes)));
        }
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

// write may take only part of the bytes: if 4 of 10 are accepted, the next round sends the
// remaining 6. On false errno still holds the cause, and the caller must read it before making
// another call.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes the rename itself durable; a failure here loses nothing that the rename did not already
// make visible, so it is not reported.
void sync_dir(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::string to_string(const RuntimeStoreError& e) {
    switch (e.kind) {
    case RuntimeStoreError::Kind::Io: return "io: " + e.message;
    case RuntimeStoreError::Kind::Json: return "json: " + e.message;
    }
    return e.message;
}

std::string runtime_scope_file_name(std::string_view scope) {
    const bool escapes = scope.find('/') != std::string_view::npos || scope.find('\\') != std::string_view::npos ||
                         scope.find("..") != std::string_view::npos ||
                         scope.find('\0') != std::string_view::npos;
    // The scope becomes part of a path, so one that could lead out of the directory or cut the
    // name short gets a fixed name instead. "line1" gives "line1.json", while "a/b" and "a..b"
    // both give "__invalid__.json".
    if (escapes) return std::string(kInvalidScopeFile);
    std::string name(scope);
    name += ".json";
    return name;
}

fs::path runtime_temp_path(const fs::path& scope_file) {
    fs::path tmp = scope_file;
    // Only the last extension is replaced: "line1.json" becomes "line1.json.tmp". That ends in
    // ".tmp", so open passes over leftovers.
    tmp.replace_extension("json.tmp");
    return tmp;
}

RuntimeResult<std::shared_ptr<RuntimeStore>> RuntimeStore::open(const fs::path& dir) {
    if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
    auto store = std::make_shared<RuntimeStore>(dir);

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(RuntimeStoreError::io(fmt::format("{}: {}", dir.string(), ec.message())));
    for (const fs::directory_entry& entry : it) {
        const fs::path& path = entry.path();
        if (path.extension() != ".json") continue;
        std::error_code kind_ec;
        if (entry.is_directory(kind_ec)) continue;
        auto content = read_file(path);
        if (!content) return std::unexpected(content.error());
        auto parsed = json::parse(*content);
        // Content that is no JSON object leaves the scope out and loading goes on, whereas a file
        // that cannot be read fails the whole opening.
        if (!parsed || !parsed->is_object()) continue;
        Document doc;
        for (auto& [key, value] : parsed->items()) doc.emplace(key, std::move(value));
        // stem drops only the last extension, which undoes runtime_scope_file_name: "a.b.json" is
        // filed under "a.b".
        store->scopes_.insert_or_assign(path.stem().string(), std::move(doc));
    }
    return store;
}

std::optional<nlohmann::json> RuntimeStore::get(std::string_view scope, std::string_view key) const {
    // Only map_mutex_ is taken, so a reader may wait for a map change and its rendering but not
    // for the disk. The value is returned as a copy and stays valid after the lock is gone.
    std::lock_guard lock(map_mutex_);
    const auto s = scopes_.find(scope);
    if (s == scopes_.end()) return std::nullopt;
    const auto k = s->second.find(key);
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

RuntimeResult<void> RuntimeStore::set(std::string_view scope, std::string_view key, nlohmann::json value) {
    // Held until the file is written, so files are replaced in the same order as the map was
    // changed.
    std::lock_guard write_lock(write_mutex_);
    RuntimeResult<std::string> text;
    {
        std::lock_guard lock(map_mutex_);
        Document& doc = scope_entry(scope);
        doc.insert_or_assign(std::string(key), std::move(value));
        // Rendered under the lock because `doc` refers into the map; the text is a snapshot that
        // can be written after readers are let in again.
        text = render(doc);
    }
    if (!text) return std::unexpected(text.error());
    return write_file(scope, *text);
}

std::expected<void, std::string> RuntimeStore::update(std::string_view scope, std::string_view key,
                                                      const Change& change) {
    std::lock_guard write_lock(write_mutex_);
    // Every writer holds write_mutex_, so the value read here is still current when the new one
    // is stored; readers stay free while the change runs.
    const std::optional<nlohmann::json> current = get(scope, key);
    // `change` runs with write_mutex_ held and map_mutex_ free. It may therefore call get on this
    // store, but calling set or update would lock write_mutex_ a second time on the same thread.
    // If it returns an error, neither the map nor the file is touched.
    auto next = change(current);
    if (!next) return std::unexpected(std::move(next.error()));
    RuntimeResult<std::string> text;
    {
        std::lock_guard lock(map_mutex_);
        Document& doc = scope_entry(scope);
        doc.insert_or_assign(std::string(key), std::move(*next));
        text = render(doc);
    }
    if (!text) return std::unexpected(to_string(text.error()));
    if (auto written = write_file(scope, *text); !written) return std::unexpected(to_string(written.error()));
    return {};
}

// The caller must hold map_mutex_ for the call and for as long as it uses the reference. An
// unknown scope is created empty.
RuntimeStore::Document& RuntimeStore::scope_entry(std::string_view scope) {
    auto it = scopes_.find(scope);
    if (it == scopes_.end()) it = scopes_.emplace(std::string(scope), Document{}).first;
    return it->second;
}

RuntimeResult<std::string> RuntimeStore::render(const Document& doc) const {
    // An exception thrown while writing the JSON becomes a Json error, so set and update can
    // report it as a result.
    try {
        std::string out;
        out.reserve(128);
        json::TextWriter w(out, json::Style::Pretty);
        w.begin_object();
        for (const auto& [key, value] : doc) {
            w.key(key);
            w.json_value(value);
        }
        w.end_object();
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(RuntimeStoreError::json(e.what()));
    }
}

// The caller must hold write_mutex_: the temporary name is fixed for each scope, and two writers
// at once would truncate each other's text.
RuntimeResult<void> RuntimeStore::write_file(std::string_view scope, const std::string& text) const {
    const fs::path file = dir_ / runtime_scope_file_name(scope);
    const fs::path tmp = runtime_temp_path(file);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(io_error(tmp, errno));
    if (!write_all(fd.get(), text)) return std::unexpected(io_error(tmp, errno));
    // Syncing and closing both come before the rename, so a write error that shows up late still
    // leaves the previous file in place.
    if (::fsync(fd.get()) != 0) return std::unexpected(io_error(tmp, errno));
    if (fd.close() != 0) return std::unexpected(io_error(tmp, errno));
    // Replaces the file in one step: a process opening it sees either the old content or the new,
    // not a mixture.
    if (::rename(tmp.c_str(), file.c_str()) != 0) return std::unexpected(io_error(file, errno));
    sync_dir(dir_);
    return {};
}

}  // namespace wb::host
