// WS-RM message builders and the reliable session.

#include "wirebench/wcf/wsrm.hpp"

#include "wirebench/core/settings.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/wcf/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace wb::wcf {

// Builds a random UUID URN from four 32-bit draws, each split into four bytes. The random_device
// is thread_local, so threads calling this at the same time do not share one device object.
std::string new_message_id() {
    static thread_local std::random_device rd;
    std::uint8_t b[16];
    for (int i = 0; i < 16; i += 4) {
        const std::uint32_t v = rd();
        for (int j = 0; j < 4; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    // Stamps the version and variant bits of a version 4 UUID over the random ones: a b[6] of 0xAB
    // becomes 0x4B, and a b[8] of 0xFF becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format("urn:uuid:{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

namespace {

// Writes a complete element. The text record also closes it, so callers must not add an end
// element of their own for it.
void text_element(Bytes& out, char prefix, std::string_view name, std::string_view value) {
    write_prefix_element(out, prefix, name);
    write_text_end_element(out, value);
}

void must_understand_element(Bytes& out, char prefix, std::string_view name, std::string_view value) {
    write_prefix_element(out, prefix, name);
    write_prefix_attribute(out, 's', "mustUnderstand", "1");
    write_text_end_element(out, value);
}

// Leaves both Envelope and Header open, so every builder has to write two more end elements after
// its header blocks. The prefixes s and a declared here are what later prefixed elements and
// attributes rely on.
void envelope_start(Bytes& out) {
    write_prefix_element(out, 's', "Envelope");
    write_xmlns_attribute(out, "s", kSoapNamespace);
    write_xmlns_attribute(out, "a", kAddressingNamespace);
    write_prefix_element(out, 's', "Header");
}

}  // namespace

// Header stays open on return so that the caller can append its own blocks, such as r:Sequence,
// before closing it.
void write_soap_header(Bytes& out, std::string_view action, std::string_view message_id, std::string_view to) {
    envelope_start(out);
    must_understand_element(out, 'a', "Action", action);
    text_element(out, 'a', "MessageID", message_id);
    write_prefix_element(out, 'a', "ReplyTo");
    text_element(out, 'a', "Address", kAnonymousAddress);
    write_end_element(out);
    must_understand_element(out, 'a', "To", to);
}

// The body must already be encoded as balanced binary XML records: it is copied unchanged between
// the start and end of s:Body.
Bytes build_request_message(std::string_view action, std::string_view message_id, std::string_view to,
                            std::string_view sequence_id, std::uint64_t message_number, std::span<const std::uint8_t> body) {
    Bytes out;
    // The extra 512 bytes are room for envelope and headers. It is only a capacity hint; a longer
    // header just costs a reallocation.
    out.reserve(body.size() + 512);
    write_soap_header(out, action, message_id, to);
    write_prefix_element(out, 'r', "Sequence");
    write_xmlns_attribute(out, "r", kRmNamespace);
    write_prefix_attribute(out, 's', "mustUnderstand", "1");
    text_element(out, 'r', "Identifier", sequence_id);
    text_element(out, 'r', "MessageNumber", std::to_string(message_number));
    write_end_element(out);  // r:Sequence
    write_end_element(out);  // s:Header
    write_prefix_element(out, 's', "Body");
    out.insert(out.end(), body.begin(), body.end());
    write_end_element(out);
    write_end_element(out);
    return out;
}

// The message asks for an outbound sequence and, through Offer, proposes the id the peer should
// use for the messages it sends back. That offered id is the one acknowledgements later carry.
Bytes build_create_sequence(std::string_view message_id, std::string_view to, std::string_view offer_id) {
    Bytes out;
    write_soap_header(out, kCreateSequenceAction, message_id, to);
    write_end_element(out);  // s:Header
    write_prefix_element(out, 's', "Body");
    write_short_element(out, "CreateSequence");
    // The default namespace has to follow the element start directly, as it belongs to that
    // element. AcksTo, Offer and Identifier inherit it, while Address takes its prefix from the
    // envelope.
    write_short_xmlns(out, kRmNamespace);
    write_short_element(out, "AcksTo");
    text_element(out, 'a', "Address", kAnonymousAddress);
    write_end_element(out);  // AcksTo
    write_short_element(out, "Offer");
    write_short_element(out, "Identifier");
    write_text_end_element(out, offer_id);
    write_end_element(out);  // Offer
    write_end_element(out);  // CreateSequence
    write_end_element(out);  // s:Body
    write_end_element(out);  // s:Envelope
    return out;
}

// Starts from envelope_start rather than write_soap_header, because an acknowledgement here
// carries neither MessageID nor ReplyTo. The Body stays empty; all the content is in the header.
Bytes build_sequence_ack(std::string_view inbound_sequence_id, const AckRanges& ranges, std::string_view to) {
    Bytes out;
    envelope_start(out);
    must_understand_element(out, 'a', "Action", kSequenceAcknowledgementAction);
    must_understand_element(out, 'a', "To", to);
    write_prefix_element(out, 'r', "SequenceAcknowledgement");
    write_xmlns_attribute(out, "r", kRmNamespace);
    text_element(out, 'r', "Identifier", inbound_sequence_id);
    // Bounds are inclusive. Ranges {1,3} and {5,5} give two elements, Lower 1 Upper 3 and Lower 5
    // Upper 5, which tells the peer that 4 is still outstanding.
    for (const auto& [lower, upper] : ranges) {
        write_prefix_element(out, 'r', "AcknowledgementRange");
        write_short_attribute(out, "Lower", std::to_string(lower));
        write_short_attribute(out, "Upper", std::to_string(upper));
        write_end_element(out);
    }
    write_end_element(out);  // r:SequenceAcknowledgement
    write_end_element(out);  // s:Header
    write_prefix_element(out, 's', "Body");
    write_end_element(out);
    write_end_element(out);
    return out;
}

Bytes build_terminate_sequence(std::string_view message_id, std::string_view to, std::string_view sequence_id) {
    Bytes out;
    write_soap_header(out, kTerminateSequenceAction, message_id, to);
    write_end_element(out);  // s:Header
    write_prefix_element(out, 's', "Body");
    write_short_element(out, "TerminateSequence");
    write_short_xmlns(out, kRmNamespace);
    write_short_element(out, "Identifier");
    write_text_end_element(out, sequence_id);
    write_end_element(out);  // TerminateSequence
    write_end_element(out);  // s:Body
    write_end_element(out);  // s:Envelope
    return out;
}

// Returns the first text found anywhere inside an element of this name, nested elements included:
// for Reason holding Text holding "x" it returns "x". Only the local name is compared, not prefix
// or namespace.
std::optional<std::string> find_element_text(std::span<const XmlEvent> events, std::string_view local_name) {
    using K = XmlEvent::Kind;
    std::size_t depth = 0;
    // Depth of the element being searched, if one is open. While it is set, an inner element of
    // the same name does not replace it.
    std::optional<std::size_t> match;
    for (const auto& ev : events) {
        switch (ev.kind) {
        case K::StartElement:
            ++depth;
            if (!match && ev.name == local_name) match = depth;
            break;
        case K::EndElement:
            // The matching element closed without any text, so the search goes on with the next
            // element of that name.
            if (match && *match == depth) match.reset();
            // A slice taken from the middle of a document can hold an end element whose start lies
            // before it. The check keeps the unsigned depth from wrapping below zero.
            if (depth > 0) --depth;
            break;
        case K::Text:
            if (match) return std::string(ev.value);
            break;
        default: break;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_element_text(std::span<const std::uint8_t> message, std::string_view local_name,
                                             const SessionDictionary& dict) {
    const auto events = parse_nbfx(message, dict);
    return find_element_text(events.span(), local_name);
}

std::optional<std::string> soap_fault_reason(std::span<const XmlEvent> events) {
    using K = XmlEvent::Kind;
    // The first element inside Body decides: a Fault there, and only there, is a fault.
    std::size_t i = 0;
    while (i < events.size() && !(events[i].kind == K::StartElement && events[i].name == "Body")) ++i;
    // Steps past Body, then past its attributes and namespace declarations. Without a Body, i ends
    // up beyond events.size(), which is why the test below uses >= before indexing.
    ++i;
    while (i < events.size() && events[i].kind != K::StartElement && events[i].kind != K::EndElement) ++i;
    if (i >= events.size() || events[i].kind != K::StartElement || events[i].name != "Fault") return std::nullopt;
    // Finds the end element that balances Fault. With Fault at 10 and its end at 15, the loop
    // stops with end at 16 and the slice covers 11 to 15, the closing event included. Truncated
    // events simply end the slice early.
    std::size_t depth = 1, end = i + 1;
    for (; end < events.size() && depth > 0; ++end) {
        if (events[end].kind == K::StartElement) ++depth;
        if (events[end].kind == K::EndElement) --depth;
    }
    const auto fault = events.subspan(i + 1, end - i - 1);
    // Reason is the SOAP 1.2 name and faultstring the SOAP 1.1 one. If neither has text, all text
    // in the fault is joined; even an empty result is returned as a value, because callers take
    // any value to mean a fault.
    if (auto reason = find_element_text(fault, "Reason")) return reason;
    if (auto reason = find_element_text(fault, "faultstring")) return reason;
    std::string all;
    for (const auto& ev : fault) {
        if (ev.kind == K::Text) all += ev.value;
    }
    return all;
}

// Accepts decimal digits with at most one leading plus, so "+5" gives 5, while "+", an empty text
// and " 3" give nothing. No whitespace is trimmed.
std::optional<std::uint64_t> parse_message_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
        // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a further
        // digit 5 still fits and yields UINT64_MAX, but a 6 is refused.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::string debug_list(const std::vector<std::string_view>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        // Reading the bytes as unsigned keeps those from 0x80 up out of the control-character
        // test, so multi-byte UTF-8 passes through unchanged.
        for (unsigned char ch : items[i]) {
            switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (ch < 0x20 || ch == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", ch);
                } else {
                    out += static_cast<char>(ch);
                }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

// The value itself is not interpreted: any valid UTF-8 counts as set, "0" included. Only an absent
// variable or invalid UTF-8 gives false.
bool env_flag_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && is_valid_utf8(v);
}

namespace {

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail; }


void wire_dump(std::string_view sequence_id, std::uint64_t number, std::span<const std::uint8_t> message) {
    // Parses the finished message again with an empty dictionary, so the dump shows what was
    // really encoded. A message that does not parse prints nothing and does not disturb the
    // request.
    auto parsed = parse_nbfx_report(message, SessionDictionary{});
    if (!parsed.error.empty()) return;
    // These views point into parsed.events, so parsed has to outlive the formatting below.
    std::vector<std::string_view> elems, texts;
    for (const auto& ev : parsed.events) {
        if (ev.kind == XmlEvent::Kind::StartElement) elems.push_back(ev.name);
        if (ev.kind == XmlEvent::Kind::Text && !trim_unicode_space(ev.value).empty()) texts.push_back(ev.value);
    }
    const std::string lines = fmt::format("[ORB_WIRE] REQ seq={} num={} elems={}\n[ORB_WIRE] REQ text={}\n", sequence_id,
                                          number, debug_list(elems), debug_list(texts));
    std::fputs(lines.c_str(), stderr);
}

}  // namespace

// Returns a view into the caller's events, valid only as long as they are. It ends just before the
// Body start element; without a Body it covers everything.
std::span<const XmlEvent> header_events(std::span<const XmlEvent> events) {
    std::size_t i = 0;
    while (i < events.size() && !(events[i].kind == XmlEvent::Kind::StartElement && events[i].name == "Body")) ++i;
    return events.first(i);
}

ReliableSession::ReliableSession(NetTcpConnection connection) : connection_(std::move(connection)) {}

// Keeps received_ as sorted, disjoint, inclusive ranges with a gap between neighbours, and returns
// false for a number already covered. With {1,3} and {5,7}, a 2 is a duplicate, while a 4 touches
// both and leaves {1,7}.
bool ReliableSession::note_received(std::uint64_t n) {
    // Finds the first range whose upper end is not below n. It is the only one that can contain n,
    // and the one before it is the only one n can extend upwards.
    auto it = std::lower_bound(received_.begin(), received_.end(), n,
                               [](const auto& range, std::uint64_t v) { return range.second < v; });
    if (it != received_.end() && it->first <= n) return false;
    // n lies before *it (or past the end): join it to its neighbours where they touch.
    const bool joins_next = it != received_.end() && it->first == n + 1;
    const bool joins_prev = it != received_.begin() && std::prev(it)->second + 1 == n;
    if (joins_prev && joins_next) {
        // The upper bound must be copied into the previous range before erase removes the range
        // that holds it.
        std::prev(it)->second = it->second;
        received_.erase(it);
    } else if (joins_prev) {
        std::prev(it)->second = n;
    } else if (joins_next) {
        it->first = n;
    } else {
        received_.insert(it, {n, n});
    }
    return true;
}

// Does one exchange: it sends the request and takes the next envelope as its answer. outbound_id_
// is set only on success, so request() keeps refusing until a sequence exists.
Task<std::expected<void, WcfError>> ReliableSession::create_sequence(std::string to) {
    const std::string message_id = new_message_id();
    std::string offer = new_message_id();
    const Bytes message = build_create_sequence(message_id, to, offer);
    // Remembered for send_ack, which names this sequence when acknowledging the peer's messages.
    offered_id_ = std::move(offer);
    auto written = co_await connection_.write_sized_envelope(message);
    if (!written) co_return written;
    auto reply = co_await connection_.read_sized_envelope();
    if (!reply) co_return std::unexpected(reply.error());
    const auto events = parse_nbfx(std::move(*reply), connection_.dictionary());
    // Checked before looking for Identifier, so that a refusal reports the peer's own reason
    // instead of a missing element.
    if (auto reason = soap_fault_reason(events)) co_return std::unexpected(WcfError::soap_fault(*reason));
    auto id = find_element_text(events, "Identifier");
    if (!id) co_return std::unexpected(WcfError::reliable("CreateSequenceResponse missing Identifier element"));
    outbound_id_ = std::move(*id);
    co_return std::expected<void, WcfError>{};
}

// Acknowledges everything received so far, not just the latest message. With nothing received or
// no offered sequence there is nothing to state, and that counts as success.
Task<std::expected<void, WcfError>> ReliableSession::send_ack(std::string to) {
    if (received_.empty() || !offered_id_) co_return std::expected<void, WcfError>{};
    const Bytes ack = build_sequence_ack(*offered_id_, received_, to);
    co_return co_await connection_.write_sized_envelope(ack);
}

// Sends one numbered message and reads until its reply arrives, serving acknowledgement traffic on
// the way. It needs a successful create_sequence first.
Task<std::expected<Reply, WcfError>> ReliableSession::request(Bytes body, std::string action, std::string to) {
    if (!outbound_id_) co_return std::unexpected(WcfError::reliable("No active WS-RM sequence"));
    const std::string message_id = new_message_id();
    // The number is used up before the write, so a failed write does not give it back and a later
    // request gets the next one.
    const std::uint64_t number = next_number_++;
    const Bytes message = build_request_message(action, message_id, to, *outbound_id_, number, body);
    if (env_flag_set("ORB_WIRE")) wire_dump(*outbound_id_, number, message);
    auto written = co_await connection_.write_sized_envelope(message);
    if (!written) co_return std::unexpected(written.error());

    // Each pass reads one envelope. The bound keeps a peer that sends nothing but acknowledgements
    // or stale replies from holding the caller here forever.
    for (int skipped = 0; skipped < kMaxSkippedMessages; ++skipped) {
        auto bytes = co_await connection_.read_sized_envelope();
        if (!bytes) co_return std::unexpected(bytes.error());
        auto events = parse_nbfx(std::move(*bytes), connection_.dictionary());
        // Addressing and sequence headers are looked for in the header only: a body field that
        // happens to be named MessageNumber or RelatesTo is data, and a large body is not walked
        // three times.
        const auto header = header_events(events.span());
        const std::string msg_action = find_element_text(header, "Action").value_or("");
        // Only the tail of the action is compared, so the namespace URI in front of it does not
        // matter.
        if (ends_with(msg_action, "/SequenceAcknowledgement")) continue;
        if (ends_with(msg_action, "/AckRequested")) {
            auto acked = co_await send_ack(to);
            if (!acked) co_return std::unexpected(acked.error());
            continue;
        }
        // A reply to an earlier request (one that timed out, say) must never answer this one.
        const auto relates_to = find_element_text(header, "RelatesTo");
        // A reply without RelatesTo is not treated as foreign and may answer the request; only one
        // naming another message id is.
        const bool foreign = relates_to && *relates_to != message_id;
        const auto number_text = find_element_text(header, "MessageNumber");
        // A number that does not parse is handled like a missing one: the message is neither
        // recorded nor acknowledged but can still be the reply.
        const auto inbound = number_text ? parse_message_number(*number_text) : std::nullopt;
        if (inbound) {
            // Numbers start at 1: a 0 is nothing we could acknowledge.
            if (*inbound == 0) continue;
            // Recording and acknowledging come before the foreign check, since a stale reply still
            // takes up a number in the peer's sequence. A duplicate is acknowledged again, then
            // dropped so that it cannot answer twice.
            const bool fresh = note_received(*inbound);
            auto acked = co_await send_ack(to);
            if (!acked) co_return std::unexpected(acked.error());
            if (!fresh) continue;
        }
        if (foreign) continue;
        if (auto reason = soap_fault_reason(events)) co_return std::unexpected(WcfError::soap_fault(*reason));
        Reply reply;
        reply.events = std::move(events);
        co_return reply;
    }
    co_return std::unexpected(WcfError::reliable(fmt::format("No reply after {} other messages", kMaxSkippedMessages)));
}

Task<void> ReliableSession::terminate(std::string to) {
    // Clearing the id first means a second terminate sends no second TerminateSequence, and a
    // later request fails with no active sequence.
    auto id = std::exchange(outbound_id_, std::nullopt);
    if (id) {
        const Bytes message = build_terminate_sequence(new_message_id(), to, *id);
        auto written = co_await connection_.write_sized_envelope(message);
        // One envelope is read as the answer and ignored, whatever it holds. After a failed write
        // there is none to wait for, and the connection is closed either way.
        if (written) (void)co_await connection_.read_sized_envelope();
    }
    (void)co_await connection_.close();
}

Task<std::expected<OpenedSession, std::string>> open_reliable_session(std::string host, std::uint16_t port,
                                                                      std::string path, std::optional<Duration> timeout) {
    namespace asio = boost::asio;
    // Built from the host as the caller gave it, not the resolved address, and used both for
    // connecting and as the To of create_sequence.
    const std::string via = via_uri(host, port, path);
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    // as_tuple delivers the error code as a value, so a failed lookup becomes an error string
    // rather than an exception.
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(fmt::format("resolve {}:{}: {}", host, port, ec.message()));
    if (results.empty()) co_return std::unexpected(fmt::format("no address for {}:{}", host, port));
    // Only the first resolved address is tried.
    const auto endpoint = results.begin()->endpoint();
    auto connection = co_await NetTcpConnection::connect(endpoint.address().to_string(), endpoint.port(), via, timeout);
    if (!connection) co_return std::unexpected(fmt::format("connect {}: {}", via, to_string(connection.error())));
    ReliableSession session(std::move(*connection));
    auto created = co_await session.create_sequence(via);
    if (!created) co_return std::unexpected(fmt::format("create_sequence {}: {}", via, to_string(created.error())));
    co_return OpenedSession{std::move(session), via};
}

}  // namespace wb::wcf
