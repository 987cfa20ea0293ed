/*
 * Loads a directory of JSON record files into an in-memory map and answers reads from that map.
 * ConnectionStore::open drives the loading: it passes each "*.json" file to load_record, which
 * reads the bytes under a size limit, parses them, and moves an old address layout into place
 * where needed, rewriting that file through a temporary one. The map is filled before open hands
 * out the shared pointer, so loading takes no lock; get and summaries lock the mutex afterwards
 * and return copies. summaries builds its rows with summarize_connection, which picks the address
 * and target texts by transport type.
 */
#include "wirebench/host/connections_store.hpp"

#include "wirebench/core/json/read.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace wb::host {

namespace fs = std::filesystem;

std::string to_string(const ConnectionStoreError& e) {
    using K = ConnectionStoreError::Kind;
    // The switch has no default, so a compiler with switch warnings can point out a kind that was
    // added without a text. The return after it is reached only by a value outside the enum.
    switch (e.kind) {
    case K::Io: return fmt::format("io: {}", e.text);
    case K::Json: return fmt::format("json: {}", e.text);
    case K::NotFound: return fmt::format("connection {} not found", e.text);
    case K::IoTypeChanged:
        return fmt::format("cannot change I/O type after creation (was {}, attempted {})", e.text, e.second);
    case K::UnknownIoSystem: return fmt::format("unknown I/O system: {}", e.text);
    case K::UnknownTransport: return fmt::format("unknown transport: {}", e.text);
    }
    return e.text;
}

namespace {

std::expected<std::vector<std::uint8_t>, std::string> read_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // Must come before the size check: on an error file_size returns the largest possible value,
    // which would otherwise be reported as a file that is too large.
    if (ec) return std::unexpected(ec.message());
    if (size > kMaxConnectionFileBytes) {
        return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), kMaxConnectionFileBytes));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::strerror(errno));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The buffer was sized from the earlier file_size call, so a file that shrank in between
    // delivers fewer bytes and is refused here instead of being parsed with trailing zeros.
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::unexpected("short read");
    return bytes;
}

// Best effort: the record is loaded whether or not its file could be brought up to date.
void rewrite_record(const fs::path& path, const Connection& record) {
    fs::path temp = path;
    // "a.json" becomes "a.json.tmp" in the same directory, so the rename stays within one file
    // system. Its extension is then ".tmp", so a leftover is not picked up by the ".json" filter
    // in open.
    temp.replace_extension("json.tmp");
    const std::string text = record.serialize_pretty();
    // O_TRUNC discards what an interrupted rewrite may have left under this name, and O_NOFOLLOW
    // makes the open fail if the name is a symbolic link.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that arrives before anything was written is no failure; the same range is tried
        // again. A partial write only advances `done`, and the loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the record's real
    // name pointing at incomplete content.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when writing has
    // already failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) return;
    std::error_code ec;
    fs::rename(temp, path, ec);
}

// An old record keeps its address at the top level; it belongs in the "connection" object.
void move_address_into_connection(nlohmann::json& object) {
    // An existing "connection" wins: top-level keys beside it are left where they are.
    if (object.contains("connection")) return;
    nlohmann::json connection = nlohmann::json::object();
    for (const char* key : {"hostname", "port"}) {
        auto it = object.find(key);
        if (it == object.end()) continue;
        // The value is moved out before the erase, which invalidates the iterator.
        // {"id":"a","hostname":"plc1","port":502} ends as
        // {"id":"a","connection":{"hostname":"plc1","port":502}}.
        connection[key] = std::move(*it);
        object.erase(it);
    }
    if (!connection.empty()) object["connection"] = std::move(connection);
}

// The record a file holds; none for a file that is JSON but no object.
std::expected<std::optional<Connection>, ConnectionStoreError> load_record(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(ConnectionStoreError::io(bytes.error()));
    auto record = Connection::from_json_slice(*bytes);
    // A record without "connection" reads as one with an empty object; an old one with its
    // address at the top level must still be brought up to date rather than lose the address.
    if (record && !record->connection.empty()) return std::optional<Connection>(std::move(*record));

    // Parsed a second time as plain JSON, because the failed or address-less record does not tell
    // whether the text is broken, is no object, or has the old layout.
    auto value = json::parse(std::span<const std::uint8_t>(*bytes));
    if (!value) return std::unexpected(ConnectionStoreError::json(value.error().text()));
    if (!value->is_object()) return std::optional<Connection>();
    const bool old_address = !value->contains("connection") && (value->contains("hostname") || value->contains("port"));
    // A readable record that simply has no address is returned as it is, and its file is not
    // rewritten.
    if (record && !old_address) return std::optional<Connection>(std::move(*record));
    move_address_into_connection(*value);
    // An object that did not read as a Connection and has no old address gets here too. The move
    // changed nothing in it, and the error of this second reading is the one reported.
    auto migrated = Connection::from_json_value(*value);
    if (!migrated) return std::unexpected(ConnectionStoreError::json(migrated.error()));
    rewrite_record(path, *migrated);
    return std::optional<Connection>(std::move(*migrated));
}

std::string text_member(const nlohmann::json& settings, std::string_view key) {
    return setting_str(settings, key).value_or("");
}

}  // namespace

// Touches no files and leaves the map empty; open does the loading. It is public because
// std::make_shared has to reach it.
ConnectionStore::ConnectionStore(fs::path dir, Registry registry) : dir_(std::move(dir)), registry_(std::move(registry)) {}

struct ConnectionStoreAccess {
    static void file(ConnectionStore& store, Connection record) {
        // The id is copied out first, since the record holding it is moved into the map by the
        // next statement.
        std::string id = record.id;
        store.records_.insert_or_assign(std::move(id), std::move(record));
    }
};

std::expected<std::shared_ptr<ConnectionStore>, ConnectionStoreError> ConnectionStore::open(const fs::path& dir,
                                                                                              Registry registry) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(ConnectionStoreError::io(ec.message()));
        // Applies only to a directory made just now; one that already existed keeps its mode.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    auto store = std::make_shared<ConnectionStore>(dir, std::move(registry));
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ConnectionStoreError::io(ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ConnectionStoreError::io(ec.message()));
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        auto record = load_record(path);
        if (!record) return std::unexpected(record.error());
        if (*record) ConnectionStoreAccess::file(*store, std::move(**record));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // directory were finished. This check tells the two cases apart.
    if (ec) return std::unexpected(ConnectionStoreError::io(ec.message()));
    return store;
}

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
    // Runs on the copied rows after the lock is released. The map delivered them in id order, and
    // a stable sort keeps that order among equal `updated_at` values.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ConnectionSummary& a, const ConnectionSummary& b) { return a.updated_at > b.updated_at; });
    return rows;
}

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
    const std::uint8_t code = code_of(record.comm_type);
    const CommFactory* factory = find_comm_factory(factories, code);
    s.is_server = factory && factory->is_server();

    const auto port = setting_int(settings, "port");
    switch (record.comm_type) {
    case CommType::Serial:
    case CommType::WebSerial: {
        // For serial transports "port" is read as a device name, not a number. Name "COM3" with
        // baud 9600 gives "COM3 @9600", the name alone gives "COM3", the baud rate alone gives
        // "@9600", and with neither the target is not set.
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
        // The same rule holds in each branch: a server's row gets no address, while its target is
        // still filled in.
        if (!s.is_server) s.address = text_member(settings, "endpoint");
        s.target = text_member(settings, "endpoint");
        break;
    case CommType::TcpServer:
        if (!s.is_server) s.address = text_member(settings, "hostname");
        // Port 502 gives ":502 (server)"; without a port only "(server)" remains.
        s.target = port ? fmt::format(":{} (server)", *port) : std::string("(server)");
        break;
    default: {
        const std::string hostname = text_member(settings, "hostname");
        if (!s.is_server) s.address = hostname;
        // Hostname "plc1" with port 502 gives "plc1:502", and without a port just "plc1".
        s.target = port ? fmt::format("{}:{}", hostname, *port) : hostname;
        break;
    }
    }
    return s;
}

}  // namespace wb::host
