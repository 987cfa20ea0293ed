#pragma once
// Direct access to a host's state cells, for tests and benches that set up a situation or look at
// one that no operation shows. The program itself goes through the host's operations only: this
// header lives in the testing library wb_host_testing, which only tests and benchmarks link, and
// scripts/lint refuses it (and any other probe) in library code.

#include "wirebench/host/host.hpp"

namespace wb::host {

struct HostProbe {
    static auto& status(Host& h) { return h.status_; }
    static auto& stats(Host& h) { return h.stats_; }
    static auto& poll_view_areas(Host& h) { return h.poll_view_areas_; }
    static auto& pending_writes(Host& h) { return h.pending_writes_; }
    static auto& pending_memory_writes(Host& h) { return h.pending_memory_writes_; }
    static auto& session(Host& h) { return h.session_; }
    static auto& active_connection_id(Host& h) { return h.active_connection_id_; }
    static auto& pending_log(Host& h) { return h.pending_log_; }
    static auto& request_log_mutex(Host& h) { return h.request_log_mutex_; }
    static auto& request_log(Host& h) { return h.request_log_; }
    static auto& latest_values(Host& h) { return h.latest_values_; }
    static auto& variables(Host& h) { return h.variables_; }
    static auto& recorder(Host& h) { return h.recorder_; }
    static auto& player(Host& h) { return h.player_; }
    static auto& replay_control(Host& h) { return h.replay_control_; }
    static auto& signal_program(Host& h) { return h.signal_program_; }
    static auto& view_requested_at_ms(Host& h) { return h.view_requested_at_ms_; }
    static auto& stats_reset_requested(Host& h) { return h.stats_reset_requested_; }
};

}  // namespace wb::host
