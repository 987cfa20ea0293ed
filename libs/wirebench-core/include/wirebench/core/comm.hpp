#pragma once
// Links and their openers: the contracts every transport implements.

#include "wirebench/core/comm_type.hpp"
#include "wirebench/core/error.hpp"
#include "wirebench/core/task.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wb {

// ---------------------------------------------------------------------------------------------
// CommLog: the message list of one connection attempt. The host makes one per attempt and moves
// it into CommFactory::create_connector; connectors and links append to it.

enum class CommLogLevel : std::uint8_t {
    Info = 0,     // progress notes ("connected to ...")
    Refused = 1,  // a server client refused or dropped during its handshakes
    Warning = 2,  // host keys, trust store trouble
    Error = 3,    // link failures
};

struct CommLogEntry {
    std::string text;
    std::uint8_t level = 0;
    friend bool operator==(const CommLogEntry&, const CommLogEntry&) = default;
};

// A bounded ring: a listener appends for every client it takes, for as long as it runs, so only
// the newest kCapacity entries are kept and older ones are dropped.
class CommLog {
public:
    static constexpr std::size_t kCapacity = 256;

    static std::shared_ptr<CommLog> make() { return std::make_shared<CommLog>(); }

    // Dropped silently once the log is poisoned. A full log forgets its oldest entry.
    void append(std::string text, CommLogLevel level);
    // The kept entries, oldest first.
    std::vector<CommLogEntry> entries() const;

    // A task that failed while holding the log's lock poisons it; later appends are dropped.
    void poison();
    bool poisoned() const;

private:
    mutable std::mutex mutex_;
    std::deque<CommLogEntry> entries_;
    bool poisoned_ = false;
};

using CommLogPtr = std::shared_ptr<CommLog>;

// Appends to a log that may be absent.
inline void comm_log(const CommLogPtr& log, CommLogLevel level, std::string text) {
    if (log) log->append(std::move(text), level);
}

// A failed read or send of an open link is reported three ways at once: its text goes to the
// log at level Error, the link's open flag is cleared for good, and the caller gets
// CommError::Io with the same text.
inline CommError link_failure(const CommLogPtr& log, std::atomic<bool>& open, std::string text) {
    comm_log(log, CommLogLevel::Error, text);
    open.store(false);
    return CommError::io(std::move(text));
}

// What every link answers to a write once it is closed (by close, the end of the stream or a
// failure): CommError::Io "link closed", shown as "i/o error: link closed". A write that
// pretended to succeed would let a driver believe a request went out.
inline CommError link_closed() { return CommError::io("link closed"); }

// What a link's read completes with when it was cancelled while run with CancelAs::Value (see
// launch in async.hpp): the race that launched it reports the cancellation, so the text is never
// shown; the link stays open and keeps the bytes that had not been taken.
inline CommError link_cancelled() { return CommError::other("cancelled"); }

// ---------------------------------------------------------------------------------------------
// Endpoint: the peer of a datagram, an IP socket address (index 0) or a MAC address (index 1).

using MacAddress = std::array<std::uint8_t, 6>;

struct IpEndpoint {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    friend bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

using Endpoint = std::variant<IpEndpoint, MacAddress>;

// "1.2.3.4:502", "[::1]:502" or "0a:1b:2c:3d:4e:5f".
std::string to_string(const Endpoint& e);

// ---------------------------------------------------------------------------------------------
// How every asynchronous operation below behaves, unless its own comment says otherwise:
//
// - Completion: the Task completes once the operation is done or has failed; nothing is thrown
//   across the interface, every failure is the error side of the result.
// - Cancellation: the caller cancels an operation by cancelling the awaiting task (a race against
//   a timer or a stop signal). An operation reacts promptly and leaves the object usable; what
//   cancelling each operation leaves behind is stated with it.
// - Errors and what the host and the engine do with each CommError kind:
//     ConnectionFailed  opening failed (refused, unreachable, handshake, port in use): the host
//                       shows the text as the connection's Error status and tries again in 5 s.
//     InvalidSetting    the transport settings cannot work: same as above; it fails again until
//                       the user edits the connection.
//     Io                an established link failed, or was used after its close: the link is
//                       closed for good; the session reports it, the engine ends the cycle with
//                       "connection lost: ..." and the host reconnects after 5 s.
//     Timeout           only from the reply deadline wrapped around a client link: the link is
//                       closed unless the driver keeps it on timeout (serial lines); the
//                       session reports it like Io.
//     Other             a fixed refusal of an operation the object does not offer.

// ---------------------------------------------------------------------------------------------
// Comm: a connected byte stream. Owned by one holder; moving the pointer hands it on (giving it
// to IoSystem::open_session or DeviceServer::serve moves it).
//
// Every transport link keeps an open flag: true at creation, cleared by close, by the end of the
// stream and by the first I/O failure, never set again. Whatever ended it, the link then behaves
// the same (a wrapper such as DeadlineComm states where it differs):
//   - read completes at once with 0 (end of stream), never with an error;
//   - write fails with CommError::Io "link closed" ("i/o error: link closed");
//   - is_connected answers false; discard_input and drain_input complete at once.
// A peer that vanishes (reset, dropped connection, unplugged line) shows as one CommError::Io on
// the operation that noticed it, after which the link is closed as above. A failure of a link
// made with a CommLog also goes to that log at level Error with the same text.

// What a transport offers beyond the Comm operations (the TCP link's socket options). A wrapper
// (the reply deadline, the idle rule, a test's tap) hands on its inner link's, so the extra
// reaches the transport whatever the host or a driver put around it; a transport derives its own
// from it and recognises it with dynamic_cast. A wrapper that changes what the bytes are (TLS)
// need not hand it on.
struct CommAux {
    virtual ~CommAux() = default;
};

class Comm {
public:
    virtual ~Comm() = default;

    // Reads what is there, at most buf.size() bytes, waiting until at least one byte arrived or
    // the stream ended. Completes with the count placed at the start of buf (the buffer is
    // borrowed and must stay valid until the Task completed); 0 means end of stream: the peer
    // closed or the link is closed.
    // Errors: CommError::Io when the peer vanished or the link failed (the link is then closed).
    // Cancellation (the reply deadline does this) loses no byte: bytes that arrived are either
    // returned by this read or kept for the next one, and the link stays open. A cancelled read
    // throws operation_aborted, or, run by a race with CancelAs::Value, may complete with
    // link_cancelled() instead (the TCP link does, and wrappers hand it on as any error).
    virtual Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
    // Completes once every byte is handed on to the system or the peer (not that the peer has
    // read it); the bytes are borrowed until then. Errors: CommError::Io with the system's text
    // when the link fails, "link closed" when it is already closed. A cancelled write may have
    // sent part of the bytes; the caller must treat the stream as unusable and close it.
    // One read and one write may run at the same time from different tasks (a link that holds
    // one lock for both makes the write wait for the read); a second read or write waits behind
    // the one running.
    virtual Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) = 0;
    // The open flag; safe to call from any thread at any time.
    virtual bool is_connected() const = 0;
    // The transport's extras, or null when it has none; a wrapper answers its inner link's.
    // Valid while the link lives.
    virtual CommAux* aux() { return nullptr; }
    // Marks the link closed (see above); never waits, never fails, may be called at any time and
    // more than once, from any thread. The socket or handle goes when the link is destroyed; a
    // read or write already waiting finishes on its own or by being cancelled.
    virtual void close() = 0;
    // Drops input that has already arrived, without waiting for more. Default: completes at once.
    virtual Task<void> discard_input();
    // Drops input until nothing arrives within the quiet interval. Default: discard_input.
    virtual Task<void> drain_input(Duration quiet);
    // Ends the stream orderly (a TLS closing notice); failures are ignored. Default: completes at
    // once.
    virtual Task<void> shutdown();
};

using CommPtr = std::unique_ptr<Comm>;

// Fills the whole buffer by repeated reads: true when full, false when a read returned 0 first
// (the buffer is then only partly filled), or the first read error. Cancelling it keeps the bytes
// already placed in buf; the caller decides whether a partial header is worth anything.
Task<CommResult<bool>> comm_read_exact(Comm& comm, std::span<std::uint8_t> buf);

// ---------------------------------------------------------------------------------------------
// Datagram: a connectionless endpoint (UDP, raw Ethernet). Owned by one holder; giving it to
// IoSystem::open_datagram_session or DeviceServer::serve_datagram moves it. Receives and sends
// need no lock between each other: a receive and a send may run at the same time.

struct Received {
    std::size_t count = 0;
    Endpoint from;
};

class Datagram {
public:
    virtual ~Datagram() = default;

    // Waits for one datagram for at most `timeout`: nullopt when the timeout passed first, else
    // its byte count and sender; the buffer is borrowed until completion. What a datagram longer
    // than the buffer gives is the transport's. Errors: CommError::Io when the endpoint failed
    // and, with the transport's text, after close. Cancelling it loses no datagram that has not
    // been copied into buf.
    virtual Task<CommResult<std::optional<Received>>> recv_from(std::span<std::uint8_t> buf, Duration timeout) = 0;
    // Sends the bytes as one datagram to `to`. Errors: CommError::Io (too long, unreachable,
    // closed).
    virtual Task<CommResult<void>> send_to(std::span<const std::uint8_t> bytes, const Endpoint& to) = 0;
    // The local side; never fails, also after close.
    virtual Endpoint local_endpoint() const = 0;
    virtual bool is_connected() const = 0;
    // Marks the endpoint closed, as Comm::close does.
    virtual void close() = 0;
};

using DatagramPtr = std::unique_ptr<Datagram>;

// ---------------------------------------------------------------------------------------------
// CommConnector: the opener made by CommFactory::create_connector for one connection attempt.
// The host awaits one operation at a time; after it has the link it may close and drop the
// connector, and the link lives on.

class CommConnector {
public:
    virtual ~CommConnector() = default;

    // Opens one link; every call is a fresh attempt. Errors: ConnectionFailed (refused, no
    // answer, handshake), InvalidSetting (settings that only show as wrong now). The connector
    // has no time limit unless its settings give one; the host races it against its stop signal,
    // and an abandoned connect releases what it had opened.
    virtual Task<CommResult<CommPtr>> connect() = 0;
    // Releases what the connector holds (links already handed out live on). Default: completes
    // at once.
    virtual Task<void> close();
    // The datagram form of the transport: a null pointer when it has none or cannot open one
    // here, and the host then uses connect. Default: null at once.
    virtual Task<CommResult<DatagramPtr>> open_datagram();
};

using CommConnectorPtr = std::unique_ptr<CommConnector>;

// ---------------------------------------------------------------------------------------------
// CommListener: the server side of a transport, made by CommFactory::listen and owned by the
// host's server task. Accepted links are independent of it: they outlive the listener and its
// close.

class CommListener {
public:
    virtual ~CommListener() = default;

    // The next client's link, once the client completed the transport's handshakes (clients that
    // fail them are logged and skipped). Errors: CommError::Io for a failure of the listener
    // itself, after which it stays usable; "listener closed" after close. The host shows a
    // failure as the connection's Error status and accepts no more clients in that attempt. One
    // accept at a time; a cancelled accept loses no client.
    virtual Task<CommResult<CommPtr>> accept() = 0;
    // The port actually bound: the system's choice when the settings asked for 0; 0 for a
    // transport without ports (a serial line).
    virtual std::uint16_t port() const = 0;
    // Stops handing out clients: a later accept fails with CommError::Io "listener closed". Like
    // Comm::close it never waits and may be called from any thread; an accept already waiting
    // ends by being cancelled, and the socket is released when the listener is destroyed.
    virtual void close() = 0;
};

using CommListenerPtr = std::unique_ptr<CommListener>;

// ---------------------------------------------------------------------------------------------
// CommFactory: the stateless factory of one transport kind, a process-wide singleton held by the
// registry. Every operation may be called from any thread at the same time.

class CommFactory {
public:
    virtual ~CommFactory() = default;

    virtual CommType comm_type() const = 0;
    // The transport settings form ("comm.tcp.client").
    virtual std::string_view view_id() const = 0;
    // True for a transport the host runs as a server (its listener comes from listen).
    virtual bool is_server() const = 0;
    // The transport settings a new connection of this protocol starts with (a JSON object).
    virtual nlohmann::json default_settings(std::string_view io_type) const = 0;
    // Reads the settings and makes the opener; nothing is opened yet. Takes the log (the links
    // append to it); a factory that fails releases it. Errors: InvalidSetting for settings that
    // cannot work, Other for a server transport, which has no client opener.
    virtual CommResult<CommConnectorPtr> create_connector(const nlohmann::json& settings, CommLogPtr log) const = 0;
    // Binds the server side described by the settings and returns it ready to accept. Takes the
    // log as create_connector does. Errors: ConnectionFailed with the system's text when it
    // cannot bind (port in use, no permission, no such device), InvalidSetting for settings that
    // cannot work. Default: releases the log and fails with CommError::Other
    // "transport {name} has no listener".
    virtual Task<CommResult<CommListenerPtr>> listen(nlohmann::json settings, CommLogPtr log) const;
};

}  // namespace wb
