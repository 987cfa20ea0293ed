#pragma once
// The WebSocket link (WsComm) and the two opening handshakes that make one. Everything that
// touches the WebSocket library lives behind these functions, in inner.cpp.

#include "raw_stream.hpp"

#include "wirebench/core/comm.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wb::ws_detail {

// Most bytes of one read from the stream that a message's payload is taken in; what does not
// fit the caller's buffer waits in the link's pending queue.
inline constexpr std::size_t kReadChunk = 32 * 1024;

// Largest request header a server client may send.
inline constexpr std::size_t kMaxRequestHeader = 8 * 1024;

// The opening request of a client: Host header, request target and the subprotocol asked for.
struct ClientRequest {
    std::string host;
    std::string target;
    std::optional<std::string> subprotocol;
};

// Runs the client's opening handshake over `raw` (a connected TCP or TLS stream) and checks the
// answer, the subprotocol included. Yields the link or the description of the failure.
Task<std::expected<CommPtr, std::string>> client_handshake(std::unique_ptr<RawStream> raw, ClientRequest request,
                                                          CommLogPtr log);

// Reads a client's request over `raw`, answers it (echoing the first offered subprotocol) and
// yields the link or the description of the failure.
Task<std::expected<CommPtr, std::string>> server_handshake(std::unique_ptr<RawStream> raw, CommLogPtr log);

// --- pure rules

// A text that may be sent as an HTTP header value: no control characters but tab.
bool is_header_value(std::string_view text);

// The client's check of the answered subprotocol: the failure description, or none.
std::optional<std::string> subprotocol_failure(const std::optional<std::string>& asked,
                                               const std::optional<std::string>& answered);

// The server's answer to an offered Sec-WebSocket-Protocol value: its first non-empty entry, or
// none when the value holds anything but visible ASCII, spaces and tabs.
std::optional<std::string> echo_subprotocol(std::string_view offered);

}  // namespace wb::ws_detail
