// The connection-store commands: list, read, create, save, delete, rename, and reading a
// connection text as a preview or into the store.

#include "groups.hpp"
#include "wirebench/desktop/registry.hpp"
#include "wirebench/host/connection_import.hpp"
#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/records/results.hpp"
#include "wirebench/host/secrets.hpp"

#include <utf8proc.h>

namespace wb::desktop::commands {

namespace {

constexpr std::string_view kNotAConnection = "File is not a valid WireBench connection or package";

std::string error_text(const host::ConnectionStoreError& e) { return host::to_string(e); }

bool is_white_space(utf8proc_int32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The text without Unicode white space at either end.
std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    while (begin < end) {
        utf8proc_int32_t c = -1;
        const auto n = utf8proc_iterate(bytes + begin, static_cast<utf8proc_ssize_t>(end - begin), &c);
        if (n <= 0 || !is_white_space(c)) break;
        begin += static_cast<std::size_t>(n);
    }
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (bytes[start] & 0xc0) == 0x80) --start;
        utf8proc_int32_t c = -1;
        const auto n = utf8proc_iterate(bytes + start, static_cast<utf8proc_ssize_t>(end - start), &c);
        if (n <= 0 || !is_white_space(c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::expected<host::Connection, std::string> parse_connection(std::string_view text) {
    auto record = host::parse_connection_file(text);
    if (!record) return std::unexpected(std::string(kNotAConnection));
    return record;
}

}  // namespace

CommandResult list_connections(const CommandArgs& args) {
    WB_ARG(store, args.store("store"));
    return to_json_text(store->summaries());
}

CommandResult get_connection(const CommandArgs& args) {
    WB_ARG(id, args.text("id"));
    WB_ARG(store, args.store("store"));
    auto record = store->get(id);
    if (!record) return std::unexpected(error_text(record.error()));
    return record->serialize_pretty();
}

CommandResult create_connection(const CommandArgs& args) {
    WB_ARG(input, args.record<host::CreateConnectionInput>("input"));
    WB_ARG(store, args.store("store"));
    // A registry of its own: a capture backend installed since start-up is offered.
    auto record = store->create(build_registry(), input);
    if (!record) return std::unexpected(error_text(record.error()));
    return record->serialize_pretty();
}

CommandResult save_connection(const CommandArgs& args) {
    WB_ARG(conn, args.record<host::Connection>("conn"));
    WB_ARG(store, args.store("store"));
    // A record that went through a redacted view carries markers where its secrets were; they
    // get the stored secrets back rather than replacing them.
    if (auto stored = store->get(conn.id)) host::restore_secrets(conn, *stored);
    auto saved = store->save(std::move(conn));
    if (!saved) return std::unexpected(error_text(saved.error()));
    return json_null();
}

CommandResult delete_connection(const CommandArgs& args) {
    WB_ARG(id, args.text("id"));
    WB_ARG(store, args.store("store"));
    auto removed = store->remove(id);
    if (!removed) return std::unexpected(error_text(removed.error()));
    return json_null();
}

CommandResult rename_connection(const CommandArgs& args) {
    WB_ARG(id, args.text("id"));
    WB_ARG(name, args.text("name"));
    WB_ARG(store, args.store("store"));
    auto summary = store->rename(id, std::move(name));
    if (!summary) return std::unexpected(error_text(summary.error()));
    return to_json_text(*summary);
}

CommandResult parse_connection_preview(const CommandArgs& args) {
    WB_ARG(text, args.text("json"));
    auto record = parse_connection(text);
    if (!record) return std::unexpected(std::move(record.error()));
    return record->serialize_pretty();
}

CommandResult import_connection_from_json(const CommandArgs& args) {
    WB_ARG(text, args.text("json"));
    WB_ARG(name, args.optional_text("name"));
    WB_ARG(store, args.store("store"));
    auto record = parse_connection(text);
    if (!record) return std::unexpected(std::move(record.error()));
    if (name) {
        std::string trimmed = trim(*name);
        if (!trimmed.empty()) record->name = std::move(trimmed);
    }
    auto stored = store->insert(std::move(*record));
    if (!stored) return std::unexpected(error_text(stored.error()));
    return stored->serialize_pretty();
}

}  // namespace wb::desktop::commands
