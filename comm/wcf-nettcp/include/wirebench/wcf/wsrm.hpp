#pragma once
// SOAP 1.2 messages with WS-Addressing headers and WS-ReliableMessaging (2005/02), written
// straight as binary XML with literal names; and the reliable session that numbers requests,
// acknowledges the service's messages and picks out the reply.

#include "wirebench/core/task.hpp"
#include "wirebench/wcf/error.hpp"
#include "wirebench/wcf/nbfx.hpp"
#include "wirebench/wcf/transport.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wb::wcf {

inline constexpr std::string_view kSoapNamespace = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kAddressingNamespace = "http://www.w3.org/2005/08/addressing";
inline constexpr std::string_view kAnonymousAddress = "http://www.w3.org/2005/08/addressing/anonymous";
inline constexpr std::string_view kRmNamespace = "http://schemas.xmlsoap.org/ws/2005/02/rm";
inline constexpr std::string_view kCreateSequenceAction = "http://schemas.xmlsoap.org/ws/2005/02/rm/CreateSequence";
inline constexpr std::string_view kSequenceAcknowledgementAction =
    "http://schemas.xmlsoap.org/ws/2005/02/rm/SequenceAcknowledgement";
inline constexpr std::string_view kTerminateSequenceAction = "http://schemas.xmlsoap.org/ws/2005/02/rm/TerminateSequence";

// After this many messages that are not the reply, a request gives up.
inline constexpr int kMaxSkippedMessages = 1000;

// "urn:uuid:" and a fresh version-4 UUID.
std::string new_message_id();

// Inclusive runs of message numbers, ascending and apart.
using AckRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

void write_soap_header(Bytes& out, std::string_view action, std::string_view message_id, std::string_view to);
Bytes build_request_message(std::string_view action, std::string_view message_id, std::string_view to,
                            std::string_view sequence_id, std::uint64_t message_number, std::span<const std::uint8_t> body);
Bytes build_create_sequence(std::string_view message_id, std::string_view to, std::string_view offer_id);
// One AcknowledgementRange per run of `ranges`.
Bytes build_sequence_ack(std::string_view inbound_sequence_id, const AckRanges& ranges, std::string_view to);
Bytes build_terminate_sequence(std::string_view message_id, std::string_view to, std::string_view sequence_id);

// The first text inside the first element of that local name that holds text.
std::optional<std::string> find_element_text(std::span<const XmlEvent> events, std::string_view local_name);
std::optional<std::string> find_element_text(std::span<const std::uint8_t> message, std::string_view local_name,
                                             const SessionDictionary& dict);

// The events before the message's Body.
std::span<const XmlEvent> header_events(std::span<const XmlEvent> events);

// The reason text when the message's body is a SOAP fault (1.2 Reason/Text, or 1.1
// faultstring); nullopt for any other message.
std::optional<std::string> soap_fault_reason(std::span<const XmlEvent> events);

// MessageNumber text as a number: optional "+", digits only, no overflow.
std::optional<std::uint64_t> parse_message_number(std::string_view text);

// ["a", "b"] with backslash escapes: the list form of the diagnostic dumps.
std::string debug_list(const std::vector<std::string_view>& items);
// True when the variable exists and holds valid UTF-8 (an empty value counts).
bool env_flag_set(const char* name);

// The reply of a request, decoded with the connection's session dictionary.
struct Reply {
    XmlEvents events;
};

// The client end of a pair of WS-RM sequences over one connection. One task, one operation at
// a time; no locks, timers or readers of its own.
class ReliableSession {
public:
    explicit ReliableSession(NetTcpConnection connection);

    // Offers an inbound sequence and takes the outbound one from the response. A faulted
    // response reports the fault.
    Task<std::expected<void, WcfError>> create_sequence(std::string to);
    // Sends one numbered request and reads until its reply, acknowledging what the service
    // numbers. A reply that is a SOAP fault is an error.
    Task<std::expected<Reply, WcfError>> request(Bytes body, std::string action, std::string to);
    // Acknowledges every message number received so far (nothing when none was).
    Task<std::expected<void, WcfError>> send_ack(std::string to);
    // TerminateSequence (answered or not) and End; failures are ignored.
    Task<void> terminate(std::string to);

    NetTcpConnection& connection() { return connection_; }
    SessionDictionary& dictionary() { return connection_.dictionary(); }
    const std::optional<std::string>& outbound_id() const { return outbound_id_; }
    const std::optional<std::string>& offered_id() const { return offered_id_; }
    std::uint64_t next_message_number() const { return next_number_; }
    const AckRanges& received() const { return received_; }

private:
    bool note_received(std::uint64_t number);  // false when it was received before

    NetTcpConnection connection_;
    std::optional<std::string> outbound_id_;
    std::optional<std::string> offered_id_;
    std::uint64_t next_number_ = 1;
    AckRanges received_;
};

struct OpenedSession {
    ReliableSession session;
    std::string via;
};

// Resolves the host, connects (first address only), exchanges the preamble and creates the
// sequence. Errors are the texts "resolve {}:{}: {}", "no address for {}:{}", "connect {}: {}",
// "create_sequence {}: {}". `timeout` bounds connect with preamble and every record read.
Task<std::expected<OpenedSession, std::string>> open_reliable_session(std::string host, std::uint16_t port,
                                                                      std::string path,
                                                                      std::optional<Duration> timeout = kLoaderReplyTimeout);

}  // namespace wb::wcf
