// The scripted fake net.tcp service.

#include "wirebench/wcf/testing/fake_service.hpp"

#include "wirebench/wcf/wsrm.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <ostream>
#include <thread>

namespace wb::wcf {

void PrintTo(const XmlEvent& e, std::ostream* os) {
    // Indexed by the numeric value of Kind, so the order here must follow the enumerators, and a
    // new kind needs an entry.
    static constexpr const char* kKinds[] = {"Start", "End", "Xmlns", "Attr", "Text"};
    *os << kKinds[static_cast<int>(e.kind)] << "(" << e.prefix << "|" << e.name << "|" << e.value << ")";
}

void PrintTo(const XmlEvents& events, std::ostream* os) {
    *os << "{";
    for (const auto& e : events) {
        PrintTo(e, os);
        *os << " ";
    }
    *os << "}";
}

}  // namespace wb::wcf

namespace wb::wcf::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Searches the whole message, header first, by local name alone. For a name that occurs in both
// header and body, the header's text wins.
std::optional<std::string> Received::text_of(std::string_view local_name) const {
    return find_element_text(events.span(), local_name);
}

// Shared between the test's thread and the service thread. The mutex guards received and traffic
// and pairs with finished_changed; the two counters are atomic so that they can be read without
// it.
struct FakeNetTcpService::State {
    // Declared first so that the acceptor can be built on it and is destroyed before it. Coroutine
    // frames still suspended go when this is destroyed, last of all.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Script script;
    mutable std::mutex mutex;
    std::vector<Received> received;
    std::vector<FakeNetTcpService::Chunk> traffic;
    std::uint16_t port = 0;  // read once before the thread starts: the acceptor is the thread's
    std::atomic<int> connections{0};
    std::atomic<int> finished{0};
    std::condition_variable finished_changed;
    std::thread thread;

    // Only the first connection is captured, which keeps chunks of different connections from
    // mixing in one list.
    void record_traffic(int connection, bool from_client, std::span<const std::uint8_t> bytes) {
        if (connection != 1 || bytes.empty()) return;
        std::lock_guard lock(mutex);
        traffic.push_back({from_client, Bytes(bytes.begin(), bytes.end())});
    }
    void record(Received r) {
        std::lock_guard lock(mutex);
        received.push_back(std::move(r));
    }
};

struct FakePeer::Impl {
    // The state pointer does not own: State holds the io_context whose coroutines keep this object
    // alive.
    Impl(tcp::socket s, FakeNetTcpService::State* st, int n) : socket(std::move(s)), state(st), number(n) {}
    tcp::socket socket;
    FakeNetTcpService::State* state;
    int number;  // 1 for the first connection
    // Bytes read from the socket but not yet consumed. One read may bring part of a record or
    // several, so readers remove only what they used and leave the rest for the next call.
    Bytes in;

    // More bytes; false at the end of the stream or on an error.
    bool ended = false;  // the stream ended: reads after that would wait for nothing

    // Appends one read's worth of bytes to in. End of stream and errors look the same to callers,
    // and once either has happened every further call returns false without touching the socket.
    Task<bool> fill() {
        if (ended) co_return false;
        std::uint8_t buf[65536];
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) {
            ended = true;
            co_return false;
        }
        // Logged as it came off the socket, before any record is cut out, so chunk borders follow
        // the reads and not the messages.
        state->record_traffic(number, true, std::span(buf, n));
        in.insert(in.end(), buf, buf + n);
        co_return true;
    }
};

FakePeer::FakePeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns nothing both for a malformed preamble and for a stream that ends early; only the
// malformed one leaves an Error entry in the record.
Task<std::optional<ClientPreamble>> FakePeer::read_preamble() {
    for (;;) {
        // Three outcomes: an error, an empty optional while bytes are still missing, or a complete
        // preamble. Only the empty one leads to another read.
        auto p = extract_client_preamble(impl_->in);
        if (!p) {
            Received r;
            r.kind = Received::Kind::Error;
            r.error = to_string(p.error());
            impl_->state->record(std::move(r));
            co_return std::nullopt;
        }
        if (*p) {
            // Removes just the preamble; a client that sent more right behind it has those bytes
            // kept for receive().
            impl_->in.erase(impl_->in.begin(), impl_->in.begin() + static_cast<std::ptrdiff_t>((*p)->consumed));
            Received r;
            r.kind = Received::Kind::Preamble;
            r.via = (*p)->via;
            impl_->state->record(std::move(r));
            co_return std::move(**p);
        }
        const bool more = co_await impl_->fill();
        if (!more) co_return std::nullopt;
    }
}

// Every way out of the loop leads to the single record() at the end, so whatever this returns is
// also in the service's list.
Task<Received> FakePeer::receive() {
    Received r;
    for (;;) {
        // An End record is a single byte without a size, so it has to be recognised before the
        // buffer is tried as a sized envelope.
        if (!impl_->in.empty() && impl_->in[0] == kRecordEnd) {
            impl_->in.erase(impl_->in.begin());
            r.kind = Received::Kind::End;
            break;
        }
        auto frame = extract_sized_envelope(impl_->in);
        // The faulty bytes stay in the buffer, so another receive() would report the same error
        // again.
        if (!frame) {
            r.kind = Received::Kind::Error;
            r.error = to_string(frame.error());
            break;
        }
        if (*frame) {
            // Copied out before the erase drops the frame's bytes from the buffer it was extracted
            // from.
            Bytes payload((*frame)->payload.begin(), (*frame)->payload.end());
            impl_->in.erase(impl_->in.begin(), impl_->in.begin() + static_cast<std::ptrdiff_t>((*frame)->consumed));
            // A new dictionary for each message, so nothing carries over from earlier ones.
            SessionDictionary none;
            auto body = parse_session_header(none, std::move(payload));
            if (!body) {
                r.kind = Received::Kind::Error;
                r.error = to_string(body.error());
                break;
            }
            r.kind = Received::Kind::Envelope;
            // A body that does not parse completely still counts as an Envelope, with error filled
            // in, so a test that cares has to look at error as well as kind.
            auto parsed = parse_nbfx_report(*body, none);
            r.events = std::move(parsed.events);
            r.error = std::move(parsed.error);
            r.message = std::move(*body);
            break;
        }
        const bool more = co_await impl_->fill();
        // Bytes of an unfinished record may still be in the buffer here; the result is Closed all
        // the same.
        if (!more) {
            r.kind = Received::Kind::Closed;
            break;
        }
    }
    impl_->state->record(r);
    co_return r;
}

// Returns what arrived in place of CreateSequence without checking it: the response goes out even
// if that was an End or an error. Without a usable preamble it returns a Closed that is not added
// to the record.
Task<Received> FakePeer::accept_session(std::string identifier) {
    auto preamble = co_await read_preamble();
    if (!preamble) {
        Received closed;
        closed.kind = Received::Kind::Closed;
        co_return closed;
    }
    Bytes ack{kRecordPreambleAck};
    co_await send_raw(std::move(ack));
    auto create = co_await receive();
    co_await send_message(create_sequence_response(identifier));
    co_return create;
}

// The bytes are a by-value parameter, so they live in the coroutine frame until the write
// completes.
Task<void> FakePeer::send_raw(Bytes bytes) {
    // Recorded before the write, so a chunk appears ahead of anything the client sends in answer.
    // Write errors are ignored, so an entry means the bytes were handed over, not that they
    // arrived.
    impl_->state->record_traffic(impl_->number, false, bytes);
    (void)co_await asio::async_write(impl_->socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

Task<void> FakePeer::send_message(Bytes message, std::vector<std::string> strings) {
    co_await send_raw(sized_envelope_payload(session_payload(strings, message)));
}

// Keeps reading and discards the result. Late bytes still show up in traffic for the first
// connection but not as Received entries.
Task<void> FakePeer::wait_closed() {
    for (;;) {
        const bool more = co_await impl_->fill();
        if (!more) co_return;
    }
}

void FakePeer::close() {
    // The overloads taking an error code do not throw, so closing a socket the client has already
    // dropped is harmless.
    boost::system::error_code ec;
    impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
    impl_->socket.close(ec);
}

namespace {

// Coroutines hold the state by plain pointer: it owns the io_context that owns them, so they
// end (are destroyed) with it.
Task<void> serve(FakeNetTcpService::State* st) {
    for (;;) {
        auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Incremented before use, so the first connection gets number 1, the one record_traffic
        // keeps.
        const int number = ++st->connections;
        auto impl = std::make_shared<FakePeer::Impl>(std::move(socket), st, number);
        // Each connection gets its own coroutine, so several clients interleave on the one service
        // thread. The lambda captures nothing and takes parameters instead: they are kept in the
        // coroutine frame, whereas captures would die with the temporary lambda.
        asio::co_spawn(
            st->io,
            [](FakeNetTcpService::State* s, std::shared_ptr<FakePeer::Impl> i) -> Task<void> {
                FakePeer peer(i);
                // All connections call the same function object, so anything the script captured
                // is shared between them.
                co_await s->script(peer);
                {
                    // Locked although the counter is atomic: otherwise the increment could fall
                    // between a waiter's check and its going to sleep, and the notification would
                    // be lost.
                    std::lock_guard lock(s->mutex);
                    ++s->finished;
                }
                s->finished_changed.notify_all();
                // Lingers until the client is done, so a script's last bytes are not lost to a reset.
                co_await peer.wait_closed();
            }(st, impl),
            asio::detached);
    }
}

}  // namespace

// Everything is set up before the thread starts, so none of it needs the lock. The socket already
// listens when the constructor returns, so a client may connect at once.
FakeNetTcpService::FakeNetTcpService(Script script) : state_(std::make_unique<State>()) {
    state_->script = std::move(script);
    // Port 0 lets the system choose a free port; the real one is read back after bind.
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(ep.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    // Only queues the accept loop; it starts running once the thread calls run().
    asio::co_spawn(state_->io, serve(state_.get()), asio::detached);
    state_->thread = std::thread([st = state_.get()] {
        // Keeps run() from returning when no work is pending, so the thread ends only through
        // stop().
        auto guard = asio::make_work_guard(st->io);
        st->io.run();
    });
}

FakeNetTcpService::~FakeNetTcpService() {
    // Stop and join come first: after them no coroutine is running, and this thread may touch the
    // acceptor. Scripts still suspended are not resumed, so they never count as finished.
    state_->io.stop();
    state_->thread.join();
    // Refuses further connects at once; the scripts' frames go with the io_context.
    boost::system::error_code ec;
    state_->acceptor.close(ec);
}

std::uint16_t FakeNetTcpService::port() const { return state_->port; }

// Returns a copy taken under the lock, since the service thread may append while the test looks at
// the result.
std::vector<Received> FakeNetTcpService::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<FakeNetTcpService::Chunk> FakeNetTcpService::traffic() const {
    std::lock_guard lock(state_->mutex);
    return state_->traffic;
}

int FakeNetTcpService::connections() const { return state_->connections.load(); }
int FakeNetTcpService::finished_scripts() const { return state_->finished.load(); }

bool FakeNetTcpService::wait_scripts(int count, Duration limit) const {
    // wait_for releases the lock while it sleeps, so scripts can go on recording. The condition is
    // tested first, so a count already reached returns at once.
    std::unique_lock lock(state_->mutex);
    return state_->finished_changed.wait_for(lock, limit, [&] { return state_->finished.load() >= count; });
}

// ---------------------------------------------------------------------------------------------
// Messages

namespace {

// Static-dictionary ids of the names the envelope and headers use.
constexpr std::uint32_t kIdMustUnderstand = 0, kIdEnvelope = 2, kIdSoapNs = 4, kIdAddressingNs = 6, kIdHeader = 8,
                        kIdAction = 10, kIdBody = 14, kIdRelatesTo = 18, kIdIdentifier = 30, kIdRmNs = 32,
                        kIdSequence = 62, kIdMessageNumber = 64;

// Writes the same structure in two encodings. Callers pass both the literal and the id of each
// name; only one is used, so the two must mean the same name.
struct Writer {
    Bytes out;
    bool dict;

    void element(char prefix, std::string_view name, std::uint32_t id) {
        if (dict) {
            // The prefix letter is part of the record byte and must be a lower-case a to z: 's' is
            // 18 letters after 'a', giving 0x44 + 18 = 0x56.
            out.push_back(static_cast<std::uint8_t>(0x44 + (prefix - 'a')));
            write_mb_int(out, id);
        } else {
            write_prefix_element(out, prefix, name);
        }
    }
    void ns(std::string_view prefix, std::string_view uri, std::uint32_t id) {
        if (dict) {
            out.push_back(0x0B);
            write_nbfx_string(out, prefix);
            write_mb_int(out, id);
        } else {
            write_xmlns_attribute(out, prefix, uri);
        }
    }
    void must_understand() {
        if (dict) {
            out.push_back(static_cast<std::uint8_t>(0x0C + ('s' - 'a')));
            write_mb_int(out, kIdMustUnderstand);
            out.push_back(0x82);  // OneText
        } else {
            write_prefix_attribute(out, 's', "mustUnderstand", "1");
        }
    }
    // Text values are written literally in both modes; the dictionary covers only names and
    // namespaces. As elsewhere, the text also closes its element.
    void text_end(std::string_view value) { write_text_end_element(out, value); }
    void end() { write_end_element(out); }
};

// Runs headers while Header is open and body while Body is open. Each callback must close every
// element it starts, or the end elements written here close the wrong ones.
Bytes envelope(bool dict, std::string_view action, const std::function<void(Writer&)>& headers,
               const std::function<void(Writer&)>& body) {
    Writer w{{}, dict};
    w.element('s', "Envelope", kIdEnvelope);
    w.ns("s", kSoapNamespace, kIdSoapNs);
    w.ns("a", kAddressingNamespace, kIdAddressingNs);
    w.element('s', "Header", kIdHeader);
    w.element('a', "Action", kIdAction);
    w.must_understand();
    w.text_end(action);
    headers(w);
    w.end();  // Header
    w.element('s', "Body", kIdBody);
    body(w);
    w.end();
    w.end();
    // The move is needed because out is a member: returning it plainly would copy.
    return std::move(w.out);
}

}  // namespace

Bytes reply_message(const ReplyOptions& o) {
    return envelope(
        o.dict, o.action,
        [&](Writer& w) {
            if (o.relates_to) {
                w.element('a', "RelatesTo", kIdRelatesTo);
                w.text_end(*o.relates_to);
            }
            // The message number alone decides whether a Sequence header is written. A sequence_id
            // without it has no effect, and a missing sequence_id falls back to a fixed one.
            if (o.message_number) {
                w.element('r', "Sequence", kIdSequence);
                w.ns("r", kRmNamespace, kIdRmNs);
                w.must_understand();
                w.element('r', "Identifier", kIdIdentifier);
                w.text_end(o.sequence_id.value_or("urn:uuid:fake-inbound"));
                w.element('r', "MessageNumber", kIdMessageNumber);
                // Sent as the text given, so a test can probe how the client treats "+5" or " 3".
                w.text_end(*o.message_number);
                w.end();
            }
        },
        [&](Writer& w) { w.out.insert(w.out.end(), o.body.begin(), o.body.end()); });
}

Bytes create_sequence_response(std::string_view identifier, bool accept, bool dict) {
    // The dict choice reaches only the envelope and its Action; the body below is literal either
    // way.
    return envelope(
        dict, "http://schemas.xmlsoap.org/ws/2005/02/rm/CreateSequenceResponse", [](Writer&) {},
        [&](Writer& w) {
            write_short_element(w.out, "CreateSequenceResponse");
            write_short_xmlns(w.out, kRmNamespace);
            write_short_element(w.out, "Identifier");
            write_text_end_element(w.out, identifier);
            if (accept) {
                write_short_element(w.out, "Accept");
                write_short_element(w.out, "AcksTo");
                // The prefix a resolves through the declaration on the envelope.
                write_prefix_element(w.out, 'a', "Address");
                write_text_end_element(w.out, "net.tcp://127.0.0.1/fake");
                write_end_element(w.out);
                write_end_element(w.out);
            }
            write_end_element(w.out);
        });
}

// Acknowledges one unbroken range starting at 1: an upper of 3 states that messages 1, 2 and 3
// arrived. The client recognises it by its action and keeps waiting for the real reply.
Bytes sequence_ack_message(std::string_view sequence_id, std::uint64_t upper) {
    return envelope(
        false, kSequenceAcknowledgementAction,
        [&](Writer& w) {
            write_prefix_element(w.out, 'r', "SequenceAcknowledgement");
            write_xmlns_attribute(w.out, "r", kRmNamespace);
            write_prefix_element(w.out, 'r', "Identifier");
            write_text_end_element(w.out, sequence_id);
            write_prefix_element(w.out, 'r', "AcknowledgementRange");
            write_short_attribute(w.out, "Lower", "1");
            write_short_attribute(w.out, "Upper", std::to_string(upper));
            write_end_element(w.out);
            write_end_element(w.out);
        },
        [](Writer&) {});
}

// Makes a waiting ReliableSession::request send its acknowledgement, provided it has received
// something to acknowledge.
Bytes ack_requested_message(std::string_view sequence_id) {
    return envelope(
        false, "http://schemas.xmlsoap.org/ws/2005/02/rm/AckRequested",
        [&](Writer& w) {
            write_prefix_element(w.out, 'r', "AckRequested");
            write_xmlns_attribute(w.out, "r", kRmNamespace);
            write_prefix_element(w.out, 'r', "Identifier");
            write_text_end_element(w.out, sequence_id);
            write_end_element(w.out);
        },
        [](Writer&) {});
}

// Fills only the body and leaves the headers to reply_message, so a fault can be related to a
// request or numbered like any other reply.
Bytes soap_fault_message(std::string_view reason, std::optional<std::string> relates_to,
                         std::optional<std::string> message_number) {
    ReplyOptions o;
    o.action = "http://www.w3.org/2005/08/addressing/soap/fault";
    o.relates_to = std::move(relates_to);
    o.message_number = std::move(message_number);
    write_prefix_element(o.body, 's', "Fault");
    write_prefix_element(o.body, 's', "Code");
    write_prefix_element(o.body, 's', "Value");
    write_text_end_element(o.body, "s:Receiver");
    write_end_element(o.body);
    write_prefix_element(o.body, 's', "Reason");
    write_prefix_element(o.body, 's', "Text");
    write_prefix_attribute(o.body, 'x', "lang", "en-US");
    write_text_end_element(o.body, reason);
    // Text was closed by its own text record, so these two end elements close Reason and then
    // Fault.
    write_end_element(o.body);
    write_end_element(o.body);
    return reply_message(o);
}

// Carries neither RelatesTo nor a sequence number; ReliableSession::terminate reads one envelope
// and does not examine it.
Bytes terminate_sequence_response(std::string_view identifier) {
    ReplyOptions o;
    o.action = "http://schemas.xmlsoap.org/ws/2005/02/rm/TerminateSequenceResponse";
    write_short_element(o.body, "TerminateSequenceResponse");
    write_short_xmlns(o.body, kRmNamespace);
    write_short_element(o.body, "Identifier");
    write_text_end_element(o.body, identifier);
    write_end_element(o.body);
    return reply_message(o);
}

// The result is balanced, so several of these can be joined to form one ReplyOptions body.
Bytes body_text_element(std::string_view name, std::string_view text) {
    Bytes out;
    write_short_element(out, name);
    write_text_end_element(out, text);
    return out;
}

Bytes session_payload(const std::vector<std::string>& strings, std::span<const std::uint8_t> body) {
    // Encoded separately because its size goes in front. That size counts bytes, not strings: a
    // single "ab" takes one length byte and two characters, so the prefix is 3. Without strings it
    // is 0 and the body follows directly.
    Bytes header;
    for (const auto& s : strings) write_nbfx_string(header, s);
    Bytes out;
    write_mb_int(out, static_cast<std::uint32_t>(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace wb::wcf::testing
