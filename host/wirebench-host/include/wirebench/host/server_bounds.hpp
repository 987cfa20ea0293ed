#pragma once
// What every server of the program shares to stay within bounds under a hostile peer: a back-off
// after a failed accept, a cap on open connections, and the descriptor limit raised at start.

#include <algorithm>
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

// When every place of a server is taken, a newcomer may take the place of a connection that has
// not shown it is a real client and on which nothing has passed for this long: it is given up at
// once and closed. The time counts from the last data the system saw pass either way (the
// handshake when none did), not from our accept, so a socket that sat silent in the listen
// backlog is past it the moment it is accepted and a flood of them drains as fast as we accept.
// A real client's request reaches the system right after its handshake (and its next step right
// after our answer to the last), and bytes that wait unread are never silence, so a client is
// not given up while its request is on its way to us; one that trickles a request (a byte now and
// then) gives its place up in any pause this long.
inline constexpr std::chrono::milliseconds kSilentGrace{250};

// When every place is taken, a client that was answered and keeps its connection open for its
// next request keeps its place while it idles less than this; past it, a newcomer takes the place
// and the connection is closed (an HTTP client then opens a new one for its next request). Long
// enough for a client that sends its requests one after another (a page loading its files, an
// MCP client's tool calls); short enough that a crowd of idle keep-alive clients holds the places
// only for moments.
inline constexpr std::chrono::milliseconds kIdleGrace{1000};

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
    // How long a connection of these servers (and of the simulators) stays silent, or an
    // answered one idle, before it may give its place up.
    std::chrono::milliseconds silent_grace = kSilentGrace;
    std::chrono::milliseconds idle_grace = kIdleGrace;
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

// What the system knows of a connection beyond what its server has read.
struct PeerActivity {
    bool unread = false;                 // bytes arrived that the server has not read yet
    std::chrono::milliseconds quiet{0};  // since data last passed either way (the handshake when none did)
};

// Asks the system about one connection; none when it cannot tell.
using PeerProbe = std::function<std::optional<PeerActivity>()>;

// The probe of a connected TCP socket by its descriptor: FIONREAD, and TCP_INFO's times since
// the last data received and sent (after our part of an exchange the peer's turn starts when we
// sent it, however long ago it last spoke). It only asks, never reads or changes the socket.
// The descriptor must stay the connection's while its slot is listed, or else belong to a
// connection on its way out: the answer for a number the system has given to another socket
// meanwhile only decides how soon a slot that is about to leave anyway is given up.
PeerProbe tcp_peer_probe(int descriptor);

// Whether a connection holding `descriptor` still leaves the program descriptors to spare: it
// lies below the soft limit by more than a reserve (an eighth of the limit, at least 64), so that
// connections waiting for their first bytes never take the descriptors the stores and the other
// servers need. The system hands out the lowest free number, so a high one means most are taken.
bool descriptors_to_spare(int descriptor);

// Where a newcomer that has sent nothing waits for its first bytes: in a free place like any
// other (outside the places only once every one is taken), or outside the places always, which
// suits a server whose silent clients get nothing from it but a close at its request timeout: its
// places then hold only connections that spoke, and no slow or silent client holds one.
enum class SilentNewcomers { PlacedWhileRoom, WaitOutside };

// How one server's connections hold their places (see ConnectionSlots).
struct SlotRules {
    std::size_t cap = 64;
    std::chrono::milliseconds silent_grace = kSilentGrace;
    std::chrono::milliseconds idle_grace = kIdleGrace;
    SilentNewcomers silent_newcomers = SilentNewcomers::PlacedWhileRoom;
};

// The open connections of one server, at most `cap` of them in places. A connection holds a slot
// from its accept to its end. A newcomer that has sent nothing may wait outside the places for its
// first bytes (always, or once every place is taken: SlotRules; while descriptors are to spare):
// a flood of silent sockets then holds no place a real client needs, and a burst of clients slow
// to send (a loaded client opening thousands of connections at once) is not cut off. A connection
// in a place is in one of three states:
// - waiting: it has not shown it is a real client yet (nothing complete received, or a request
//   trickling in); it starts so. At the cap it gives its place up once silent for the silent
//   grace (kSilentGrace);
// - busy: a client being served, or a peer that keeps its connection by nature (a page's or a
//   share peer's socket, a simulator's client); it keeps its place;
// - idle: a client that was answered and waits for its next request; it gives its place up once
//   idle for the idle grace (kIdleGrace).
// Silence counts from the latest of: the server's last mark (a change of state, a request begun)
// and, for a connection the system can be asked about (take's probe), the last data the system
// saw pass either way; bytes that wait unread keep a place. A slot without a probe keeps the clock
// rule alone (its silence counts from its accept or the server's last mark). The set keeps when
// each slot was last heard of and asks the system only about the slot it is about to give up, so
// a flood costs no probe of every slot per accept.
// A newcomer that needs a place at the cap takes the place of the slot whose time ran out first;
// when none has, the newcomer is not taken: the server stops accepting (the rest wait in the
// listen backlog) until room_at() comes or a slot changes (see on_change).
// Thread-safe; an evictor and a probe run under the set's lock: the evictor must only start the
// connection's end (close its socket, cancel its task), never wait for it.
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
        // Whether the connection waits outside the places for its first bytes (take_place).
        bool outside() const;
        // Waiting from now on (a request started, or the server read its next part: either way
        // the silence counts from now), busy, or idle after an answer. idle() changes only a busy
        // slot: a connection never let in stays waiting.
        void waiting();
        void busy();
        void idle();

    private:
        friend class ConnectionSlots;
        enum class State { Waiting, Busy, Idle };
        Slot(std::shared_ptr<ConnectionSlots> owner, Clock::time_point since)
            : owner_(std::move(owner)), since_(since) {}
        // Enters `state` (from `from` only, when given) and marks the time; false when the state
        // did not change.
        bool enter(State state, std::optional<State> from = std::nullopt);
        std::shared_ptr<ConnectionSlots> owner_;
        std::function<void()> evictor_;
        PeerProbe probe_;
        Clock::time_point since_;  // when the connection was last heard of
        State state_ = State::Waiting;
        bool listed_ = true;
        bool outside_ = false;
    };

    // `clock` answers the time (tests step it by hand).
    static std::shared_ptr<ConnectionSlots> create(SlotRules rules, std::function<Clock::time_point()> clock = &Clock::now);

    // A slot for a newly accepted connection (it starts waiting), or null when the cap is reached
    // and no place can be given up yet. `probe` (may be null) asks the system about the newcomer
    // from now on: one whose first bytes are in may take the place of a connection due to give
    // it up. One that has sent nothing gets a slot outside the places when `may_wait_outside`
    // and the rules say so (always, or once every place is taken); otherwise it takes a free
    // place or the place of one due, as any newcomer.
    std::unique_ptr<Slot> take(PeerProbe probe = {}, bool may_wait_outside = false);
    // For a slot outside whose connection sent its first bytes: a place, free or given up by one
    // due (the slot then waits in it from now); false when none can be had yet (see room_at).
    bool take_place(Slot& slot);
    // When take() can answer a slot: now (or earlier) when one is free or can be given up; the
    // moment the first slot's silent or idle time runs out as far as the set knows (the system
    // may tell then that it was heard of since); time_point::max() when only a connection's end
    // or change can make room.
    Clock::time_point room_at() const;
    // Called, outside the set's lock, whenever room may have come: a slot ended, started waiting
    // or idling, or got its evictor. The accept loop wakes on it; one callback per set.
    void on_change(std::function<void()> changed);
    // Connections in places, and outside them.
    std::size_t open() const;
    std::size_t outside() const;
    std::size_t evicted() const;
    // How often take() found no room.
    std::size_t refused() const;

private:
    ConnectionSlots(SlotRules rules, std::function<Clock::time_point()> clock)
        : cap_(std::max<std::size_t>(rules.cap, 1)),
          silent_grace_(rules.silent_grace),
          idle_grace_(rules.idle_grace),
          silent_newcomers_(rules.silent_newcomers),
          clock_(std::move(clock)) {}
    // When the slot may be given up as far as the set knows; time_point::max() never.
    Clock::time_point due(const Slot& slot) const;
    // The slot due first; null when none can be given up.
    Slot* first_due() const;
    // The slot to give up now, after asking the system about it; null when none is due.
    Slot* due_now(Clock::time_point now);
    // Gives the place of one due up (after due_now); false when none is due.
    bool evict_one(Clock::time_point now);
    void changed();

    const std::size_t cap_;
    const std::chrono::milliseconds silent_grace_;
    const std::chrono::milliseconds idle_grace_;
    const SilentNewcomers silent_newcomers_;
    const std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    std::vector<Slot*> slots_;
    std::function<void()> on_change_;
    std::size_t outside_ = 0;
    std::size_t evicted_ = 0;
    std::size_t refused_ = 0;
};

// Raises the soft limit of open descriptors to the hard limit; the new soft limit, or why not.
// Every server's connections and every store write need descriptors, and the default soft limit
// (often 1024) is far below what the system allows.
std::expected<std::uint64_t, std::string> raise_descriptor_limit();

}  // namespace wb::host
