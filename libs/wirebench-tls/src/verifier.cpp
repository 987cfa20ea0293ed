/*
 * Decides whether a server certificate is accepted by comparing its SHA-256 fingerprint with one
 * pinned for that peer, and keeps the pins in a text file. A TrustStore holds the current pins
 * plus the changes made since the last save. Verification may add a pin in memory only;
 * save_new_pins later writes it out by merging those changes into the file's present content. The
 * shared store's mutex covers both steps, and an exception during a change marks the store as
 * poisoned, after which both refuse to use it.
 */
#include "wirebench/tls/verifier.hpp"

#include "fs_util.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace wb::tls {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTrustFileCap = 16 * 1024 * 1024;
constexpr const char* kTrustFile = "trusted.txt";

// Returns -1 for anything that is not a hex digit, which parse relies on to reject the text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unset variable and an empty one give the same result, so callers need only test for empty.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Fingerprint Fingerprint::of_der(std::span<const std::uint8_t> der) {
    Fingerprint fp;
    unsigned int len = 0;
    // Hashes the whole certificate, not just its key, so a renewed certificate counts as changed
    // even if the key stayed the same.
    EVP_Digest(der.data(), der.size(), fp.bytes.data(), &len, EVP_sha256(), nullptr);
    return fp;
}

std::optional<Fingerprint> Fingerprint::parse(std::string_view text) {
    std::string digits;
    for (char c : text) {
        // Separators are skipped wherever they stand, so colon text, plain hex and spaced groups
        // all parse alike.
        if (c == ' ' || c == '-' || c == ':') continue;
        digits += c;
    }
    // 32 bytes need exactly 64 digits; this check also keeps the indexing below in range.
    if (digits.size() != 64) return std::nullopt;
    Fingerprint fp;
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hex_value(digits[2 * i]);
        int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example, "4A" gives 4 * 16 + 10 = 74.
        fp.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return fp;
}

std::string Fingerprint::to_hex() const { return hex_bytes(bytes, ""); }

std::string Fingerprint::to_colon_text() const { return hex_bytes(bytes, ":"); }

// ---------------------------------------------------------------------------------------------

std::string to_string(const DataDirError& e) {
    if (e.kind == DataDirError::Kind::NoPlatformDir) return "no platform data directory";
    return fmt::format("{}: {}", e.context, e.system_text);
}

std::expected<fs::path, DataDirError> data_dir_join(std::string_view sub) {
    std::string own = env_text("WIREBENCH_DATA_DIR");
    // The override is used as it is, without a "WireBench" level. A value that is not valid UTF-8
    // is passed over, not reported.
    if (!own.empty() && detail::is_valid_utf8(own)) return fs::path(own) / sub;

    fs::path base;
    std::string xdg = env_text("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as it would make the location depend on the working
    // directory.
    if (!xdg.empty() && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        std::string home = env_text("HOME");
        if (home.empty()) {
            // Without HOME, the user database supplies the home directory.
            if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
        }
        if (home.empty()) return std::unexpected(DataDirError::no_platform_dir());
        base = fs::path(home) / ".local" / "share";
    }
    // With HOME=/home/u and no other variable set, "tls" gives /home/u/.local/share/WireBench/tls.
    return base / "WireBench" / sub;
}

// ---------------------------------------------------------------------------------------------

TrustStore TrustStore::parse(std::string_view text) {
    TrustStore store;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        // The last line may lack a newline; the empty view then ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

        std::string line = trim_unicode_space(raw);
        if (line.empty() || line.front() == '#') continue;
        std::size_t sep = line.find('\t');
        // A tab wins over a space, so a key written with a tab may itself contain spaces. With a
        // space, the key ends at the first one, and later spaces belong to the fingerprint, where
        // they are skipped.
        if (sep == std::string::npos) sep = line.find(' ');
        if (sep == std::string::npos) continue;
        std::string key = trim_unicode_space(std::string_view(line).substr(0, sep));
        std::string value = trim_unicode_space(std::string_view(line).substr(sep + 1));
        auto fp = Fingerprint::parse(value);
        // A malformed line is dropped without failing the load.
        if (!fp || key.empty()) continue;
        // If a key occurs twice, the later line wins.
        store.entries_[key] = *fp;
    }
    return store;
}

// Writes what parse reads back. Comments and skipped lines are not kept in the store, so they
// disappear from the file on the next save.
std::string TrustStore::to_text() const {
    std::string out;
    for (const auto& [key, fp] : entries_) {
        out += key;
        out += '\t';
        out += fp.to_hex();
        out += '\n';
    }
    return out;
}

std::expected<TrustStore, DataDirError> TrustStore::load(const fs::path& dir) {
    fs::path path = dir / kTrustFile;
    auto bytes = detail::read_file(path, kTrustFileCap);
    if (!bytes) {
        // A missing file is a normal first start. Other errors must not look like an empty store,
        // because save would then write the file without the pins it held.
        if (bytes.error() == std::errc::no_such_file_or_directory) return TrustStore();
        return std::unexpected(DataDirError::io("read " + path.string(), detail::system_text(bytes.error())));
    }
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!detail::is_valid_utf8(text))
        return std::unexpected(DataDirError::io("read " + path.string(), "stream did not contain valid UTF-8"));
    return parse(text);
}

std::expected<void, DataDirError> TrustStore::save(const fs::path& dir, TrustStore& store) {
    // The directory must exist before the lock on it can be taken.
    if (auto ec = detail::make_private_dirs(dir))
        return std::unexpected(DataDirError::io("create " + dir.string(), detail::system_text(ec)));
    fs::path path = dir / kTrustFile;

    // Writers of one file take turns, in this process and across processes, and each applies
    // only its own changes to what the others left on disk.
    auto file_mutex = detail::process_file_mutex(path);
    std::lock_guard process_lock(*file_mutex);
    auto dir_lock = detail::DirLock::lock(dir, true);
    if (!dir_lock) return std::unexpected(DataDirError::io("write " + path.string(), detail::system_text(dir_lock.error())));

    // Read again under both locks, because the file may have changed since this store was loaded.
    auto on_disk = load(dir);
    if (!on_disk) return std::unexpected(on_disk.error());
    Entries merged = std::move(on_disk->entries_);
    // A change holding a fingerprint sets the pin, an empty one removes it. With a and b on disk,
    // and changes that remove b and add c, the file ends up with a and c.
    for (const auto& [key, change] : store.changes_) {
        if (change) merged[key] = *change;
        else merged.erase(key);
    }
    TrustStore result;
    result.entries_ = std::move(merged);
    std::string text = result.to_text();
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto ec = detail::write_file_atomic(path, bytes, 0600))
        return std::unexpected(DataDirError::io("write " + path.string(), detail::system_text(ec)));
    // The store also takes over pins that others wrote. Its changes are cleared only after the
    // write succeeded, so a failed save can be repeated.
    store.entries_ = std::move(result.entries_);
    store.changes_.clear();
    return {};
}

PinCheck TrustStore::check(const std::string& key, const Fingerprint& fp) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {PinCheck::Kind::NotPinned, std::nullopt};
    if (it->second == fp) return {PinCheck::Kind::Match, std::nullopt};
    // Hands back the pinned fingerprint so that the error can show both values.
    return {PinCheck::Kind::Changed, it->second};
}

void TrustStore::insert(std::string key, const Fingerprint& fp) {
    // Copies the key before the next line moves it; in the other order the change would be filed
    // under a moved-from key.
    changes_[key] = fp;
    entries_[std::move(key)] = fp;
}

bool TrustStore::remove(const std::string& key) {
    // Recorded even if this store lacks the key, so that save also deletes a pin another process
    // added. The result tells only whether it was present here.
    changes_[key] = std::nullopt;
    return entries_.erase(key) > 0;
}

TrustStorePtr share_trust_store(TrustStore store) {
    auto shared = std::make_shared<SharedTrustStore>();
    shared->store = std::move(store);
    return shared;
}

// ---------------------------------------------------------------------------------------------

std::expected<void, TlsError> PinnedServerCert::verify_server_cert(std::span<const std::uint8_t> end_entity_der) const {
    Fingerprint presented = Fingerprint::of_der(end_entity_der);
    // Held from the check through the insert, so two simultaneous first connections cannot both
    // find the peer unpinned.
    std::lock_guard lock(store_->mutex);
    if (store_->poisoned) return std::unexpected(TlsError::general("trust store lock poisoned"));
    PinCheck check = store_->store.check(peer_, presented);
    switch (check.kind) {
    case PinCheck::Kind::Match: return {};
    case PinCheck::Kind::NotPinned:
        // Applies to unknown peers only; a changed fingerprint is refused even with this option
        // on.
        if (trust_on_first_use_) {
            try {
                store_->store.insert(peer_, presented);
            } catch (...) {
                // insert updates two containers, and an exception in between may leave them
                // disagreeing, so the store is barred from further use.
                store_->poisoned = true;
                throw;
            }
            return {};
        }
        return std::unexpected(TlsError::general(
            fmt::format("no pinned fingerprint for {} (presented {})", peer_, presented.to_colon_text())));
    case PinCheck::Kind::Changed:
        return std::unexpected(TlsError::general(fmt::format("certificate fingerprint changed for {}: pinned {}, presented {}",
                                                             peer_, check.pinned->to_colon_text(),
                                                             presented.to_colon_text())));
    }
    return std::unexpected(TlsError::general("unreachable pin state"));
}

TlsResult<void> save_new_pins(const std::optional<PinSave>& pin_save) {
    // Having nowhere to save is not an error.
    if (!pin_save || !pin_save->store) return {};
    auto& shared = *pin_save->store;
    std::lock_guard lock(shared.mutex);
    if (shared.poisoned) return fail_setup("trust store lock poisoned");
    // Avoids touching the directory or its lock when no pin was added or removed.
    if (!shared.store.has_unsaved_changes()) return {};
    try {
        // The mutex stays held during the file work, so certificate checks on this store wait
        // until the save is done.
        auto saved = TrustStore::save(pin_save->dir, shared.store);
        // An ordinary save error does not poison the store, and the pins remain marked as unsaved.
        if (!saved) return fail_setup(to_string(saved.error()));
    } catch (...) {
        shared.poisoned = true;
        throw;
    }
    return {};
}

}  // namespace wb::tls
