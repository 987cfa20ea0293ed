/*
 * Carries authenticated RPC calls over one TCP socket. A caller opens the connection, binds a
 * first interface with the three-message NTLM handshake, may add interfaces with alter_context,
 * and then makes calls. Everything sent or received goes through rpc_write_fragment and
 * rpc_read_fragment, which apply the timeout and shut the socket once the stream position is
 * unknown. The steps share the Impl: call ids, the accepted contexts, the peer's fragment limit
 * and the security context. Nothing here queues or matches overlapping calls, so one operation
 * must finish before the next starts on the same connection.
 */
#include "wirebench/io/opc_da/rpc/connection.hpp"

#include "wirebench/comm/tcp_socket.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/error.hpp"
#include "wirebench/io/opc_da/ntlm/security.hpp"
#include "wirebench/io/opc_da/rpc/ndr.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <cstdio>

namespace wb::io::opc_da {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// State behind one connection. It starts open and without security; rpc_bind fills in the
// negotiated fields, and once shut it is not reopened.
struct RpcConnection::Impl {
    explicit Impl(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool open = true;
    // Limit for a single I/O step, not for a whole call. Empty means that a step waits without
    // limit.
    std::optional<std::chrono::milliseconds> timeout;
    // One counter serves binds, alters and calls, so a late reply to an earlier exchange shows up
    // as an id mismatch.
    std::uint32_t next_call_id = 1;
    std::uint32_t assoc_group = 0;
    // Contexts the server accepted. rpc_call looks up the interface here to build the verification
    // trailer for a call.
    std::vector<RpcContextEntry> contexts;
    // Empty until the last handshake message has been written. Signing and verification both
    // depend on it being present as well as on the level.
    std::optional<NtlmSecurityContext> security;
    std::uint32_t auth_context_id = 0;
    AuthLevel level = AuthLevel::None;
    FragSizes offered;
    // Largest fragment the peer takes. The default holds until the bind acknowledgement supplies
    // the peer's own figure.
    std::uint16_t peer_max_recv = kDefaultMaxFrag;

    std::uint32_t take_call_id() { return next_call_id++; }
    // May be called repeatedly: only the first call touches the socket. Errors are discarded
    // because the peer may already have gone and the connection is finished either way.
    void shut() {
        if (!open) return;
        open = false;
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
};

RpcConnection::RpcConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcConnection::~RpcConnection() = default;
// Shows the id the next operation will use, without consuming it.
std::uint32_t RpcConnection::next_call_id() const { return impl_->next_call_id; }
std::uint32_t RpcConnection::assoc_group() const { return impl_->assoc_group; }
const std::vector<RpcContextEntry>& RpcConnection::contexts() const { return impl_->contexts; }
AuthLevel RpcConnection::auth_level() const { return impl_->level; }
bool RpcConnection::authenticated() const { return impl_->security.has_value(); }
bool RpcConnection::is_open() const { return impl_->open; }
std::uint16_t RpcConnection::send_frag_limit() const { return impl_->peer_max_recv; }
// Uses one size for both directions. It is read when a bind or alter PDU is built, so it must be
// set before rpc_bind to affect that negotiation.
void RpcConnection::set_offered_frag(std::uint16_t size) { impl_->offered = FragSizes{size, size}; }
void RpcConnection::close() { impl_->shut(); }

// Takes over the connection and runs the work in the background, closing the connection when the
// work returns. A null pointer does nothing. The caller gets no result back, so the work has to
// deal with its own errors.
void rpc_spawn_detached(RpcConnectionPtr conn, std::function<Task<void>(RpcConnection&)> work) {
    if (!conn) return;
    // Fetched before the move below, which leaves conn empty.
    auto executor = conn->impl().socket.get_executor();
    // Shared ownership lets the lambda hold the connection, which keeps the reference given to the
    // work valid across its suspensions.
    std::shared_ptr<RpcConnection> owned(std::move(conn));
    auto run = [owned, work = std::move(work)]() -> Task<void> {
        co_await work(*owned);
        owned->close();
    };
    boost::asio::co_spawn(executor, std::move(run), boost::asio::detached);
}

namespace {

OpcDaError timeout_error(std::chrono::milliseconds t) {
    return OpcDaError::io(to_string(CommError::timeout(static_cast<std::uint64_t>(t.count()))));
}

// A PDU for the debug trace: authentication values are shown by their length only, so that
// no response, MIC, key or signature ever reaches the terminal.
std::string redacted(std::span<const std::uint8_t> pdu) {
    auto header = parse_pdu_header(pdu);
    // The authentication value is the tail of the PDU, so cutting auth_length bytes from the end
    // removes it. A 112-byte PDU with auth_length 16 prints 96 bytes in hex, then "<auth 16B>".
    // Without an authentication value there is nothing to cut.
    if (!header || header->auth_length == 0 || header->auth_length > pdu.size()) return hex_dump(pdu);
    return fmt::format("{}<auth {}B>", hex_dump(pdu.first(pdu.size() - header->auth_length)), header->auth_length);
}

void trace(const std::string& line) {
    if (opcda_debug()) std::fputs(line.c_str(), stderr);
}

// The caller must keep the bytes alive until this completes, since only a view of them is passed
// to the socket.
Task<OpcDaResult<void>> write_all(RpcConnection::Impl& c, std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // Cancellation also ends the write with an error code, so it is checked first; otherwise
        // it would be reported as an ordinary I/O failure.
        co_await throw_if_cancelled();
        co_return std::unexpected(OpcDaError::io(ec.message()));
    }
    if (n != bytes.size()) co_return std::unexpected(OpcDaError::io("write accepted no bytes"));
    co_return OpcDaResult<void>{};
}

// Completes only when the whole span is filled. A peer that closes halfway produces an error, not
// a short result.
Task<OpcDaResult<void>> read_exact(RpcConnection::Impl& c, std::span<std::uint8_t> into) {
    auto [ec, n] = co_await asio::async_read(c.socket, asio::buffer(into.data(), into.size()),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_await throw_if_cancelled();
        co_return std::unexpected(OpcDaError::io(ec.message()));
    }
    (void)n;
    co_return OpcDaResult<void>{};
}

// Runs one I/O step against the connection's timeout.
Task<OpcDaResult<void>> bounded(RpcConnection::Impl& c, Task<OpcDaResult<void>> op) {
    // The limit starts afresh for every step. Reading one fragment takes two steps, header and
    // body, so with a 5 s timeout it can last nearly 10 s, and a reply of several fragments longer
    // still.
    if (!c.timeout) co_return co_await std::move(op);
    auto r = co_await with_timeout(std::move(op), *c.timeout);
    if (!r) co_return std::unexpected(timeout_error(*c.timeout));
    co_return std::move(*r);
}

// Any failure after which the stream or the security state cannot be trusted ends the
// connection.
template <class T>
OpcDaResult<T> dropping(RpcConnection::Impl& c, OpcDaResult<T> r) {
    // A fault is a complete, well-framed answer, so the next PDU still starts where expected and
    // the connection stays usable. Other errors may leave half a PDU on the wire or the signature
    // sequence out of step.
    if (!r && r.error().kind != OpcDaError::Kind::RpcFault) c.shut();
    return r;
}

OpcDaError closed_error() { return OpcDaError::io("connection closed"); }

// The pieces of a PDU the signature covers, in the chosen order.
std::size_t signed_pieces(SignRange range, Bytes header, Bytes stub, Bytes trailer, std::array<Bytes, 3>& out) {
    // Returns how many entries of out are in use; callers pass just that many on. The entries are
    // views into the PDU, not copies.
    switch (range) {
        case SignRange::HeaderStub: out = {header, stub, {}}; return 2;
        case SignRange::Stub: out = {stub, {}, {}}; return 1;
        case SignRange::HeaderTrailerStub: out = {header, trailer, stub}; return 3;
        case SignRange::TrailerHeaderStub: out = {trailer, header, stub}; return 3;
        case SignRange::StubHeaderTrailer: out = {stub, header, trailer}; return 3;
        case SignRange::HeaderStubTrailer: break;
    }
    // Default order, the same as the layout on the wire. It stands after the switch so that every
    // path returns a value.
    out = {header, stub, trailer};
    return 3;
}

SignRange current_sign_range() { return parse_sign_range(opcda_diagnostic_switch("OPCDA_SIGN_RANGE")); }

std::string level_text(AuthLevel l) { return std::to_string(static_cast<int>(l)); }

}  // namespace

// An absent value and any letter not listed both give the default order, so a mistyped switch does
// not fail a call.
SignRange parse_sign_range(const std::optional<std::string>& value) {
    if (!value) return SignRange::HeaderStubTrailer;
    if (*value == "B") return SignRange::HeaderStub;
    if (*value == "C") return SignRange::Stub;
    if (*value == "E") return SignRange::HeaderTrailerStub;
    if (*value == "F") return SignRange::TrailerHeaderStub;
    if (*value == "G") return SignRange::StubHeaderTrailer;
    return SignRange::HeaderStubTrailer;
}

// Lays out the stub as data, optional verification trailer, then zeros up to a multiple of 16.
// pad_length counts only those last zeros, because the receiver must strip them: a 10-byte stub
// without a trailer becomes 16 bytes with pad_length 6.
PreparedStub prepare_call_stub(std::span<const std::uint8_t> stub, const RpcSyntax* trailer_for) {
    PreparedStub out;
    out.stub.reserve(stub.size() + 4 + 52 + 16);
    out.stub.assign(stub.begin(), stub.end());
    // The trailer has to start on a 4-byte boundary. These zeros belong to the stub and are not
    // counted in pad_length.
    if (trailer_for) {
        while (out.stub.size() % 4 != 0) out.stub.push_back(0);
        const auto vt = build_verification_trailer(*trailer_for);
        out.stub.insert(out.stub.end(), vt.begin(), vt.end());
    }
    // An empty stub is already a multiple of 16 and stays empty.
    while (out.stub.size() % 16 != 0) {
        out.stub.push_back(0);
        ++out.pad_length;
    }
    return out;
}

Task<OpcDaResult<RpcConnectionPtr>> rpc_open(std::string host, std::uint16_t port,
                                             std::optional<std::chrono::milliseconds> timeout) {
    // Zero or a negative value means no limit, both for connecting and for the later I/O steps
    // that take the timeout from the Impl.
    if (timeout && timeout->count() <= 0) timeout.reset();
    // Placeholder that both branches below overwrite; a socket has no default constructor, so the
    // variable needs an initial value.
    CommResult<tcp::socket> socket = fail(CommError::io("not tried"));
    if (timeout) {
        // Two results are nested here: the outer one tells whether time ran out, the inner one
        // whether the connect succeeded.
        auto r = co_await with_timeout(tcp_socket::connect(host, port), *timeout);
        if (!r) co_return std::unexpected(timeout_error(*timeout));
        socket = std::move(*r);
    } else {
        socket = co_await tcp_socket::connect(host, port);
    }
    if (!socket) co_return std::unexpected(OpcDaError::io(socket.error().text));
    boost::system::error_code ec;
    socket->set_option(tcp::no_delay(true), ec);  // a failure here only costs latency
    auto impl = std::make_unique<RpcConnection::Impl>(std::move(*socket));
    impl->timeout = timeout;
    co_return std::make_unique<RpcConnection>(std::move(impl));
}

// Takes the PDU by value so that its bytes live in this coroutine's frame for as long as the write
// is suspended.
Task<OpcDaResult<void>> rpc_write_fragment(RpcConnection& conn, std::vector<std::uint8_t> pdu) {
    auto& c = conn.impl();
    if (!c.open) co_return std::unexpected(closed_error());
    auto r = co_await bounded(c, write_all(c, pdu));
    co_return dropping(c, std::move(r));
}

// Returns one whole PDU, header included. The fixed 16-byte header is read first because it holds
// the total length; with a frag_length of 88, another 72 bytes follow. A failure at either step
// closes the connection, since the start of the next PDU can no longer be found.
Task<OpcDaResult<std::vector<std::uint8_t>>> rpc_read_fragment(RpcConnection& conn) {
    auto& c = conn.impl();
    if (!c.open) co_return std::unexpected(closed_error());
    std::vector<std::uint8_t> pdu(16);
    auto head = co_await bounded(c, read_exact(c, pdu));
    if (!head) co_return dropping(c, OpcDaResult<std::vector<std::uint8_t>>(std::unexpected(head.error())));
    auto header = parse_pdu_header(pdu);
    if (!header) co_return dropping(c, OpcDaResult<std::vector<std::uint8_t>>(std::unexpected(header.error())));
    // A length under 16 would shrink the buffer below the header and put the subspan below out of
    // range. Exactly 16 is accepted and leaves an empty body.
    if (header->frag_length < 16)
        co_return dropping(c, OpcDaResult<std::vector<std::uint8_t>>(
                                  std::unexpected(OpcDaError::decode("frag_length < header"))));
    pdu.resize(header->frag_length);
    auto body = co_await bounded(c, read_exact(c, std::span(pdu).subspan(16)));
    if (!body) co_return dropping(c, OpcDaResult<std::vector<std::uint8_t>>(std::unexpected(body.error())));
    co_return pdu;
}

namespace {

// Writes a PDU and reads the reply, which must answer this call.
Task<OpcDaResult<std::vector<std::uint8_t>>> exchange(RpcConnection& conn, std::vector<std::uint8_t> pdu,
                                                      std::uint32_t call_id) {
    auto w = co_await rpc_write_fragment(conn, std::move(pdu));
    if (!w) co_return std::unexpected(w.error());
    auto reply = co_await rpc_read_fragment(conn);
    if (!reply) co_return reply;
    // rpc_read_fragment has already parsed this header successfully, which is why the result is
    // used without a check.
    const auto header = parse_pdu_header(*reply);
    if (header->call_id != call_id)
        co_return dropping(conn.impl(), OpcDaResult<std::vector<std::uint8_t>>(std::unexpected(OpcDaError::decode(
                                            fmt::format("reply call_id {} does not answer call {}", header->call_id, call_id)))));
    co_return reply;
}

}  // namespace

// Binds the first interface and authenticates. The negotiate message travels in the bind, the
// challenge comes back in the acknowledgement, and the authenticate message goes out in an AUTH3
// PDU. AUTH3 has no reply, so success here does not yet mean that the server accepted the
// credentials; a refusal appears on a later call.
Task<OpcDaResult<void>> rpc_bind(RpcConnection& conn, RpcSyntax syntax, NtlmCredentials credentials, AuthLevel level) {
    auto& c = conn.impl();
    const auto negotiate = ntlm_negotiate();
    AuthVerifier verifier;
    verifier.level = level;
    verifier.context_id = c.auth_context_id;
    verifier.value = negotiate;
    const std::uint32_t call_id = c.take_call_id();
    PresentationContext ctx;
    // The first interface gets context id 0, so calls to it pass 0 and contexts added later need
    // other ids.
    ctx.id = 0;
    ctx.syntax = syntax;
    auto reply = co_await exchange(conn, build_bind(call_id, 0, std::span(&ctx, 1), &verifier, c.offered), call_id);
    if (!reply) co_return std::unexpected(reply.error());
    trace(fmt::format("[rpc] multi bind_ack ({}B): {}\n", reply->size(), redacted(*reply)));
    auto ack = parse_bind_ack(*reply);
    if (!ack) co_return dropping(c, OpcDaResult<void>(std::unexpected(ack.error())));
    // An association whose only context was refused can carry no call: every request would
    // end in a fault, so the bind fails here with the reason.
    if (!ack->accepted)
        co_return dropping(c, OpcDaResult<void>(std::unexpected(OpcDaError::plain(fmt::format("bind rejected for {}", to_string(syntax.uuid))))));
    // The group id ties later alter_context requests to this association.
    c.assoc_group = ack->assoc_group_id;
    c.peer_max_recv = ack->max_recv_frag;
    // Replaces the list instead of appending, so a bind starts again with just this interface.
    c.contexts = {RpcContextEntry{syntax.uuid, 0, syntax.major, syntax.minor}};
    if (ack->auth_value.empty())
        co_return dropping(c, OpcDaResult<void>(std::unexpected(OpcDaError::auth_failed("server returned no NTLM challenge"))));
    auto challenge = ntlm_parse_challenge(ack->auth_value);
    if (!challenge) co_return dropping(c, OpcDaResult<void>(std::unexpected(challenge.error())));
    trace(fmt::format("[ntlm] negotiate ({}B): {}\n", negotiate.size(), hex_dump(negotiate)));
    trace(fmt::format("[ntlm] challenge flags=0x{:08X} ti_len={} ({}B): {}\n", challenge->flags,
                      challenge->target_info.size(), challenge->message.size(), hex_dump(challenge->message)));
    // Needs the same negotiate bytes that went out in the bind, because the MIC is computed over
    // all three handshake messages.
    auto auth = ntlm_authenticate(negotiate, *challenge, credentials);
    if (!auth) co_return dropping(c, OpcDaResult<void>(std::unexpected(auth.error())));
    // The AUTHENTICATE carries the responses and the MIC: its length is all the trace shows.
    trace(fmt::format("[ntlm] authenticate ({}B)\n", auth->message.size()));
    AuthVerifier auth3_verifier;
    auth3_verifier.level = level;
    auth3_verifier.context_id = c.auth_context_id;
    auth3_verifier.value = auth->message;
    // Reuses the bind's call id, as this is the third leg of the same exchange.
    auto sent = co_await rpc_write_fragment(conn, build_auth3(call_id, auth3_verifier));
    if (!sent) co_return std::unexpected(sent.error());
    // Installed only after AUTH3 has been written. A handshake that fails earlier leaves the
    // connection without security and with its previous level.
    c.security = ntlm_derive_keys(auth->exported_session_key, auth->flags);
    c.level = level;
    co_return OpcDaResult<void>{};
}

// Adds another interface to a bound connection, under an id the caller chooses. It must follow
// rpc_bind, which supplies the association group.
Task<OpcDaResult<void>> rpc_alter_context(RpcConnection& conn, std::uint16_t context_id, RpcSyntax syntax) {
    auto& c = conn.impl();
    const std::uint32_t call_id = c.take_call_id();
    auto reply = co_await exchange(conn, build_alter_context(call_id, context_id, syntax, c.assoc_group, c.offered), call_id);
    if (!reply) co_return std::unexpected(reply.error());
    trace(fmt::format("[rpc] alter_context_resp ({}B): {}\n", reply->size(), redacted(*reply)));
    auto ack = parse_bind_ack(*reply);
    if (!ack) co_return dropping(c, OpcDaResult<void>(std::unexpected(ack.error())));
    // Unlike a refused bind, this leaves the connection open, because the contexts accepted
    // earlier can still carry calls.
    if (!ack->accepted)
        co_return std::unexpected(OpcDaError::plain(fmt::format("alter_context rejected for {}", to_string(syntax.uuid))));
    c.contexts.push_back(RpcContextEntry{syntax.uuid, context_id, syntax.major, syntax.minor});
    co_return OpcDaResult<void>{};
}

namespace {

// Cuts the prepared stub into request fragments no larger than the peer takes, each signed
// (and sealed at PktPrivacy) in order. Without a security context the requests go plain.
std::vector<std::vector<std::uint8_t>> request_fragments(RpcConnection::Impl& c, std::uint32_t call_id,
                                                         std::uint16_t context_id, std::uint16_t opnum,
                                                         const std::optional<Guid>& object, const PreparedStub& prepared,
                                                         SignRange range) {
    // Having a security context is not enough: below PktIntegrity the requests go out without a
    // signature.
    const bool signing = c.security.has_value() && c.level >= AuthLevel::PktIntegrity;
    const std::size_t h = request_header_length(object.has_value());
    // A signed fragment ends with an 8-byte security trailer and a 16-byte signature, 24 bytes in
    // all.
    const std::size_t overhead = h + (signing ? 24 : 0);
    // The lower bound leaves room for at least 32 stub bytes, so the subtraction below cannot wrap
    // and the loop advances even if the peer states a tiny limit.
    const std::size_t limit = std::max<std::size_t>(c.peer_max_recv, overhead + 16 + 16);
    // Fragments other than the last carry a multiple of 16 so that only the last one is padded.
    const std::size_t chunk = (limit - overhead) / 16 * 16;
    const std::span<const std::uint8_t> stub = prepared.stub;
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t at = 0;
    // The body runs at least once, so a call with an empty stub still sends one fragment, flagged
    // as both first and last.
    do {
        const std::size_t n = std::min(chunk, stub.size() - at);
        RequestHeader header;
        header.call_id = call_id;
        header.context_id = context_id;
        header.opnum = opnum;
        header.object = object;
        header.frag_flags = static_cast<std::uint8_t>((at == 0 ? kPfcFirstFrag : 0) | (at + n == stub.size() ? kPfcLastFrag : 0));
        // Counts the stub bytes still to come, this fragment included. A 10000-byte stub in chunks
        // of 4224 gives hints of 10000, 5776 and 1552.
        header.alloc_hint = static_cast<std::uint32_t>(stub.size() - at);
        const auto piece = stub.subspan(at, n);
        if (!signing) {
            out.push_back(build_request(header, piece));
        } else {
            const std::uint8_t pad = at + n == stub.size() ? prepared.pad_length : 0;
            auto pdu = build_auth_request(header, piece, c.level, pad, c.auth_context_id);
            const std::size_t l = pdu.size();
            const std::span<std::uint8_t> all(pdu);
            std::array<Bytes, 3> parts{};
            // Views of header, stub and security trailer; the signature itself is not covered.
            // With a 24-byte header and 64 stub bytes the PDU has 112 bytes: stub at 24 to 87,
            // trailer at 88 to 95, signature from 96.
            const std::size_t count = signed_pieces(range, all.first(h), all.subspan(h, l - 24 - h), all.subspan(l - 24, 8), parts);
            // Only the stub is encrypted, in place. Header and trailer stay readable so that the
            // peer can find the pieces.
            const std::span<std::uint8_t> seal = c.level == AuthLevel::PktPrivacy ? all.subspan(h, l - 24 - h) : std::span<std::uint8_t>();
            const auto sig = ntlm_sign_seal(*c.security, std::span<const Bytes>(parts.data(), count), seal);
            // Fills in the last 16 bytes of the PDU, which could not be computed until the rest
            // was in place.
            std::copy(sig.begin(), sig.end(), pdu.end() - 16);
            out.push_back(std::move(pdu));
        }
        at += n;
    } while (at < stub.size());
    return out;
}

// Checks (and unseals) one response fragment and appends its stub.
OpcDaResult<bool> take_reply_fragment(RpcConnection::Impl& c, std::vector<std::uint8_t>& pdu, SignRange range,
                                      std::vector<std::uint8_t>& stub) {
    // Returns true when this was the last fragment of the reply. The stub grows only after the
    // fragment has passed the checks.
    auto header = parse_pdu_header(pdu);
    if (!header) return std::unexpected(header.error());
    const bool signing = c.security.has_value() && c.level >= AuthLevel::PktIntegrity;
    // 48 bytes are the least that hold a 24-byte header, the 8-byte trailer and the signature. At
    // that size d is 32 and the stub view is empty; anything smaller would make d - 32 wrap.
    if (header->ptype == static_cast<std::uint8_t>(PduType::Fault) && signing && header->auth_length == 16 &&
        pdu.size() >= 48) {
        // A signed fault still used a sequence number and the server's stream: check it so
        // that the next reply's signature lines up. The fault is reported whatever it says.
        const std::size_t d = pdu.size() - 16;
        const std::span<std::uint8_t> all(pdu);
        std::array<Bytes, 3> parts{};
        const std::size_t count = signed_pieces(range, all.first(24), all.subspan(24, d - 32), all.subspan(d - 8, 8), parts);
        const std::span<std::uint8_t> unseal = c.level == AuthLevel::PktPrivacy ? all.subspan(24, d - 32) : std::span<std::uint8_t>();
        (void)ntlm_verify(*c.security, std::span<const Bytes>(parts.data(), count), all.subspan(d, 16), unseal);
    }
    // Offsets can be read before unsealing because header and trailer are not encrypted. The stub
    // bytes themselves are copied from the PDU further down, after unsealing.
    auto parsed = parse_response(pdu);
    if (!parsed) return std::unexpected(parsed.error());
    // auth_start marks the signature, and the 8-byte trailer sits just before it. With auth_start
    // at 96 the stub ends at 88.
    std::size_t stub_end = parsed->auth_start - (parsed->auth_value.empty() ? 0 : 8);
    if (signing) {
        // Once signing is in force an unsigned reply is refused, as is one that names another
        // mechanism or level.
        if (parsed->auth_value.empty())
            return std::unexpected(OpcDaError::auth_failed("response carries no verifier"));
        if (parsed->sec_trailer[0] != kAuthTypeNtlm || parsed->sec_trailer[1] != static_cast<std::uint8_t>(c.level))
            return std::unexpected(OpcDaError::auth_failed("response verifier is not NTLM at the bound level"));
        const std::size_t d = parsed->auth_start;
        const std::span<std::uint8_t> all(pdu);
        std::array<Bytes, 3> parts{};
        const std::size_t count = signed_pieces(range, all.first(24), all.subspan(24, d - 8 - 24), all.subspan(d - 8, 8), parts);
        const std::span<std::uint8_t> unseal = c.level == AuthLevel::PktPrivacy ? all.subspan(24, d - 8 - 24) : std::span<std::uint8_t>();
        auto ok = ntlm_verify(*c.security, std::span<const Bytes>(parts.data(), count), parsed->auth_value, unseal);
        if (!ok) return std::unexpected(ok.error());
    }
    std::size_t n = stub_end - 24;
    const std::size_t pad = parsed->auth_value.empty() ? 0 : parsed->auth_pad_length;
    // Removes the sender's padding: 64 bytes with a pad of 12 leave 52. A pad larger than the stub
    // gives zero instead of wrapping.
    n = pad > n ? 0 : n - pad;
    // The limit applies to the sum over all fragments and is checked before appending, so a reply
    // that never ends cannot grow the buffer without bound.
    if (stub.size() + n > kMaxReplyStub)
        return std::unexpected(OpcDaError::decode("reply larger than 16 MiB"));
    stub.insert(stub.end(), pdu.begin() + 24, pdu.begin() + 24 + static_cast<std::ptrdiff_t>(n));
    return (header->flags & kPfcLastFrag) != 0;
}

}  // namespace

// Sends one request in as many fragments as it needs, then collects reply fragments until one
// carries the last flag. The stub returned has trailers and padding removed. A fault comes back as
// an error but leaves the connection open.
Task<OpcDaResult<std::vector<std::uint8_t>>> rpc_call(RpcConnection& conn, std::uint16_t context_id,
                                                       std::uint16_t opnum, std::optional<Guid> object,
                                                       std::vector<std::uint8_t> stub) {
    auto& c = conn.impl();
    if (!c.open) co_return std::unexpected(closed_error());
    const std::uint32_t call_id = c.take_call_id();
    const bool no_vt = opcda_diagnostic_switch("OPCDA_NO_VT").has_value();
    std::optional<RpcSyntax> trailer_for;
    if (!no_vt) {
        // An id that is not in the list leaves the trailer out. If an id was added twice, the
        // later entry wins.
        for (const auto& e : c.contexts)
            if (e.id == context_id) trailer_for = RpcSyntax{e.uuid, e.major, e.minor};
    }
    const PreparedStub prepared = prepare_call_stub(stub, trailer_for ? &*trailer_for : nullptr);
    // Read once per call, so the request and its reply use the same order even if the switch
    // changes in between.
    const SignRange range = current_sign_range();
    // All fragments are signed before the first is written, so they must go out in exactly this
    // order.
    auto fragments = request_fragments(c, call_id, context_id, opnum, object, prepared, range);
    for (auto& f : fragments) {
        // Traced before the write, because the move below empties the fragment.
        trace(fmt::format("[rpc] req opnum={} signed={} level={} ({}B): {}\n", opnum, c.security.has_value(),
                          level_text(c.level), f.size(), redacted(f)));
        auto w = co_await rpc_write_fragment(conn, std::move(f));
        if (!w) co_return std::unexpected(w.error());
    }
    std::vector<std::uint8_t> reply_stub;
    for (;;) {
        auto pdu = co_await rpc_read_fragment(conn);
        if (!pdu) co_return std::unexpected(pdu.error());
        trace(fmt::format("[rpc] resp ({}B): {}\n", pdu->size(), redacted(*pdu)));
        const auto header = parse_pdu_header(*pdu);
        if (header->call_id != call_id)
            co_return dropping(c, OpcDaResult<std::vector<std::uint8_t>>(std::unexpected(OpcDaError::decode(
                                      fmt::format("reply call_id {} does not answer call {}", header->call_id, call_id)))));
        auto last = take_reply_fragment(c, *pdu, range, reply_stub);
        if (!last) co_return dropping(c, OpcDaResult<std::vector<std::uint8_t>>(std::unexpected(last.error())));
        if (*last) break;
    }
    co_return reply_stub;
}

}  // namespace wb::io::opc_da
