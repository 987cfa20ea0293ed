#pragma once
// Opening links in end-to-end tests the way the host opens them: through a transport factory.

#include "wirebench/core/comm.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace wb::testing {

// `factory`'s connector for `settings`, connected. The settings are taken by value: the task may
// start after the caller's temporaries are gone.
Task<CommResult<CommPtr>> connect_link(const CommFactory& factory, nlohmann::json settings);

// A serial line's settings for a driver: `factory`'s defaults for `io_type` with the port and the
// baud rate set.
nlohmann::json serial_line(const CommFactory& factory, std::string_view io_type, const std::string& port,
                           int baud_rate);

}  // namespace wb::testing
