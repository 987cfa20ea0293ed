#pragma once
// The connection store: every stored Connection, one file per record in the `connections`
// directory, held in memory in an ordered map from id to record behind one blocking mutex.
//
// Opening reads the directory once; nothing watches it afterwards. Readers (get, summaries) take
// the records mutex only for the length of their copy. Changing operations are serialised with
// each other by a second mutex held over their file work, and change the map only after the file
// is in place: a failed write leaves memory and disk as they were, and two saves of one record
// never leave memory and file disagreeing.
//
// Record files: "<id>.json" holding Connection::serialize_pretty(), written through
// "<id>.json.tmp" (created 0600, forced to the disk, renamed over the record file). Only ids that
// are safe file names are ever stored (connection_id_is_safe), so two records never share a file.

#include "wirebench/core/comm.hpp"
#include "wirebench/host/records/connection.hpp"
#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/records/results.hpp"
#include "wirebench/host/registry.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {

// A record file larger than this is refused at opening rather than read whole into memory.
inline constexpr std::uint64_t kMaxConnectionFileBytes = 64ull * 1024 * 1024;

struct ConnectionStoreError {
    enum class Kind : std::uint8_t {
        Io,                // "io: {}"
        Json,              // "json: {}"
        NotFound,          // "connection {} not found"
        IoTypeChanged,     // "cannot change I/O type after creation (was {}, attempted {})"
        UnknownIoSystem,   // "unknown I/O system: {}"
        UnknownTransport,  // "unknown transport: {}"
        InvalidId,         // "connection id \"{}\" cannot be used as a file name" (JSON-escaped)
    };
    Kind kind = Kind::Io;
    std::string text;    // the message, id or name the kind carries
    std::string second;  // IoTypeChanged only: the attempted driver name

    static ConnectionStoreError io(std::string message) { return {Kind::Io, std::move(message), {}}; }
    static ConnectionStoreError json(std::string message) { return {Kind::Json, std::move(message), {}}; }
    static ConnectionStoreError not_found(std::string id) { return {Kind::NotFound, std::move(id), {}}; }
    static ConnectionStoreError invalid_id(std::string id) { return {Kind::InvalidId, std::move(id), {}}; }
    friend bool operator==(const ConnectionStoreError&, const ConnectionStoreError&) = default;
};

// The text callers hand on to the front end.
std::string to_string(const ConnectionStoreError& e);

// The transport settings a new connection of `io` over `factory` starts with: the transport's
// defaults, on the driver's own port for that transport when it declares one (default_ports):
// the "port" member, or the port of a WebSocket "endpoint".
nlohmann::json new_transport_settings(const CommFactory& factory, const IoSystem& io);

// "ws://127.0.0.1:502/mqtt" with the port replaced ("ws://127.0.0.1:1883/mqtt"), or given where
// the URL has none; a text without "://" is returned unchanged.
std::string endpoint_with_port(std::string_view endpoint, std::uint16_t port);

class ConnectionStore {
public:
    // Creates `dir` (and its parents, mode 0700) when missing and loads every "*.json" file in
    // it (the extension compared exactly; "*.json.tmp" of an interrupted write is not one) as
    // one Connection filed under its own id.
    //
    // One bad file never stops the opening: a file that cannot be read, is not JSON, does not
    // read as a Connection, or carries an id that is not a safe file name is skipped with one
    // "[wirebench] " line on standard error naming the file and the reason, and left as it is.
    // A file that is valid JSON but no object is skipped silently. An object with top-level
    // "hostname"/"port" and no "connection" is brought up to date (those keys moved into
    // "connection") and rewritten in the current form; a failed rewrite is reported the same way
    // and the record still loads. Two files with one id: the one modified last wins (equal times:
    // the file named after the id, else the later name in byte order), with a warning line; the
    // other file is left as it is. A record read from a file not named after its id is written to
    // its own file and the other file removed once that write succeeded; when its own file exists
    // (holding an older copy) or the move fails, that happens at its next save instead. Fails with
    // Io only when the directory cannot be made or listed.
    static std::expected<std::shared_ptr<ConnectionStore>, ConnectionStoreError> open(const std::filesystem::path& dir,
                                                                                        Registry registry);

    ConnectionStore(std::filesystem::path dir, Registry registry);

    const std::filesystem::path& dir() const { return dir_; }
    const Registry& registry() const { return registry_; }

    // A copy of the record with exactly this id, or NotFound carrying the id.
    std::expected<Connection, ConnectionStoreError> get(std::string_view id) const;

    // One row per record, newest `updatedAt` first; rows with equal `updatedAt` in id order.
    std::vector<ConnectionSummary> summaries() const;

    // A new record for the driver `input.io_name` (UnknownIoSystem when the registry has none):
    // the given transport, or when none is given None for a driver that manages its own, else
    // the driver's default transport when registered, else its first supported one that is, else
    // the registry's first; UnknownTransport "(no comm types registered)" when there is none at
    // all, and UnknownTransport with the name for a given transport other than None without a
    // factory. Transport settings from new_transport_settings ({} for None), one protocol setting
    // per field the driver reads on that transport (settings_fields_for) at the driver's default
    // setting of that key when it gives one, else at its kind's default ("" / the minimum / "" /
    // false), poll period 500 ms, a new UUID v4, both time stamps now. Written, then kept; a
    // failed write keeps nothing.
    std::expected<Connection, ConnectionStoreError> create(const Registry& registry,
                                                           const CreateConnectionInput& input);
    // The same with the store's own registry.
    std::expected<Connection, ConnectionStoreError> create(const CreateConnectionInput& input);

    // Replaces the stored record with the same id, stamping `updatedAt` (createdAt is kept as
    // given). NotFound when the id is not stored; IoTypeChanged (stored name, new name) when
    // `ioName` differs; everything else, commType included, may change. A secret member that
    // carries kSecretMarker (secrets.hpp) gets the stored secret back (restore_secrets).
    std::expected<void, ConnectionStoreError> save(Connection record);

    // Gives the record the name (as given, empty accepted) and stamps `updatedAt`; the row of the
    // record afterwards. NotFound when the id is not stored. Memory changes only with the file.
    std::expected<ConnectionSummary, ConnectionStoreError> rename(std::string_view id, std::string name);

    // Deletes the record's file, then the record. An id that is not stored is no error (a file of
    // that name is still removed, unless it holds another record); a file that cannot be removed
    // fails with Io and the record stays.
    std::expected<void, ConnectionStoreError> remove(std::string_view id);

    // Stores a record that already has its id (replacing one with the same id), both time stamps
    // set to now; the record as stored. InvalidId when the id is not a safe file name. Secret
    // members carrying kSecretMarker get the secrets of a stored record with the same id, or the
    // empty text.
    std::expected<Connection, ConnectionStoreError> insert(Connection record);

private:
    friend struct ConnectionStoreAccess;  // the loader of open()

    // Writes the record's file; once it is in place, removes the file the record was loaded from
    // when that had another name. Caller holds write_mutex_.
    std::expected<void, ConnectionStoreError> write_record(const Connection& record);

    std::filesystem::path dir_;
    Registry registry_;
    // Held by the changing operations from their lookup to their change of the map.
    std::mutex write_mutex_;
    mutable std::mutex mutex_;
    std::map<std::string, Connection, std::less<>> records_;
    // id -> the file a record was loaded from, where that is not its own file name. Guarded by
    // write_mutex_.
    std::map<std::string, std::filesystem::path, std::less<>> loaded_from_;
};

using ConnectionStorePtr = std::shared_ptr<ConnectionStore>;

// The list row of one record: isServer from the transport's factory (false without one), the
// address and target texts read from the transport settings, the variable and write counts.
ConnectionSummary summarize_connection(const Connection& record, std::span<const CommFactory* const> factories);

// True when a record with this id can have a file of its own: not empty, no "/", "\", "..",
// or NUL, and not the name of the shared file of unsafe keys ("__invalid__").
bool connection_id_is_safe(std::string_view id);

// The file of a key: "<dir>/__invalid__.json" for a key holding "/", "\" or "..", else
// "<dir>/<key>.json".
std::filesystem::path store_file_path(const std::filesystem::path& dir, std::string_view key);

// The file text of a record (two-space pretty JSON, no final line break).
std::string connection_to_pretty_json(const Connection& record);

// Milliseconds since the UNIX epoch; 0 when the clock reads earlier.
std::uint64_t timestamp_ms();

}  // namespace wb::host
