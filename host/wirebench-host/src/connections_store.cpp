/*
 * Keeps connection records as one JSON file each in a directory and serves reads from memory.
 * Opening the directory brings old records up to date, settles which file counts when several hold
 * the same id, and moves records into the file named after their id. Later changes go to disk
 * first and reach the in-memory map only once that has succeeded, so a failed write leaves the map
 * as it was. A change takes write_mutex_ first and holds it to the end, which also covers the
 * table of records loaded from files of another name. The second lock, mutex_, guards the map for
 * short steps only, so readers do not wait for the disk.
 */
#include "wirebench/host/connections_store.hpp"

#include "stores/store_files.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/host/secrets.hpp"
#include "wirebench/host/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <variant>

#include <unistd.h>

namespace wb::host {

namespace fs = std::filesystem;

// The text member carries the detail of the kind: an id, a name or a whole message. Only
// IoTypeChanged uses the second one, for the attempted I/O type next to the stored one.
std::string to_string(const ConnectionStoreError& e) {
    using K = ConnectionStoreError::Kind;
    switch (e.kind) {
    case K::Io: return fmt::format("io: {}", e.text);
    case K::Json: return fmt::format("json: {}", e.text);
    case K::NotFound: return fmt::format("connection {} not found", e.text);
    case K::IoTypeChanged:
        return fmt::format("cannot change I/O type after creation (was {}, attempted {})", e.text, e.second);
    case K::UnknownIoSystem: return fmt::format("unknown I/O system: {}", e.text);
    case K::UnknownTransport: return fmt::format("unknown transport: {}", e.text);
    case K::InvalidId: {
        std::string quoted;
        // An id ends up here because it is empty, holds a separator, ".." or a NUL byte, or is the
        // reserved stem, so it is written as a JSON string instead of being printed bare.
        json::append_string(quoted, e.text);
        return fmt::format("connection id {} cannot be used as a file name", quoted);
    }
    }
    // Reached only by a value outside the named kinds; the switch has no default, which lets a
    // compiler warn when a new kind is not handled.
    return e.text;
}

namespace {

// Shared file stem for keys that may not form a path. It is refused as an id too, since such a
// record would land in the same file as the escaping keys.
constexpr std::string_view kInvalidKeyStem = "__invalid__";

// The test is on plain substrings, so "a..b" is refused although it names no parent directory.
// Both slash styles count on every platform.
bool key_escapes(std::string_view key) {
    return key.find('/') != std::string_view::npos || key.find('\\') != std::string_view::npos ||
           key.find("..") != std::string_view::npos;
}

// An old record keeps its address at the top level; it belongs in the "connection" object.
void move_address_into_connection(nlohmann::json& object) {
    // A record that already has the object is current; a top-level "port" beside it then stays
    // where it is.
    if (object.contains("connection")) return;
    nlohmann::json connection = nlohmann::json::object();
    // Each key moves on its own, so a record with only a hostname is brought up to date as well.
    for (const char* key : {"hostname", "port"}) {
        auto it = object.find(key);
        if (it == object.end()) continue;
        connection[key] = std::move(*it);
        object.erase(it);
    }
    // Nothing is added when no address was found, which leaves the object exactly as it was read.
    if (!connection.empty()) object["connection"] = std::move(connection);
}

// What one file of the directory gives.
struct Loaded {
    std::optional<Connection> record;  // none: skip the file
    std::string problem;               // why a file is skipped; empty for a silent skip
};

// Reads one file in up to two passes. The typed reading is enough for a current record; the
// generic JSON reading runs only when the typed one failed or its "connection" came out empty
// while the text mentions an address key. An old record with its address at the top level is
// converted and written back to the same file, so the next start takes the short way.
Loaded load_record(const fs::path& path) {
    auto text = store_files::read_whole(path, kMaxConnectionFileBytes);
    // The size limit applies here: a file that cannot be read whole within it is skipped with the
    // reader's message as the problem.
    if (!text) return {std::nullopt, text.error()};
    auto record = Connection::from_json_text(*text);
    // A record without "connection" reads as one with an empty object; an old one with its
    // address at the top level must still be brought up to date rather than lose the address.
    if (record && !record->connection.empty()) return {std::move(*record), {}};
    // Without either key anywhere in the text there is nothing to bring up to date, and the
    // second reading is skipped.
    const bool mentions_address =
        text->find("\"hostname\"") != std::string::npos || text->find("\"port\"") != std::string::npos;
    // The text search can hit a key nested elsewhere, for example a setting called "port". That
    // costs a second parse but does not change the result, because the check on the top-level keys
    // below decides.
    if (record && !mentions_address) return {std::move(*record), {}};

    auto value = json::parse(*text);
    if (!value) return {std::nullopt, fmt::format("not JSON: {}", value.error().text())};
    // Valid JSON that is not an object, such as a list, gives neither record nor problem, so the
    // caller passes over it without a warning.
    if (!value->is_object()) return {};
    const bool old_address = !value->contains("connection") && (value->contains("hostname") || value->contains("port"));
    // The typed record is good as it stands when the address keys turned out not to be at the top
    // level, or when "connection" is present and merely empty.
    if (record && !old_address) return {std::move(*record), {}};
    move_address_into_connection(*value);
    auto migrated = Connection::from_json_value(*value);
    if (!migrated) return {std::nullopt, fmt::format("not a connection: {}", migrated.error())};
    // A record with an unsafe id is not written back; open() refuses it right after this and its
    // file stays untouched.
    if (connection_id_is_safe(migrated->id)) {
        auto rewritten =
            store_files::write_atomically(path, store_files::temp_path_of(path), connection_to_pretty_json(*migrated));
        // Failing to write back is only a warning: the converted record is still used, and the
        // conversion is repeated at the next start.
        if (!rewritten) {
            store_files::warn(fmt::format("connections: {} was loaded but could not be brought up to date: {}",
                                          path.string(), rewritten.error()));
        }
    }
    return {std::move(*migrated), {}};
}

// A file that holds a record, and when it was last changed.
struct Candidate {
    Connection record;
    fs::path path;
    // Holds the minimum time when the file system could not tell, so such a file loses to one with
    // a later time.
    fs::file_time_type modified;
};

// Which of two files with the same id is kept: the newer one; at equal times the file named after
// the id, else the later name, so the outcome never depends on the order of the listing.
bool wins_over(const Candidate& a, const Candidate& b) {
    // With different times nothing else matters, not even a file name that matches the id.
    if (a.modified != b.modified) return a.modified > b.modified;
    // Example for id "a" at equal times: "a.json" beats "z.json", and between "b.json" and
    // "c.json" the later name, "c.json", is kept.
    const std::string own = a.record.id + ".json";
    const bool a_own = a.path.filename() == own;
    const bool b_own = b.path.filename() == own;
    if (a_own != b_own) return a_own;
    return a.path.filename().string() > b.path.filename().string();
}

// Start value for a settings field the driver gives no default for. An integer takes the lower end
// of its range rather than 0, so a field with the range 1 to 247 starts at 1 and is valid from the
// outset.
nlohmann::json default_of(const FieldType& type) {
    return std::visit(
        [](const auto& kind) -> nlohmann::json {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, FieldInteger>) return kind.min;
            else if constexpr (std::is_same_v<K, FieldBool>) return false;
            else return std::string();
        },
        type);
}

// The transport a new record gets when the caller names none.
std::expected<CommType, ConnectionStoreError> choose_transport(const Registry& registry, const IoSystem& system) {
    // Such a system does its own communication, so the registry is not consulted and an empty one
    // is no error.
    if (system.manages_own_transport()) return CommType::None;
    const auto& factories = registry.comm_factories;
    const CommType preferred = system.default_comm_type();
    // The order of choice is the system's default transport, then the first supported one in the
    // system's own order, each only if a factory for it is registered.
    if (has_comm_type(factories, preferred)) return preferred;
    for (const CommType t : system.supported_comm_types()) {
        if (has_comm_type(factories, t)) return t;
    }
    // Last resort: the first registered factory, even though the system did not list it. The call
    // fails only when no factory is registered at all.
    if (!factories.empty()) return factories.front()->comm_type();
    return std::unexpected(ConnectionStoreError{ConnectionStoreError::Kind::UnknownTransport,
                                                "(no comm types registered)", {}});
}

std::string text_member(const nlohmann::json& settings, std::string_view key) {
    return setting_str(settings, key).value_or("");
}

}  // namespace

// Guards each write and each removal by id. Besides the path characters it refuses the empty id,
// whose file would be just ".json", and a NUL byte, which would cut the name short when the path
// reaches the system calls as a C string.
bool connection_id_is_safe(std::string_view id) {
    return !id.empty() && !key_escapes(id) && id.find('\0') == std::string_view::npos && id != kInvalidKeyStem;
}

// Never fails: a key that could leave the directory is mapped to the shared "__invalid__.json"
// inside it. Callers that must not touch that shared file check connection_id_is_safe first.
fs::path store_file_path(const fs::path& dir, std::string_view key) {
    if (key_escapes(key)) return dir / fmt::format("{}.json", kInvalidKeyStem);
    return dir / fmt::format("{}.json", key);
}

std::string connection_to_pretty_json(const Connection& record) {
    std::string out;
    out.reserve(128);
    json::TextWriter w(out, json::Style::Pretty);
    json::write(w, record);
    return out;
}

std::uint64_t timestamp_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 counts as 0; the cast alone would turn the negative number into a
    // huge unsigned one.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ConnectionStore::ConnectionStore(fs::path dir, Registry registry) : dir_(std::move(dir)), registry_(std::move(registry)) {}

// Puts a loaded candidate into the private members of the store. It takes no lock, which works
// because open() has not yet handed the store to anyone.
struct ConnectionStoreAccess {
    static void file(ConnectionStore& store, Candidate c) {
        std::string id = c.record.id;
        // Only a record whose file is not named after its id gets an entry. The entry tells the
        // next write or removal which other file has to go as well. The id was copied before this
        // because the record is moved away in the next step.
        if (c.path.filename() != store_file_path(store.dir_, id).filename()) store.loaded_from_.insert_or_assign(id, c.path);
        store.records_.insert_or_assign(std::move(id), std::move(c.record));
    }
};

// Works in two passes. The first reads the whole directory and keeps one candidate per id; the
// second moves winners to their own file names and fills the store. Moving during the first pass
// could settle on a file that a later, newer one beats. A bad file costs a warning at most, while
// a directory that cannot be created or listed fails the call.
std::expected<std::shared_ptr<ConnectionStore>, ConnectionStoreError> ConnectionStore::open(const fs::path& dir,
                                                                                              Registry registry) {
    if (auto made = store_files::make_private_dirs(dir); !made) {
        return std::unexpected(ConnectionStoreError::io(made.error()));
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ConnectionStoreError::io(fmt::format("{}: {}", dir.string(), ec.message())));

    std::map<std::string, Candidate, std::less<>> kept;
    // A failed increment turns the iterator into the end iterator, so the loop simply stops; the
    // check of ec after it tells that apart from a complete listing.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        if (path.extension() != ".json") continue;
        Loaded loaded = load_record(path);
        if (!loaded.record) {
            if (!loaded.problem.empty()) {
                store_files::warn(fmt::format("connections: skipped {}: {}", path.string(), loaded.problem));
            }
            continue;
        }
        // The id comes from the file's content, not its name, so it has to pass the same check as
        // any other before a path is built from it.
        if (!connection_id_is_safe(loaded.record->id)) {
            store_files::warn(fmt::format("connections: skipped {}: {}", path.string(),
                                          to_string(ConnectionStoreError::invalid_id(loaded.record->id))));
            continue;
        }
        // A separate error code keeps a failed time query from looking like a failed listing.
        std::error_code time_ec;
        const auto modified = fs::last_write_time(path, time_ec);
        Candidate c{std::move(*loaded.record), path, time_ec ? fs::file_time_type::min() : modified};
        auto same = kept.find(c.record.id);
        if (same == kept.end()) {
            std::string id = c.record.id;
            kept.emplace(std::move(id), std::move(c));
            continue;
        }
        const bool newer = wins_over(c, same->second);
        // Both names refer into the candidates, so the warning has to be built before the newer
        // candidate is moved over the kept one.
        const fs::path& winner = newer ? c.path : same->second.path;
        const fs::path& loser = newer ? same->second.path : c.path;
        store_files::warn(fmt::format("connections: {} and {} both hold connection {}; kept {}, left {} as it is",
                                      winner.string(), loser.string(), c.record.id, winner.string(), loser.string()));
        if (newer) same->second = std::move(c);
    }
    if (ec) return std::unexpected(ConnectionStoreError::io(fmt::format("{}: {}", dir.string(), ec.message())));

    // Example: "copy.json" and an older "a.json" both hold id "a". The record comes from
    // "copy.json" and stays there for now, because "a.json" exists. The next save writes "a.json"
    // and then deletes "copy.json".
    auto store = std::make_shared<ConnectionStore>(dir, std::move(registry));
    for (auto& [id, c] : kept) {
        const fs::path own = store_file_path(dir, id);
        std::error_code exists_ec;
        // A record in a file of another name moves to its own, unless a file there (an older copy
        // of the same id) would be overwritten; then it moves on its next save.
        if (c.path != own && !fs::exists(own, exists_ec) && !exists_ec) {
            // The new file is complete before the old one is unlinked. A stop in between leaves
            // two files with the same id, which the next open sorts out, rather than none.
            auto moved = store_files::write_atomically(own, store_files::temp_path_of(own), connection_to_pretty_json(c.record));
            if (moved && ::unlink(c.path.c_str()) == 0) {
                store_files::sync_dir(dir);
                // Changed only after both steps worked. If the unlink failed, the path still names
                // the old file, so the record is entered in loaded_from_ and the removal is tried
                // again with its next write.
                c.path = own;
            } else {
                store_files::warn(fmt::format("connections: {} could not be moved to {}: {}", c.path.string(), own.string(),
                                              moved ? std::error_code(errno, std::generic_category()).message()
                                                    : moved.error()));
            }
        }
        ConnectionStoreAccess::file(*store, std::move(c));
    }
    return store;
}

// Hands out a copy made under the lock, so the caller can keep or change it while other threads go
// on saving; changes take effect only through save().
std::expected<Connection, ConnectionStoreError> ConnectionStore::get(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::unexpected(ConnectionStoreError::not_found(std::string(id)));
    return it->second;
}

std::vector<ConnectionSummary> ConnectionStore::summaries() const {
    std::vector<ConnectionSummary> rows;
    {
        std::lock_guard lock(mutex_);
        rows.reserve(records_.size());
        for (const auto& [id, record] : records_) rows.push_back(summarize_connection(record, registry_.comm_factories));
    }
    // Sorts the most recently updated first, after the lock is released. The stable sort keeps
    // rows with equal times in the order of the map, so the list does not jump between calls.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ConnectionSummary& a, const ConnectionSummary& b) { return a.updated_at > b.updated_at; });
    return rows;
}

std::string endpoint_with_port(std::string_view endpoint, std::uint16_t port) {
    const std::size_t scheme = endpoint.find("://");
    if (scheme == std::string_view::npos) return std::string(endpoint);
    const std::size_t host = scheme + 3;
    // Without a path find() gives npos, and the minimum turns that into the end of the text, so
    // the last substr is empty instead of out of range.
    const std::size_t path = std::min(endpoint.find('/', host), endpoint.size());
    std::string_view authority = endpoint.substr(host, path - host);
    // A bracketed IPv6 address keeps its colons; the port follows the closing bracket.
    const std::size_t bracket = authority.rfind(']');
    // In "[::1]" the last colon sits at 2, before the bracket at 4, so it belongs to the address
    // and nothing is cut. In "[::1]:80" the colon at 5 follows the bracket and starts the port.
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        authority = authority.substr(0, colon);
    }
    return fmt::format("{}{}:{}{}", endpoint.substr(0, host), authority, port, endpoint.substr(path));
}

// Starts from the factory's defaults for this I/O type and lays the system's usual port over them.
// Keys the factory did not supply are not added.
nlohmann::json new_transport_settings(const CommFactory& factory, const IoSystem& io) {
    nlohmann::json out = factory.default_settings(io.io_type());
    const std::optional<DefaultPorts> ports = io.default_ports(factory.comm_type());
    if (!ports || !out.is_object()) return out;
    // Only an integer is replaced. For serial transports "port" holds the name of a device as
    // text, and a number there would destroy it.
    if (out.contains("port") && out["port"].is_number_integer()) out["port"] = ports->plain;
    if (auto endpoint = setting_str(out, "endpoint")) out["endpoint"] = endpoint_with_port(*endpoint, ports->plain);
    return out;
}

std::expected<Connection, ConnectionStoreError> ConnectionStore::create(const CreateConnectionInput& input) {
    return create(registry_, input);
}

// Builds a complete record from the registry it is given and stores it. Everything that can be
// refused is settled before a lock is taken or a file written, so a failed lookup leaves no trace.
std::expected<Connection, ConnectionStoreError> ConnectionStore::create(const Registry& registry,
                                                                        const CreateConnectionInput& input) {
    const IoSystem* system = find_io_system(registry.io_systems, input.io_name);
    if (!system) return std::unexpected(ConnectionStoreError{ConnectionStoreError::Kind::UnknownIoSystem, input.io_name, {}});

    CommType comm_type = CommType::None;
    if (input.comm_type) {
        // A transport named by the caller is taken as given; the factory lookup below decides
        // whether it is known.
        comm_type = *input.comm_type;
    } else {
        auto chosen = choose_transport(registry, *system);
        if (!chosen) return std::unexpected(chosen.error());
        comm_type = *chosen;
    }
    nlohmann::json transport = nlohmann::json::object();
    if (const CommFactory* factory = find_comm_factory(registry.comm_factories, comm_type)) {
        transport = new_transport_settings(*factory, *system);
    } else if (comm_type != CommType::None) {
        return std::unexpected(ConnectionStoreError{ConnectionStoreError::Kind::UnknownTransport,
                                                    std::string(comm_type_name(comm_type)), {}});
    }

    // A field the driver's own defaults give starts with that value (what the driver assumes
    // when the key is absent), any other with its kind's.
    const IoSettings defaults = system->default_settings();
    nlohmann::json settings = nlohmann::json::object();
    // The fields depend on the chosen transport, so the transport has to be settled before the
    // settings can be filled.
    for (const FieldDescriptor& field : system->settings_fields_for(comm_type)) {
        settings[field.key] = defaults.get_setting(field.key).value_or(default_of(field.field_type));
    }

    Connection record;
    record.id = new_uuid_v4();
    record.name = input.name;
    record.io_name = input.io_name;
    record.comm_type = comm_type;
    record.connection = std::move(transport);
    record.poll_period_ms = 500;
    record.settings = std::move(settings);
    record.created_at = timestamp_ms();
    record.updated_at = record.created_at;

    // Lock order throughout the class is write_mutex_, then mutex_. The file is written with only
    // the first one held.
    std::lock_guard write_lock(write_mutex_);
    if (auto written = write_record(record); !written) return std::unexpected(written.error());
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(record.id, record);
    return record;
}

// Replaces an existing record and never creates one. The id must be known and the I/O type
// unchanged; updated_at is set here, whatever the caller put there, while created_at is stored as
// passed in.
std::expected<void, ConnectionStoreError> ConnectionStore::save(Connection record) {
    record.updated_at = timestamp_ms();
    std::lock_guard write_lock(write_mutex_);
    {
        // The check and the later insert are two separate holds of mutex_, but write_mutex_ spans
        // both, so the record cannot be removed or replaced in between.
        std::lock_guard lock(mutex_);
        auto it = records_.find(record.id);
        if (it == records_.end()) return std::unexpected(ConnectionStoreError::not_found(record.id));
        if (it->second.io_name != record.io_name) {
            return std::unexpected(
                ConnectionStoreError{ConnectionStoreError::Kind::IoTypeChanged, it->second.io_name, record.io_name});
        }
        // A record that went through a redacted view must not store the marker as its password.
        restore_secrets(record, it->second);
    }
    if (auto written = write_record(record); !written) return std::unexpected(written.error());
    std::lock_guard lock(mutex_);
    // The id is copied first because the record that owns it is moved in the same call.
    std::string id = record.id;
    records_.insert_or_assign(std::move(id), std::move(record));
    return {};
}

// Changes the name on a copy of the stored record, so neither settings nor secrets pass through
// the caller. Holding write_mutex_ from the copy to the insert keeps a concurrent save from being
// overwritten with older content.
std::expected<ConnectionSummary, ConnectionStoreError> ConnectionStore::rename(std::string_view id, std::string name) {
    std::lock_guard write_lock(write_mutex_);
    Connection record;
    {
        std::lock_guard lock(mutex_);
        auto it = records_.find(id);
        if (it == records_.end()) return std::unexpected(ConnectionStoreError::not_found(std::string(id)));
        record = it->second;
    }
    record.name = std::move(name);
    record.updated_at = timestamp_ms();
    if (auto written = write_record(record); !written) return std::unexpected(written.error());
    // Built before the record is moved into the map.
    ConnectionSummary row = summarize_connection(record, registry_.comm_factories);
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(std::string(id), std::move(record));
    return row;
}

// Deletes up to two files: the one named after the id and the one the record was loaded from. An
// id that is not known is no error, so removing twice succeeds. If an unlink fails, the record
// stays in memory and the call can be repeated.
std::expected<void, ConnectionStoreError> ConnectionStore::remove(std::string_view id) {
    std::lock_guard write_lock(write_mutex_);
    std::vector<fs::path> files;
    // An unsafe id has no file of its own: its path would be the shared file of unsafe keys.
    if (connection_id_is_safe(id)) {
        const fs::path own = store_file_path(dir_, id);
        // A file that another record was loaded from is that record's, whatever its name says.
        const bool others = std::any_of(loaded_from_.begin(), loaded_from_.end(),
                                        [&](const auto& entry) { return entry.first != id && entry.second == own; });
        // Example: "b.json" was found to hold id "a" and could not be moved. Removing "b" must
        // then leave "b.json" alone, since it is the file of "a".
        if (!others) files.push_back(own);
    }
    if (auto it = loaded_from_.find(id); it != loaded_from_.end()) files.push_back(it->second);
    for (const fs::path& file : files) {
        // A file that is already gone counts as removed, which is also what lets a repeated call
        // get past files an earlier, failed one deleted.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            const std::error_code err(errno, std::generic_category());
            return std::unexpected(ConnectionStoreError::io(fmt::format("{}: {}", file.string(), err.message())));
        }
    }
    if (!files.empty()) store_files::sync_dir(dir_);
    // Forgotten only after the files are gone; an earlier erase would lose the path needed for
    // another try.
    if (auto it = loaded_from_.find(id); it != loaded_from_.end()) loaded_from_.erase(it);
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(id); it != records_.end()) records_.erase(it);
    return {};
}

// Stores a record under the id it brings, replacing one with the same id. Unlike save() it sets
// both timestamps, and it does not compare the I/O type with that of the record it replaces.
std::expected<Connection, ConnectionStoreError> ConnectionStore::insert(Connection record) {
    if (!connection_id_is_safe(record.id)) return std::unexpected(ConnectionStoreError::invalid_id(record.id));
    record.created_at = timestamp_ms();
    record.updated_at = record.created_at;
    std::lock_guard write_lock(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        static const Connection kNone;
        auto it = records_.find(record.id);
        // Secrets are restored from the record being replaced, or from an empty one when the id is
        // new.
        restore_secrets(record, it == records_.end() ? kNone : it->second);
    }
    if (auto written = write_record(record); !written) return std::unexpected(written.error());
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(record.id, record);
    return record;
}

// The one way a record gets to disk after opening. The caller must hold write_mutex_, because
// loaded_from_ is read and changed here, and must not hold mutex_, so that readers are not held up
// by the write. It does not touch the in-memory map.
std::expected<void, ConnectionStoreError> ConnectionStore::write_record(const Connection& record) {
    if (!connection_id_is_safe(record.id)) return std::unexpected(ConnectionStoreError::invalid_id(record.id));
    const fs::path file = store_file_path(dir_, record.id);
    auto written = store_files::write_atomically(file, store_files::temp_path_of(file), connection_to_pretty_json(record));
    if (!written) return std::unexpected(ConnectionStoreError::io(written.error()));
    auto old = loaded_from_.find(record.id);
    if (old == loaded_from_.end()) return {};
    // The record now lives in its own file; the one it came from would bring the old text back.
    if (::unlink(old->second.c_str()) != 0 && errno != ENOENT) {
        const std::error_code err(errno, std::generic_category());
        store_files::warn(fmt::format("connections: {} is saved as {}, but {} could not be removed: {}", record.id,
                                      file.string(), old->second.string(), err.message()));
        // Still a success, since the new content is on disk. The entry in loaded_from_ stays, so
        // the next write or a removal tries again to delete the old file.
        return {};
    }
    store_files::sync_dir(dir_);
    loaded_from_.erase(old);
    return {};
}

// Condenses a record into the row shown in lists. The target is text for display, while the
// address is the bare remote end and stays empty for a server, which has none.
ConnectionSummary summarize_connection(const Connection& record, std::span<const CommFactory* const> factories) {
    ConnectionSummary s;
    s.id = record.id;
    s.name = record.name;
    s.io_name = record.io_name;
    s.comm_type = record.comm_type;
    s.updated_at = record.updated_at;
    s.variable_count = record.variables.size();
    s.write_count = static_cast<std::uint64_t>(
        std::count_if(record.variables.begin(), record.variables.end(), [](const VariableDef& v) { return v.write; }));

    const nlohmann::json& settings = record.connection;
    const CommFactory* factory = find_comm_factory(factories, record.comm_type);
    // Without a registered factory the record counts as a client.
    s.is_server = factory && factory->is_server();

    const auto port = setting_int(settings, "port");
    switch (record.comm_type) {
    case CommType::Serial:
    // Example: port "ttyUSB0" with 9600 baud gives "ttyUSB0 @9600"; without a name it is "@9600",
    // and without a positive baud rate just "ttyUSB0".
    case CommType::WebSerial: {
        const std::string name = text_member(settings, "port");
        const std::int64_t baud = setting_int(settings, "baudRate").value_or(0);
        if (!s.is_server) s.address = name;
        if (!name.empty() && baud > 0) s.target = fmt::format("{} @{}", name, baud);
        else if (!name.empty()) s.target = name;
        else if (baud > 0) s.target = fmt::format("@{}", baud);
        break;
    }
    case CommType::WebSocket:
    case CommType::WsServer:
    case CommType::WebRtc:
    case CommType::WebNfc:
    case CommType::WebEvents:
    case CommType::MqttTopic:
    case CommType::Program:
    case CommType::QrScanner:
        if (!s.is_server) s.address = text_member(settings, "endpoint");
        s.target = text_member(settings, "endpoint");
        break;
    case CommType::TcpServer:
        if (!s.is_server) s.address = text_member(settings, "hostname");
        // Port 502 gives ":502 (server)"; the host name is left out because the server only
        // listens.
        s.target = port ? fmt::format(":{} (server)", *port) : std::string("(server)");
        break;
    default: {
        const std::string hostname = text_member(settings, "hostname");
        if (!s.is_server) s.address = hostname;
        // Host "plc1" and port 502 give "plc1:502"; without an integer port the host name stands
        // alone.
        s.target = port ? fmt::format("{}:{}", hostname, *port) : hostname;
        break;
    }
    }
    return s;
}

}  // namespace wb::host
