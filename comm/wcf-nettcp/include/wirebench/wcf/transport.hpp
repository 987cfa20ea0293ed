#pragma once
// The client end of one net.tcp connection: connect with the preamble exchange, then sized
// envelopes both ways, and End on an orderly close. One task uses it at a time.

#include "wirebench/core/task.hpp"
#include "wirebench/wcf/error.hpp"
#include "wirebench/wcf/nbfx.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace wb::wcf {

// The time limit the loaders give every connect (with its preamble) and every record read.
inline constexpr Duration kLoaderReplyTimeout = std::chrono::seconds(30);

class NetTcpConnection {
public:
    NetTcpConnection(NetTcpConnection&&) noexcept;
    NetTcpConnection& operator=(NetTcpConnection&&) noexcept;
    ~NetTcpConnection();  // closes the socket without sending anything

    // Connects to one numeric address, sends the preamble and waits for its ack. `timeout`
    // bounds connect and preamble together, and later every record read; none means no limit.
    static Task<std::expected<NetTcpConnection, WcfError>> connect(std::string address, std::uint16_t port, std::string via,
                                                                    std::optional<Duration> timeout);

    // Writes one message (its binary XML) as a sized envelope with an empty session header.
    Task<std::expected<void, WcfError>> write_sized_envelope(std::span<const std::uint8_t> message);
    // Reads one sized envelope, adds the strings of its session header to the dictionary and
    // returns the binary XML that follows. Bytes that arrived before a timeout stay for the next
    // read.
    Task<std::expected<Bytes, WcfError>> read_sized_envelope();
    // Writes the End record.
    Task<std::expected<void, WcfError>> close();

    const std::string& via() const;
    SessionDictionary& dictionary();
    const SessionDictionary& dictionary() const;

    struct Impl;

private:
    explicit NetTcpConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "no reply within {} ms"
std::string timeout_text(Duration timeout);

}  // namespace wb::wcf
