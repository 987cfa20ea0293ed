#pragma once
// The frame every contract operation follows: name the action, write the body, send it on a
// reliable session, walk the reply's events down to the operation's result and split that into
// named children. Walkers hand out ranges of the reply's event list, never copies.

#include "wirebench/core/task.hpp"
#include "wirebench/wcf/nbfx.hpp"
#include "wirebench/wcf/wsrm.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::wcf {

using Events = std::span<const XmlEvent>;

// "{namespace}/{interface}/{operation}", without a doubled or leading "/".
std::string contract_action(std::string_view ns, std::string_view interface_name, std::string_view operation);

// The index of the EndElement that closes the StartElement at `index`.
std::optional<std::size_t> matching_end(Events events, std::size_t index);
// The events inside the first Body that is closed.
Events find_body(Events events);
// The events inside {operation}Result within the first {operation}Response.
Events find_op_result(Events events, std::string_view operation);

// One child element: its local name with the first ASCII letter upper-cased, and its inside.
struct ChildElement {
    std::string name;
    Events events;
};
std::vector<ChildElement> split_child_elements(Events events);
std::string capitalize_first(std::string_view name);
// All texts at any depth joined; nothing when that is empty.
std::optional<std::string> element_text(Events events);

// Stepping through a list from `pos`: the local name of the next start element, or the next text
// whose trimmed content is not empty (given untrimmed). `pos` moves past what was yielded.
std::optional<std::string_view> next_start_element(Events events, std::size_t& pos);
std::optional<std::string_view> next_text(Events events, std::size_t& pos);

std::optional<bool> parse_bool_text(std::string_view text);
std::optional<bool> parse_bool_opt(const std::optional<std::string>& text);
std::optional<std::int32_t> parse_i32_text(const std::optional<std::string>& text);
std::optional<std::int64_t> parse_i64_text(const std::optional<std::string>& text);

// With ORB_DEBUG set: the reply's element names, then its non-blank texts, on standard error.
void orb_debug_dump(std::string_view label, Events events);

// The body of a request: <operation xmlns="namespace"> ... </operation>.
void begin_operation_body(Bytes& out, std::string_view operation, std::string_view ns);
// <name>value</name>; a value of any length.
void write_parameter(Bytes& out, std::string_view name, std::string_view value);
void end_operation_body(Bytes& out);

// "{label}: {error display}" - how a failed operation reaches the user.
std::string operation_error(std::string_view label, const WcfError& error);

// One contract endpoint on a borrowed session.
class ContractClient {
public:
    ContractClient(std::string address, std::string ns, ReliableSession& session)
        : address_(std::move(address)), ns_(std::move(ns)), session_(&session) {}

    const std::string& address() const { return address_; }
    const std::string& contract_namespace() const { return ns_; }

    // Sends the body with the action of interface/operation and returns the reply (a SOAP fault
    // is an error); with ORB_DEBUG set the reply is dumped under `dump_label` (not when it is empty).
    Task<std::expected<Reply, WcfError>> call(std::string interface_name, std::string operation, Bytes body,
                                              std::string dump_label);
    // The operation's result children within a reply.
    static std::vector<ChildElement> result_children(const Reply& reply, std::string_view operation);

private:
    std::string address_;
    std::string ns_;
    ReliableSession* session_;
};

// One loader-side operation with a single request: opens a session on host:port/path, calls
// interface/operation with `body`, terminates the sequence and drops the session, whatever the
// call gave. A failed open gives its own text ("connect ...", "create_sequence ..."); a failed
// call "{label}: {error display}".
struct OneShot {
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    std::string ns;
    std::string interface_name;
    std::string operation;
    std::string label;       // of the error text
    std::string dump_label;  // of the ORB_DEBUG dump
    std::optional<Duration> timeout = kLoaderReplyTimeout;
};
Task<std::expected<Reply, std::string>> call_once(OneShot op, Bytes body);

}  // namespace wb::wcf
