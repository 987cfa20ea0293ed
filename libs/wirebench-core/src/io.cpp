#include "wirebench/core/io.hpp"

namespace wb {

IoSettings::IoSettings(std::string io_type, IoKind kind, std::string settings_view_id,
                       std::vector<SettingsTab> extra_tabs)
    : io_type_(std::move(io_type)),
      kind_(kind),
      settings_view_id_(std::move(settings_view_id)),
      extra_tabs_(std::move(extra_tabs)) {}

std::optional<nlohmann::json> IoSettings::get_setting(std::string_view key) const {
    auto it = settings_.find(key);
    if (it == settings_.end()) return std::nullopt;
    return *it;
}

void IoSettings::set_setting(std::string_view key, nlohmann::json value) {
    settings_[std::string(key)] = std::move(value);
}

Task<std::optional<nlohmann::json>> IoSettings::probe() const { co_return std::nullopt; }

Task<SessionResult<void>> IoSession::write_memory(std::uint64_t, std::uint64_t, std::vector<std::uint8_t>) {
    co_return fail_message("protocol does not support memory write");
}

Task<void> IoSession::close() { co_return; }

Task<void> DeviceServer::serve_datagram(DatagramPtr datagram) {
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

}  // namespace wb
