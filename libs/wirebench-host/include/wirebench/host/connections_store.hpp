#pragma once
// The connection store: every stored Connection, one file per record in the `connections`
// directory, held in memory in an ordered map from id to record behind one blocking mutex.
//
// Opening reads the directory once; nothing watches it afterwards. Every other operation works
// on the map and takes the mutex only for the length of its copy, never across a wait.

#include "wirebench/core/comm.hpp"
#include "wirebench/host/records/connection.hpp"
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
    };
    Kind kind = Kind::Io;
    std::string text;    // the message, id or name the kind carries
    std::string second;  // IoTypeChanged only: the attempted driver name

    static ConnectionStoreError io(std::string message) { return {Kind::Io, std::move(message), {}}; }
    static ConnectionStoreError json(std::string message) { return {Kind::Json, std::move(message), {}}; }
    static ConnectionStoreError not_found(std::string id) { return {Kind::NotFound, std::move(id), {}}; }
    friend bool operator==(const ConnectionStoreError&, const ConnectionStoreError&) = default;
};

// The text callers hand on to the front end.
std::string to_string(const ConnectionStoreError& e);

class ConnectionStore {
public:
    // Creates `dir` (and its parents, mode 0700) when missing and loads every "*.json" file in
    // it (the extension compared exactly) as one Connection filed under its own id; a later file
    // with the same id replaces an earlier one. A file that is valid JSON but no object is
    // skipped. A file that is not a Connection but an object with top-level "hostname"/"port" and
    // no "connection" is brought up to date (those keys moved into "connection") and rewritten in
    // the current form; a failed rewrite is ignored. Fails with Io when the directory cannot be
    // made or listed or a file cannot be read (or is larger than kMaxConnectionFileBytes), and
    // with Json when a file is not JSON or does not read as a Connection even after the update.
    static std::expected<std::shared_ptr<ConnectionStore>, ConnectionStoreError> open(const std::filesystem::path& dir,
                                                                                        Registry registry);

    ConnectionStore(std::filesystem::path dir, Registry registry);

    const std::filesystem::path& dir() const { return dir_; }
    const Registry& registry() const { return registry_; }

    // A copy of the record with exactly this id, or NotFound carrying the id.
    std::expected<Connection, ConnectionStoreError> get(std::string_view id) const;

    // One row per record, newest `updatedAt` first; rows with equal `updatedAt` in id order.
    std::vector<ConnectionSummary> summaries() const;

private:
    friend struct ConnectionStoreAccess;  // the loader of open()
    std::filesystem::path dir_;
    Registry registry_;
    mutable std::mutex mutex_;
    std::map<std::string, Connection, std::less<>> records_;
};

using ConnectionStorePtr = std::shared_ptr<ConnectionStore>;

// The list row of one record: isServer from the transport's factory (false without one), the
// address and target texts read from the transport settings, the variable and write counts.
ConnectionSummary summarize_connection(const Connection& record, std::span<const CommFactory* const> factories);

}  // namespace wb::host
