/*
 * Turns the text of an imported file into a connection record, trying a full connection first and
 * a poll package second.
 */
#include "wirebench/host/connection_import.hpp"

#include "wirebench/host/uuid.hpp"

namespace wb::host {

std::expected<Connection, std::string> parse_connection_file(std::string_view text) {
    if (auto full = Connection::from_json_text(text)) {
        // Replaces whatever id the file held, so importing the same file twice gives two records
        // with different ids.
        full->id = new_uuid_v4();
        return std::move(*full);
    }
    auto package = PollPackage::from_json_text(text);
    // Why neither form fits says nothing useful to someone who picked the wrong file.
    if (!package) return std::unexpected(std::string("not a valid WireBench connection or package"));
    // A package's fields are moved over one by one; a Connection field not set here keeps its
    // default.
    Connection c;
    c.id = new_uuid_v4();
    c.name = std::move(package->name);
    c.io_name = std::move(package->io_name);
    c.comm_type = package->comm_type;
    c.connection = std::move(package->connection);
    c.poll_period_ms = package->poll_period_ms;
    c.settings = std::move(package->settings);
    c.variables = std::move(package->variables);
    c.signal_gen = std::move(package->signal_gen);
    c.st_model = std::move(package->st_model);
    return c;
}

}  // namespace wb::host
