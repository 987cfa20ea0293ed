#pragma once
// What every server of the program shares to stay within bounds under a hostile peer: a back-off
// after a failed accept, a cap on open connections, and the descriptor limit raised at start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wb::host {

// How long a connection that has shown nothing since its accept (no complete request, no
// welcome) keeps its place when every place is taken: past it, a newcomer may take it. Long enough
// for a real client's first request to arrive and be read on a busy machine; short enough that a
// flood of silent sockets holds the places only for moments.
inline constexpr std::chrono::milliseconds kSilentGrace{std::chrono::seconds(3)};

// The limits of the servers a host runs (MCP, LAN share, simulators). Tests lower them.
struct ServerLimits {
    // Open connections of the MCP endpoint.
    std::size_t mcp_connections = 64;
    // A request's head and body must be in within this time of its first byte.
    std::chrono::milliseconds mcp_request_deadline{std::chrono::seconds(30)};
    // A connection may idle this long between requests.
    std::chrono::milliseconds mcp_idle{std::chrono::seconds(60)};
    // Open connections of the LAN share (peers and requests still being read).
    std::size_t share_connections = 64;
    // How long a connection of these servers stays silent before it may give its place up.
    std::chrono::milliseconds silent_grace = kSilentGrace;
    // A simulator's cap and idle rule are its own (DeviceServer::client_rules); these only
    // lower them for tests. An idle time lowers a rule the simulator has, never adds one.
    std::optional<std::size_t> simulator_clients;
    std::optional<std::chrono::milliseconds> simulator_idle;
};

// The wait after a failed accept: 10 ms, doubling with every further failure up to 1 s; a
// successful accept starts again at 10 ms. Without it an accept that fails at once (no descriptors
// left while connections wait in the backlog) is retried at once and spins a core.
class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kFirst{10};
    static constexpr std::chrono::milliseconds kLongest{1000};

    // The wait before the next accept, after a failed one.
    std::chrono::milliseconds failed() {
        const auto wait = next_;
        next_ = std::min(next_ * 2, kLongest);
        return wait;
    }
    void succeeded() { next_ = kFirst; }

private:
    std::chrono::milliseconds next_ = kFirst;
};

// The open connections of one server, at most `cap` of them. A connection holds a slot from its
// accept to its end. A connection that has not yet shown it is a well-behaved peer (nothing
// complete received yet, or a request trickling in) is `waiting`; when the cap is reached, one
// that has been waiting for the silent time (kSilentGrace) gives its slot up to a newcomer, the
// one waiting longest first, so silent or slow peers cannot keep everybody else out. A real
// client whose first request is still on its way keeps its place. When no slot can be given up
// the newcomer is not taken: the server stops accepting (the rest wait in the listen backlog)
// until room_at() comes or a slot changes (see on_change).
// Thread-safe; an evictor runs under the set's lock and must only start the connection's end
// (close its socket, cancel its task), never wait for it.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    using Clock = std::chrono::steady_clock;

    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // How the connection can be ended early; until it is set the slot cannot be evicted.
        void set_evictor(std::function<void()> evictor);
        // Evictable once silent for the set's silent time (a new connection starts so), or not.
        void waiting();
        void busy();

    private:
        friend class ConnectionSlots;
        Slot(std::shared_ptr<ConnectionSlots> owner, Clock::time_point since)
            : owner_(std::move(owner)), since_(since) {}
        std::shared_ptr<ConnectionSlots> owner_;
        std::function<void()> evictor_;
        Clock::time_point since_;
        bool waiting_ = true;
        bool listed_ = true;
    };

    // `clock` answers the time (tests step it by hand).
    static std::shared_ptr<ConnectionSlots> create(std::size_t cap, std::chrono::milliseconds silent_grace = kSilentGrace,
                                                   std::function<Clock::time_point()> clock = &Clock::now);

    // A slot for a newly accepted connection (starts waiting), or null when the cap is reached
    // and no slot can be given up yet.
    std::unique_ptr<Slot> take();
    // When take() can answer a slot: now (or earlier) when one is free or can be given up; the
    // moment the first evictable waiting slot passes the silent time; time_point::max() when
    // only a connection's end or change can make room.
    Clock::time_point room_at() const;
    // Called, outside the set's lock, whenever room may have come: a slot ended, started waiting
    // or got its evictor. The accept loop wakes on it; one callback per set.
    void on_change(std::function<void()> changed);
    std::size_t open() const;
    std::size_t evicted() const;
    // How often take() found no room.
    std::size_t refused() const;

private:
    ConnectionSlots(std::size_t cap, std::chrono::milliseconds silent_grace, std::function<Clock::time_point()> clock)
        : cap_(cap), silent_grace_(silent_grace), clock_(std::move(clock)) {}
    // The waiting slot with an evictor that waited longest; null when there is none.
    Slot* longest_waiting() const;
    void changed();

    const std::size_t cap_;
    const std::chrono::milliseconds silent_grace_;
    const std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    std::vector<Slot*> slots_;
    std::function<void()> on_change_;
    std::size_t evicted_ = 0;
    std::size_t refused_ = 0;
};

// Raises the soft limit of open descriptors to the hard limit; the new soft limit, or why not.
// Every server's connections and every store write need descriptors, and the default soft limit
// (often 1024) is far below what the system allows.
std::expected<std::uint64_t, std::string> raise_descriptor_limit();

}  // namespace wb::host
