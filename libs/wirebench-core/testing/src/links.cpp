/*
 * Shortcuts for tests that make links through a CommFactory: one creates a connector and connects
 * it, passing on an error from either step, the other prepares serial settings.
 */
#include "wirebench/testing/links.hpp"

namespace wb::testing {

Task<CommResult<CommPtr>> connect_link(const CommFactory& factory, nlohmann::json settings) {
    auto connector = factory.create_connector(settings, CommLog::make());
    if (!connector) co_return fail(std::move(connector.error()));
    co_return co_await (*connector)->connect();
}

nlohmann::json serial_line(const CommFactory& factory, std::string_view io_type, const std::string& port,
                           int baud_rate) {
    nlohmann::json settings = factory.default_settings(io_type);
    // Set after the defaults, so the caller's port and speed win.
    settings["port"] = port;
    settings["baudRate"] = baud_rate;
    return settings;
}

}  // namespace wb::testing
