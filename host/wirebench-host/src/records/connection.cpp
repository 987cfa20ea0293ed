/*
 * Reads and writes the JSON forms of a connection in three variants: the stored Connection,
 * PollPackage and PollConfig. The parsing functions differ only in their source, which is a parsed
 * value, raw bytes or text, and all end in text_result, so callers get an error string instead of
 * a json::ReadError. Which fields a variant has, and which may be left out, is decided solely by
 * the json_record tables at the end.
 */
#include "wirebench/host/records/connection.hpp"

namespace wb::host {

namespace {

// Maps a read result to one with a text error. The value is moved out, so a large variable list is
// not copied on its way to the caller.
template <class T>
std::expected<T, std::string> text_result(std::expected<T, json::ReadError> read) {
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
}

}  // namespace

std::string Connection::serialize_pretty() const { return json::to_text(*this, json::Style::Pretty); }

std::expected<Connection, std::string> Connection::from_json_value(const nlohmann::json& value) {
    return text_result(json::from_value<Connection>(value));
}

std::expected<Connection, std::string> Connection::from_json_slice(std::span<const std::uint8_t> bytes) {
    return text_result(json::from_bytes<Connection>(bytes));
}

std::expected<Connection, std::string> Connection::from_json_text(std::string_view text) {
    return text_result(json::from_text<Connection>(text));
}

std::expected<PollPackage, std::string> PollPackage::from_json_text(std::string_view text) {
    return text_result(json::from_text<PollPackage>(text));
}

std::expected<PollPackage, std::string> PollPackage::from_json_slice(std::span<const std::uint8_t> bytes) {
    return text_result(json::from_bytes<PollPackage>(bytes));
}

std::expected<PollConfig, std::string> PollConfig::from_json_value(const nlohmann::json& value) {
    return text_result(json::from_value<PollConfig>(value));
}

// An unknown name is answered with a message built from the names in the CommType enum table, so
// the list in the message follows the table without a second copy here.
std::expected<CommType, std::string> comm_type_from_text(std::string_view name) {
    if (auto t = comm_type_from_name(name)) return *t;
    return std::unexpected(json::unknown_variant(name, json_enum(json::Tag<CommType>{}).names()));
}

const json::Record& json_record(json::Tag<Connection>) {
    // The fullest variant, with an identity and both timestamps. The connection and settings
    // members carry an explicit object_codec in place of the codec their type would select.
    static const json::Record r("Connection", {
        json::required<&Connection::id>("id"),
        json::required<&Connection::name>("name"),
        json::required<&Connection::io_name>("ioName"),
        json::required<&Connection::comm_type>("commType"),
        json::defaulted<&Connection::connection>("connection", json::object_codec()),
        json::required<&Connection::poll_period_ms>("pollPeriodMs"),
        json::defaulted<&Connection::settings>("settings", json::object_codec()),
        json::required<&Connection::variables>("variables"),
        json::defaulted<&Connection::signal_gen>("signalGen"),
        json::defaulted<&Connection::st_model>("stModel"),
        json::defaulted<&Connection::created_at>("createdAt"),
        json::defaulted<&Connection::updated_at>("updatedAt"),
    });
    return r;
}

const json::Record& json_record(json::Tag<PollPackage>) {
    // Like Connection but without id, createdAt and updatedAt, so a package has a name and no
    // identity of its own. A field shared by the variants has to be added to each table by hand.
    static const json::Record r("PollPackage", {
        json::required<&PollPackage::name>("name"),
        json::required<&PollPackage::io_name>("ioName"),
        json::required<&PollPackage::comm_type>("commType"),
        json::defaulted<&PollPackage::connection>("connection", json::object_codec()),
        json::required<&PollPackage::poll_period_ms>("pollPeriodMs"),
        json::defaulted<&PollPackage::settings>("settings", json::object_codec()),
        json::required<&PollPackage::variables>("variables"),
        json::defaulted<&PollPackage::signal_gen>("signalGen"),
        json::defaulted<&PollPackage::st_model>("stModel"),
    });
    return r;
}

const json::Record& json_record(json::Tag<PollConfig>) {
    // Here the id may be left out and there is no name at all, which differs from both tables
    // above.
    static const json::Record r("PollConfig", {
        json::defaulted<&PollConfig::id>("id"),
        json::required<&PollConfig::io_name>("ioName"),
        json::required<&PollConfig::comm_type>("commType"),
        json::defaulted<&PollConfig::connection>("connection", json::object_codec()),
        json::required<&PollConfig::poll_period_ms>("pollPeriodMs"),
        json::defaulted<&PollConfig::settings>("settings", json::object_codec()),
        json::required<&PollConfig::variables>("variables"),
        json::defaulted<&PollConfig::signal_gen>("signalGen"),
        json::defaulted<&PollConfig::st_model>("stModel"),
    });
    return r;
}

}  // namespace wb::host
