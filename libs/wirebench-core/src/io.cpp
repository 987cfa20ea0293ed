/*
 * Supplies the default behaviour of the protocol interfaces: settings kept as JSON, operations
 * that answer "not supported", and the choice of a type for a new variable. A protocol overrides
 * the operations it offers, and callers get an ordinary failure for the rest.
 * new_variable_type_for works on the rules that new_variable_types returns.
 */
#include "wirebench/core/io.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/decoder.hpp"
#include "wirebench/core/settings.hpp"

namespace wb {

IoSettings::IoSettings(std::string io_type, IoKind kind, std::string settings_view_id,
                       std::vector<SettingsTab> extra_tabs)
    : io_type_(std::move(io_type)),
      kind_(kind),
      settings_view_id_(std::move(settings_view_id)),
      extra_tabs_(std::move(extra_tabs)) {}

std::optional<nlohmann::json> IoSettings::get_setting(std::string_view key) const {
    auto it = settings_.find(key);
    // A missing key gives nullopt, while a key stored with JSON null gives a value that holds
    // null; callers can tell the two apart.
    if (it == settings_.end()) return std::nullopt;
    return *it;
}

void IoSettings::set_setting(std::string_view key, nlohmann::json value) {
    settings_[std::string(key)] = std::move(value);
}

// Without an override, a probe has nothing to report, which is not treated as an error.
Task<std::optional<nlohmann::json>> IoSettings::probe() const { co_return std::nullopt; }

Task<SessionResult<void>> IoSession::write_memory(std::uint64_t, std::uint64_t, std::vector<std::uint8_t>) {
    co_return fail_message("protocol does not support memory write");
}

Task<void> IoSession::close() { co_return; }

Task<void> DeviceServer::serve_datagram(DatagramPtr datagram) {
    // Dropping the handle is all the default does; the datagram is neither read nor answered.
    datagram.reset();
    co_return;
}

// The defaults below release what they were handed before they fail, so an unsupported
// operation leaks nothing.

Task<SessionResult<IoSessionPtr>> IoSystem::open_session(CommPtr link, IoConfig) const {
    link.reset();
    co_return fail_message("protocol has no session builder");
}

Task<SessionResult<IoSessionPtr>> IoSystem::open_datagram_session(DatagramPtr datagram, IoConfig) const {
    datagram.reset();
    co_return fail_message("protocol has no datagram transport");
}

Task<SessionResult<IoSessionPtr>> IoSystem::open_own_session(IoConfig) const {
    co_return fail_message("protocol does not manage its own transport");
}

SessionResult<DeviceServerPtr> IoSystem::create_server(const IoConfig&, RequestLogPtr log) const {
    log.reset();
    return fail_message("protocol has no server");
}

std::vector<IoSystem::NewVariableType> IoSystem::new_variable_types() const { return {new_variable_type("UTF-8")}; }

IoSystem::NewVariableType IoSystem::new_variable_type(std::string_view type_name, std::string_view field,
                                                      std::string_view value) {
    NewVariableType t;
    t.field = std::string(field);
    t.value = std::string(value);
    // The decoder's own name, so an alias ("bool") reaches the page as the type it stands for.
    const Decoder* d = find_decoder_default(type_name);
    // A type the decoder lookup does not find keeps the name it was given and gets a size of 0
    // bits.
    t.type_name = d ? std::string(d->name()) : std::string(type_name);
    t.size_in_bits = d ? d->bit_width() : 0;
    return t;
}

// Picks the first rule whose field and value match the parameters. A rule without a field matches
// nothing by itself but serves as fallback, wherever it stands in the list; the first such rule
// counts. With no match and no fallback the result is nullopt.
std::optional<IoSystem::NewVariableType> IoSystem::new_variable_type_for(const TextMap& parameters) const {
    std::optional<NewVariableType> fallback;
    for (NewVariableType& rule : new_variable_types()) {
        if (rule.field.empty()) {
            if (!fallback) fallback = std::move(rule);
            continue;
        }
        const auto it = parameters.find(rule.field);
        // Only the parameter's text is trimmed, so a rule's value must be written without
        // surrounding space.
        if (it != parameters.end() && iequals_ascii(trim_unicode_space(it->second), rule.value)) return std::move(rule);
    }
    return fallback;
}

}  // namespace wb
