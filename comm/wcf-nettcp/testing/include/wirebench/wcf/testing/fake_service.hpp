#pragma once
// A scripted net.tcp service on loopback for the tests of the WCF stack and of everything built
// on it. It runs on a thread of its own; each accepted connection runs the test's script, which
// reads and writes records through FakePeer. Everything the client sent is recorded, decoded.

#include "wirebench/core/task.hpp"
#include "wirebench/wcf/framing.hpp"
#include "wirebench/wcf/nbfx.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wb::wcf {
// Readable events in test failures.
void PrintTo(const XmlEvent& event, std::ostream* os);
void PrintTo(const XmlEvents& events, std::ostream* os);
}  // namespace wb::wcf

namespace wb::wcf::testing {

// One record the client sent.
struct Received {
    enum class Kind { Preamble, Envelope, End, Closed, Error } kind = Kind::Envelope;
    std::string via;                // Preamble
    Bytes message;                  // Envelope: the binary XML after the session header
    XmlEvents events;               // Envelope, decoded without a dictionary
    std::string error;              // Error: what did not parse

    // Shortcuts over events.
    std::optional<std::string> text_of(std::string_view local_name) const;
    std::string action() const { return text_of("Action").value_or(""); }
};

class FakePeer {
public:
    struct Impl;
    explicit FakePeer(std::shared_ptr<Impl> impl);

    // Reads the client's preamble (recorded); does not answer it.
    Task<std::optional<ClientPreamble>> read_preamble();
    // Reads the next client record: an envelope, End, or the end of the stream (recorded).
    Task<Received> receive();
    // Preamble, Ack, CreateSequence, then a response carrying `identifier` (and Accept).
    Task<Received> accept_session(std::string identifier = "urn:uuid:fake-outbound-0001");
    // Writes raw bytes.
    Task<void> send_raw(Bytes bytes);
    // Writes one sized envelope whose session header carries `strings`.
    Task<void> send_message(Bytes message, std::vector<std::string> strings = {});
    // Waits until the client closes the connection (or the service stops).
    Task<void> wait_closed();
    void close();

private:
    std::shared_ptr<Impl> impl_;
};

using Script = std::function<Task<void>(FakePeer&)>;

class FakeNetTcpService {
public:
    // Listens on 127.0.0.1 (a free port); every accepted connection runs `script`.
    explicit FakeNetTcpService(Script script);
    ~FakeNetTcpService();
    FakeNetTcpService(const FakeNetTcpService&) = delete;
    FakeNetTcpService& operator=(const FakeNetTcpService&) = delete;

    std::uint16_t port() const;
    std::vector<Received> received() const;
    // Every chunk of bytes as it crossed the first connection's socket, in order: what a capture
    // of that connection would hold.
    struct Chunk {
        bool from_client = false;
        Bytes bytes;
    };
    std::vector<Chunk> traffic() const;
    // Connections accepted and whose script has ended.
    int connections() const;
    int finished_scripts() const;
    // Waits until `count` scripts have ended (what they received is then all recorded); false
    // when `limit` passed first.
    bool wait_scripts(int count, Duration limit = std::chrono::seconds(30)) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// -- What the service sends. Messages are binary XML; `dict` writes the names and namespaces
// of envelope and headers as static-dictionary ids instead of literal strings.

struct ReplyOptions {
    std::string action;
    std::optional<std::string> relates_to;
    std::optional<std::string> sequence_id;       // with message_number: an r:Sequence header
    std::optional<std::string> message_number;    // the text as sent ("7", "+5", " 3")
    Bytes body;                                   // records inside s:Body
    bool dict = false;
};
Bytes reply_message(const ReplyOptions& options);
Bytes create_sequence_response(std::string_view identifier, bool accept = true, bool dict = false);
Bytes sequence_ack_message(std::string_view sequence_id, std::uint64_t upper);
Bytes ack_requested_message(std::string_view sequence_id);
// A SOAP 1.2 fault whose Reason/Text is `reason`.
Bytes soap_fault_message(std::string_view reason, std::optional<std::string> relates_to = {},
                         std::optional<std::string> message_number = {});
Bytes terminate_sequence_response(std::string_view identifier);
// A body element `<name>text</name>` for a reply.
Bytes body_text_element(std::string_view name, std::string_view text);

// A sized-envelope payload: a session header with `strings` and then `body`.
Bytes session_payload(const std::vector<std::string>& strings, std::span<const std::uint8_t> body);

}  // namespace wb::wcf::testing
