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
// Comm: a connected byte stream. Owned by one holder; moving the pointer hands it on.

// Link-specific extras (never used by any link today; wrappers forward it).
struct CommAux;

class Comm {
public:
    virtual ~Comm() = default;

    // Completes with the number of bytes placed at the start of buf; 0 means the peer closed or
    // the link is closed. Cancelling a read never loses bytes: either they are returned or they
    // stay for the next read.
    virtual Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
    // Completes once the whole buffer is handed on.
    virtual Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) = 0;
    virtual bool is_connected() const = 0;
    virtual CommAux* aux() { return nullptr; }
    // Only marks the link closed; resources go when the link is destroyed.
    virtual void close() = 0;
    // Drops input that is already waiting. Default: completes at once.
    virtual Task<void> discard_input();
    // Drops input until nothing arrives within the quiet interval. Default: discard_input.
    virtual Task<void> drain_input(Duration quiet);
    // Ends the stream orderly (a TLS closing notice). Default: completes at once.
    virtual Task<void> shutdown();
};

using CommPtr = std::unique_ptr<Comm>;

// Fills the whole buffer by repeated reads: true when full, false when a read returned 0 first
// (the buffer is then only partly filled), or the first read error.
Task<CommResult<bool>> comm_read_exact(Comm& comm, std::span<std::uint8_t> buf);

// ---------------------------------------------------------------------------------------------
// Datagram: a connectionless endpoint.

struct Received {
    std::size_t count = 0;
    Endpoint from;
};

class Datagram {
public:
    virtual ~Datagram() = default;

    // nullopt when the timeout passed first.
    virtual Task<CommResult<std::optional<Received>>> recv_from(std::span<std::uint8_t> buf, Duration timeout) = 0;
    virtual Task<CommResult<void>> send_to(std::span<const std::uint8_t> bytes, const Endpoint& to) = 0;
    virtual Endpoint local_endpoint() const = 0;
    virtual bool is_connected() const = 0;
    virtual void close() = 0;
};

using DatagramPtr = std::unique_ptr<Datagram>;

// ---------------------------------------------------------------------------------------------
// CommConnector: the opener made by a factory from transport settings.

class CommConnector {
public:
    virtual ~CommConnector() = default;

    virtual Task<CommResult<CommPtr>> connect() = 0;
    // Default: completes at once.
    virtual Task<void> close();
    // A null pointer means the transport has no datagram form. Default: null at once.
    virtual Task<CommResult<DatagramPtr>> open_datagram();
};

using CommConnectorPtr = std::unique_ptr<CommConnector>;

// ---------------------------------------------------------------------------------------------
// CommFactory: the stateless factory of one transport kind, a process-wide singleton.

class CommFactory {
public:
    virtual ~CommFactory() = default;

    virtual CommType comm_type() const = 0;
    virtual std::string_view view_id() const = 0;
    virtual bool is_server() const = 0;
    virtual nlohmann::json default_settings(std::string_view io_type) const = 0;
    // Takes the log; a factory that fails releases it.
    virtual CommResult<CommConnectorPtr> create_connector(const nlohmann::json& settings, CommLogPtr log) const = 0;
};

}  // namespace wb
