#pragma once
// The cycle runner: drives the session engine of one open session until the session's cancel
// signal fires or a cycle ends the connection.

#include "wirebench/core/io.hpp"
#include "wirebench/core/signal_gen.hpp"
#include "wirebench/host/host.hpp"

#include <optional>
#include <string>

namespace wb::host {

// How the runner ended: stopped by the cancel signal, or failed with a text ("the cycle did not
// finish within {} s", or the engine's "connection lost: {}", "write failed: {}", ...).
struct CycleEnd {
    bool stopped = false;
    std::string text;  // empty when stopped
};

// Polled sessions pause `period` before each cycle; event-driven ones do not. With a deadline a
// cycle that takes longer is abandoned. The signal generator, when `signal` is given, is the
// first value source. Writes the host queued and that no cycle settled are reported failed on
// the way out. The session is used only by the runner while it runs.
//
// link_closed, when given, is watched like `cancel`: when it fires the runner fails with
// `link_closed_text` (a serial line served beside the session has gone away).
Task<CycleEnd> cycle_loop(Duration period, std::optional<Duration> deadline, HostPtr host, IoSession& session,
                          std::shared_ptr<Notify> cancel, SignalProgramSlotPtr signal,
                          std::shared_ptr<Notify> link_closed = nullptr, std::string link_closed_text = std::string());

// The text of an abandoned cycle: the deadline's whole seconds.
std::string deadline_text(Duration deadline);

}  // namespace wb::host
