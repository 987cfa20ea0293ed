#pragma once
// Certificate pinning: fingerprints, the trust store and its file, the pinning verifier, and the
// data directory the stores live in.

#include "wirebench/tls/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wb::tls {

// ---------------------------------------------------------------------------------------------
// Fingerprint: the SHA-256 digest of a certificate's DER encoding (or of an SSH host key).

struct Fingerprint {
    std::array<std::uint8_t, 32> bytes{};

    static Fingerprint of_der(std::span<const std::uint8_t> der);
    // Lenient reading: spaces, "-" and ":" are dropped; what remains must be exactly 64 hex digits.
    static std::optional<Fingerprint> parse(std::string_view text);

    std::string to_hex() const;         // 64 lowercase hex digits
    std::string to_colon_text() const;  // "ab:cd:..." (95 characters)
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// ---------------------------------------------------------------------------------------------
// DataDirError: failures of directory and file work.

struct DataDirError {
    enum class Kind : std::uint8_t {
        NoPlatformDir,  // "no platform data directory"
        Io,             // "{context}: {system text}"
    };
    Kind kind = Kind::Io;
    std::string context;      // "read <path>", "create <dir>" or "write <path>"
    std::string system_text;

    static DataDirError no_platform_dir() { return {Kind::NoPlatformDir, {}, {}}; }
    static DataDirError io(std::string context, std::string system_text) {
        return {Kind::Io, std::move(context), std::move(system_text)};
    }
    friend bool operator==(const DataDirError&, const DataDirError&) = default;
};

std::string to_string(const DataDirError& e);

// <data dir>/<sub>. The data directory is WIREBENCH_DATA_DIR when set and not empty, else
// $XDG_DATA_HOME (default ~/.local/share) joined with "WireBench". Creates nothing.
std::expected<std::filesystem::path, DataDirError> data_dir_join(std::string_view sub);

// ---------------------------------------------------------------------------------------------
// TrustStore: pinned fingerprints by peer key ("host:port" for TLS), kept in <dir>/trusted.txt.
//
// The file holds one "key<TAB>hex fingerprint" line per pin in key order. Reading is lenient:
// CR LF, surrounding white space, blank and "#" lines, a space instead of the TAB, and colon or
// dash separated fingerprints are accepted; any other malformed line is skipped.
//
// A store remembers what it changed since it was loaded or last saved; a save applies exactly
// those changes to the file as it is on disk at that moment, so pins that another connection
// saved meanwhile are kept and a pin removed meanwhile is not written back.

struct PinCheck {
    enum class Kind : std::uint8_t { Match, NotPinned, Changed };
    Kind kind = Kind::NotPinned;
    std::optional<Fingerprint> pinned;  // Changed: the fingerprint on record
};

class TrustStore {
public:
    using Entries = std::map<std::string, Fingerprint>;  // ordered by the keys' bytes

    // A missing file is an empty store.
    static std::expected<TrustStore, DataDirError> load(const std::filesystem::path& dir);
    // Creates dir (0700) if needed, merges this store's changes into the file on disk and
    // replaces the file atomically. On success the store holds the merged entries.
    static std::expected<void, DataDirError> save(const std::filesystem::path& dir, TrustStore& store);

    static TrustStore parse(std::string_view text);
    std::string to_text() const;

    PinCheck check(const std::string& key, const Fingerprint& fp) const;
    void insert(std::string key, const Fingerprint& fp);  // adds or replaces
    bool remove(const std::string& key);
    const Entries& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool has_unsaved_changes() const { return !changes_.empty(); }

private:
    Entries entries_;
    std::map<std::string, std::optional<Fingerprint>> changes_;  // nullopt: removed
};

// A store shared between the verifier of a handshake and the code that saves it.
struct SharedTrustStore {
    std::mutex mutex;
    TrustStore store;
    bool poisoned = false;  // a holder failed while holding the lock
};
using TrustStorePtr = std::shared_ptr<SharedTrustStore>;

TrustStorePtr share_trust_store(TrustStore store);

// ---------------------------------------------------------------------------------------------
// PinnedServerCert: accepts a peer by the fingerprint of its end-entity certificate. Dates, names
// and intermediates are not looked at; the engine still checks the handshake signature against
// the presented certificate's key.

class PinnedServerCert {
public:
    PinnedServerCert(TrustStorePtr store, std::string peer, bool trust_on_first_use)
        : store_(std::move(store)), peer_(std::move(peer)), trust_on_first_use_(trust_on_first_use) {}

    // Match: accepted. Not pinned: pinned in memory and accepted with trust on first use, else
    // refused. Changed: refused; the store keeps the old pin.
    std::expected<void, TlsError> verify_server_cert(std::span<const std::uint8_t> end_entity_der) const;

    const std::string& peer() const { return peer_; }
    const TrustStorePtr& store() const { return store_; }
    bool trust_on_first_use() const { return trust_on_first_use_; }

private:
    TrustStorePtr store_;
    std::string peer_;
    bool trust_on_first_use_;
};

// What a TLS client keeps to save the pins its handshake learnt.
struct PinSave {
    std::filesystem::path dir;
    TrustStorePtr store;
    std::size_t entries_at_start = 0;
};

// Called after a successful handshake: writes the store when the handshake pinned something.
// Failures are Setup errors with the DataDirError text.
TlsResult<void> save_new_pins(const std::optional<PinSave>& pin_save);

}  // namespace wb::tls
