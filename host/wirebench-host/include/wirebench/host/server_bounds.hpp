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
#include <string>
#include <vector>

namespace wb::host {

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
    // Clients served at once by a simulator on a TCP server transport.
    std::size_t simulator_clients = 64;
    // A simulator's client that sent nothing for this long is dropped.
    std::chrono::milliseconds simulator_idle{std::chrono::minutes(5)};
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
// complete received yet, or a request trickling in) is `waiting` and gives its slot up to a
// newcomer when the cap is reached: the one that waited longest is evicted, so silent or slow
// peers cannot keep everybody else out. When every slot is busy a newcomer is refused.
// Thread-safe; an evictor runs under the set's lock and must only start the connection's end
// (close its socket, cancel its task), never wait for it.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    class Slot {
    public:
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // How the connection can be ended early; until it is set the slot cannot be evicted.
        void set_evictor(std::function<void()> evictor);
        // Evictable (a new connection starts so) or not.
        void waiting();
        void busy();

    private:
        friend class ConnectionSlots;
        explicit Slot(std::shared_ptr<ConnectionSlots> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<ConnectionSlots> owner_;
        std::function<void()> evictor_;
        std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
        bool waiting_ = true;
        bool listed_ = true;
    };

    static std::shared_ptr<ConnectionSlots> create(std::size_t cap);

    // A slot for a newly accepted connection (starts waiting), or null when the cap is reached
    // and no slot can be evicted.
    std::unique_ptr<Slot> take();
    std::size_t open() const;
    std::size_t evicted() const;
    std::size_t refused() const;

private:
    explicit ConnectionSlots(std::size_t cap) : cap_(cap) {}

    const std::size_t cap_;
    mutable std::mutex mutex_;
    std::vector<Slot*> slots_;
    std::size_t evicted_ = 0;
    std::size_t refused_ = 0;
};

// Raises the soft limit of open descriptors to the hard limit; the new soft limit, or why not.
// Every server's connections and every store write need descriptors, and the default soft limit
// (often 1024) is far below what the system allows.
std::expected<std::uint64_t, std::string> raise_descriptor_limit();

}  // namespace wb::host
