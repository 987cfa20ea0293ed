#pragma once
// The session task of the active connection and the rules it derives from the configuration.

#include "wirebench/host/host.hpp"

#include <optional>

namespace wb::host {

// Opens the link (or, for a server transport, the simulator and its listener), runs the cycle
// runner, reports every step as a status and a value-log line, and after a failure waits 5 s and
// tries again, until `cancel` fires. Ends only after its exit steps (Disconnected).
Task<void> run_session(PollConfig config, HostPtr host, std::shared_ptr<Notify> cancel, bool server,
                       bool serial_server);

// pollPeriodMs, at least 20 ms.
Duration effective_period(std::uint64_t poll_period_ms);
// 30 s without a reply timeout (or a zero one), else four times it but at least 30 s.
Duration client_cycle_deadline(std::optional<Duration> reply_timeout);
// The listening port of a server transport: "port" as an integer in 0..65535, else none.
std::optional<std::uint16_t> server_port_setting(const nlohmann::json& connection);

}  // namespace wb::host
