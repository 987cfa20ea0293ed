/*
 * Opens the encrypted link to a PLC and carries request and reply frames over it. plus_open_link
 * exchanges two plaintext packets on the raw Comm, runs a TLS handshake over that same Comm, saves
 * new certificate pins and returns a transport. The transport frames each request, sends it
 * through TLS and collects bytes until one whole reply frame can be cut out. The order is fixed:
 * TLS may start only behind the second plaintext reply, so both replies are read to their exact
 * length.
 */
#include "wirebench/io/siemens_plus/transport.hpp"

#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/tls_conn.hpp"
#include "wirebench/tls/verifier.hpp"

#include <fmt/format.h>

#include <string_view>

namespace wb::io::siemens_plus {

namespace {

constexpr std::string_view kCalledTsap = "SIMATIC-ROOT-HMI";
constexpr std::string_view kServerName = "plc.local";
constexpr std::uint8_t kCotpConfirm = 0xD0;

// Comm errors and a closed link keep their own kind, so callers can still tell them from TLS
// trouble; the other failures become tls errors with their text.
PlusError plus_error_of(const tls::TlsLinkError& e) {
    if (const auto* c = e.comm()) return PlusError::from_comm(*c);
    if (e.is_closed()) return PlusError::closed();
    if (const auto* t = e.tls_failure()) return PlusError::tls(t->text);
    if (const auto* s = e.setup_failure()) return PlusError::tls(s->text);
    return PlusError::tls("?");
}

// The Comm under the TLS session; the transport keeps a view of it for is_connected. It also
// looks at the server's first bytes: the TLS engine offers TLS 1.2 beside 1.3, and a PLC session
// must not settle for 1.2, so the ServerHello is checked before the engine acts on it.
class CommStream final : public tls::TlsByteStream {
public:
    explicit CommStream(CommPtr comm) : comm_(std::move(comm)) {}

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        auto n = co_await comm_->read(buf);
        // Errors, an end of stream (0 bytes) and all reads after the check is done pass straight
        // through.
        if (!n || *n == 0 || checked_) co_return n;
        hello_.insert(hello_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        auto version = plus_server_hello_version(hello_);
        if (!version) {
            refusal_ = version.error();
        } else if (!*version) {
            // The record is not whole yet. This piece still goes to the engine, which cannot act
            // on the hello before the rest arrives, and the next read checks again with more bytes
            // in hello_.
            co_return n;
        } else if (**version != 0 && **version != 0x0304) {
            // A version of 0 means the first record is no handshake, such as an alert; it is let
            // through for the engine to handle.
            refusal_ = fmt::format("the PLC chose TLS version 0x{:04x}; only TLS 1.3 is accepted", **version);
        }
        checked_ = true;
        hello_ = {};
        // Failing the read stops the handshake before the engine sees the last piece of the hello.
        // The text also stays in refusal_, where plus_open_link looks for it.
        if (refusal_) {
            comm_->close();
            co_return fail(CommError::other(*refusal_));
        }
        co_return n;
    }
    Task<CommResult<void>> write_all(std::span<const std::uint8_t> bytes) override { return comm_->write(bytes); }
    Comm& comm() { return *comm_; }
    const std::optional<std::string>& refusal() const { return refusal_; }

private:
    CommPtr comm_;
    bool checked_ = false;
    Bytes hello_;
    std::optional<std::string> refusal_;
};

// Handles one request and its reply at a time: the receive buffer belongs to a single exchange and
// starts empty.
class TlsPlusTransport final : public PlusTransport {
public:
    TlsPlusTransport(tls::TlsConn conn, Comm* comm) : conn_(std::move(conn)), comm_(comm) {}

    Task<PlusResult<Bytes>> exchange(std::uint8_t version, std::span<const std::uint8_t> body) override {
        Bytes frame = s7plus_frame(version, body);
        auto sent = co_await conn_.send(frame);
        if (!sent) co_return std::unexpected(plus_error_of(sent.error()));
        Bytes received;
        std::vector<std::uint8_t> block(tls::TlsConn::kReadBufferSize);
        for (;;) {
            // Cutting is tried before each receive, so a reply split over several TLS reads grows
            // in received until its trailer is in. The first pass finds an empty buffer and simply
            // asks for more.
            auto cut = plus_extract_frame(received);
            if (!cut) co_return std::unexpected(cut.error());
            if (*cut) co_return std::move(**cut);
            auto n = co_await conn_.receive(block);
            if (!n) co_return std::unexpected(plus_error_of(n.error()));
            if (*n == 0) co_return std::unexpected(PlusError::closed());
            received.insert(received.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }

    bool is_connected() const override { return comm_->is_connected(); }

private:
    tls::TlsConn conn_;
    Comm* comm_;  // owned by the stream inside conn_
};

// Fills buf completely, since one read may bring fewer bytes than asked for. A read of 0 bytes
// means that the peer closed the link, even halfway through a frame.
Task<PlusResult<void>> read_exactly(Comm& comm, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = co_await comm.read(buf.subspan(got));
        if (!n) co_return std::unexpected(PlusError::from_comm(n.error()));
        if (*n == 0) co_return std::unexpected(PlusError::closed());
        got += *n;
    }
    co_return PlusResult<void>{};
}

// One whole TPKT frame, read by its length so that no byte behind it is taken.
Task<PlusResult<Bytes>> read_tpkt(Comm& comm) {
    Bytes frame(4);
    auto head = co_await read_exactly(comm, frame);
    if (!head) co_return std::unexpected(head.error());
    if (frame[0] != 0x03)
        co_return std::unexpected(PlusError::protocol(fmt::format("expected a TPKT frame (version 3), got 0x{:02x}", frame[0])));
    // The big-endian length counts the 4 header bytes too: 03 00 00 24 means 36 bytes, so 32 more
    // are read. At least 7 are required because plus_tpkt_pdu_type looks at byte 5 and refuses
    // anything shorter.
    const std::size_t length = (std::size_t{frame[2]} << 8) | frame[3];
    if (length < 7) co_return std::unexpected(PlusError::protocol(fmt::format("TPKT length {} is too short", length)));
    frame.resize(length);
    auto rest = co_await read_exactly(comm, std::span(frame).subspan(4));
    if (!rest) co_return std::unexpected(rest.error());
    co_return frame;
}

}  // namespace

// Has four outcomes: no value while the first record is incomplete, 0 if that record is no
// handshake, an error text if it is a handshake but no readable ServerHello, and otherwise the
// chosen version. TLS 1.3 leaves 0x0303 in the old version field and names itself in an extension,
// so the extensions must be walked.
std::expected<std::optional<std::uint16_t>, std::string> plus_server_hello_version(std::span<const std::uint8_t> received) {
    using Out = std::optional<std::uint16_t>;
    if (received.size() < 5) return Out{};
    if (received[0] != 0x16) return Out{std::uint16_t{0}};
    // The record header has 5 bytes, the last two being the length: 16 03 03 00 36 announces 54
    // more bytes, 59 in all.
    const std::size_t record = (std::size_t{received[3]} << 8) | received[4];
    if (received.size() < 5 + record) return Out{};
    PlusReader r(received.subspan(5, record));
    auto not_hello = [] { return std::unexpected(std::string("the PLC's first TLS handshake message is no readable ServerHello")); };
    auto type = r.u8();
    auto length = r.bytes(3);
    if (!type || !length || *type != 0x02) return not_hello();
    const std::size_t body = (std::size_t{(*length)[0]} << 16) | (std::size_t{(*length)[1]} << 8) | (*length)[2];
    // A hello that continues in a second record is refused, not waited for.
    if (body > r.remaining()) return not_hello();
    auto legacy = r.u16();
    if (!legacy || !r.bytes(32)) return not_hello();
    auto session = r.u8();
    // Steps over the session id, the cipher suite and the compression method.
    if (!session || !r.bytes(*session) || !r.u16() || !r.u8()) return not_hello();
    // Positions count from the message's type byte, so the hello ends at 4 + body. With a body of
    // 38 and an empty session id, the fixed fields end at 4 + 2 + 32 + 1 + 2 + 1 = 42, which is
    // that end.
    if (r.pos() >= 4 + body) return Out{*legacy};  // no extensions
    auto ext_total = r.u16();
    if (!ext_total) return not_hello();
    const std::size_t end = r.pos() + *ext_total;
    while (r.pos() + 4 <= end) {
        auto ext = r.u16();
        auto len = r.u16();
        if (!ext || !len) return not_hello();
        auto data = r.bytes(*len);
        if (!data) return not_hello();
        // 0x002B is supported_versions, and its two bytes 03 04 give 0x0304, TLS 1.3. Other
        // extensions are skipped by their length, so their order does not matter.
        if (*ext == 0x002B && data->size() == 2) return Out{static_cast<std::uint16_t>(((*data)[0] << 8) | (*data)[1])};
    }
    return Out{*legacy};
}

Bytes plus_connection_request() {
    ByteWriter w;
    // The lengths are constants that depend on kCalledTsap: 4 + 7 + 3 + 4 + 2 + 16 = 36 bytes in
    // all, and 0x1F is the 31 bytes behind itself. A name of another length needs both numbers
    // changed.
    w.u8(0x03).u8(0x00).u16be(36);
    w.u8(0x1F).u8(0xE0).u16be(0x0000).u16be(0x0001).u8(0x00);
    w.u8(0xC0).u8(0x01).u8(0x0A);
    w.u8(0xC1).u8(0x02).u16be(0x0600);
    w.u8(0xC2).u8(static_cast<std::uint8_t>(kCalledTsap.size())).text(kCalledTsap);
    return w.take();
}

Bytes plus_tls_start_packet() {
    ByteWriter body;
    s7p_write_request_header(body, 0x05B3, 1, 0, 0x30);
    body.u32be(0);
    Bytes frame = s7plus_frame(1, body.data());
    ByteWriter w;
    // The 7 covers the TPKT header and the three bytes written next. The body has 18 bytes and its
    // frame 26, which gives 33.
    w.u8(0x03).u8(0x00).u16be(static_cast<std::uint16_t>(frame.size() + 7));
    w.u8(0x02).u8(0xF0).u8(0x80);
    w.bytes(frame);
    return w.take();
}

// Every field is fixed, so each call gives the same 58 bytes. They carry no frame; s7plus_frame
// adds that.
Bytes plus_create_object_body() {
    ByteWriter w;
    s7p_write_request_header(w, 0x04CA, 2, 0x00000120, 0x36);
    w.u32be(0x0000011D);
    s7p_write_pvalue(w, PValue{std::nullopt, ScalarValue(std::int64_t{0}), EDataTypeFlags::None, 0x08});
    w.u32be(0);
    PObject child{211, 255, 0, 0, {}, {}};
    PObject top{211, 287, 0, 0, {{300, PValue{std::nullopt, ScalarValue(std::uint64_t{0x80C3C901}), EDataTypeFlags::None, 0x12}}}, {child}};
    s7p_write_object(w, top);
    w.u32be(0);
    return w.take();
}

// Puts a 4-byte header before the body and a trailer with length 0 behind it, 8 bytes more in all.
// The length field has 16 bits, so a body must not exceed 65535 bytes.
Bytes s7plus_frame(std::uint8_t version, std::span<const std::uint8_t> body) {
    ByteWriter w(body.size() + 8);
    w.u8(0x72).u8(version).u16be(static_cast<std::uint16_t>(body.size())).bytes(body);
    w.u8(0x72).u8(version).u16be(0);
    return w.take();
}

PlusResult<std::optional<Bytes>> plus_extract_frame(std::span<const std::uint8_t> received) {
    if (received.size() < 4) return std::optional<Bytes>{};
    if (received[0] != 0x72)
        return std::unexpected(PlusError::protocol(fmt::format("expected S7p PDU marker 0x72, got 0x{:02x}", received[0])));
    if (received[1] == 0xFE) return std::unexpected(PlusError::protocol("S7p system-event PDUs not supported"));
    if (received[1] < 1 || received[1] > 3)
        return std::unexpected(PlusError::protocol(fmt::format("invalid S7p protocol version 0x{:02x}", received[1])));
    const std::size_t n = (std::size_t{received[2]} << 8) | received[3];
    // The trailer must have arrived too, though its content is not compared. For 72 03 00 01 AA 72
    // 03 00 00, n is 1, 9 bytes are needed and the result is 03 AA: the version, then the body.
    if (received.size() < n + 8) return std::optional<Bytes>{};
    Bytes out;
    out.reserve(n + 1);
    out.push_back(received[1]);
    out.insert(out.end(), received.begin() + 4, received.begin() + 4 + static_cast<std::ptrdiff_t>(n));
    return std::optional<Bytes>(std::move(out));
}

PlusResult<std::uint8_t> plus_tpkt_pdu_type(std::span<const std::uint8_t> frame) {
    if (frame.size() < 7) return std::unexpected(PlusError::unexpected_end(frame.size()));
    // The lower half of the byte is masked off, so 0xD0 to 0xDF all count as a confirm.
    return static_cast<std::uint8_t>(frame[5] & 0xF0);
}

Task<PlusResult<PlusTransportPtr>> plus_open_link(CommPtr comm, const nlohmann::json& connection) {
    const Bytes cr = plus_connection_request();
    if (auto w = co_await comm->write(cr); !w) co_return std::unexpected(PlusError::from_comm(w.error()));
    auto cc = co_await read_tpkt(*comm);
    if (!cc) co_return std::unexpected(cc.error());
    auto kind = plus_tpkt_pdu_type(*cc);
    if (!kind) co_return std::unexpected(kind.error());
    if (*kind != kCotpConfirm)
        co_return std::unexpected(
            PlusError::protocol(fmt::format("the PLC did not confirm the connection (COTP TPDU 0x{:02X})", *kind)));

    const Bytes start = plus_tls_start_packet();
    if (auto w = co_await comm->write(start); !w) co_return std::unexpected(PlusError::from_comm(w.error()));
    // This reply must be off the Comm in full before the handshake, or the engine would take its
    // bytes for a TLS record.
    auto started = co_await read_tpkt(*comm);
    if (!started) co_return std::unexpected(started.error());

    // The pin key is the address the link was opened to.
    std::string host;
    if (auto it = connection.find("hostname"); it != connection.end() && it->is_string()) host = it->get<std::string>();
    std::string port;
    // A port given as a number or as text leads to the same key; a missing one leaves that part
    // empty.
    if (auto it = connection.find("port"); it != connection.end()) {
        if (it->is_number_integer()) port = std::to_string(it->get<std::int64_t>());
        else if (it->is_string()) port = it->get<std::string>();
    }
    const std::string peer = host + ":" + port;

    auto dir = tls::data_dir_join("tls");
    if (!dir) co_return std::unexpected(PlusError::tls(tls::to_string(dir.error())));
    auto loaded = tls::TrustStore::load(*dir);
    if (!loaded) co_return std::unexpected(PlusError::tls(tls::to_string(loaded.error())));
    // Counted before the store is moved away and the handshake runs, because save_new_pins is
    // given the number from the start.
    const std::size_t entries_at_start = loaded->size();
    auto store = tls::share_trust_store(std::move(*loaded));
    auto config = tls::build_client_config(tls::CertificateCheck{tls::CertificateCheck::Pin{peer, store, true}}, std::nullopt, {});
    if (!config) co_return std::unexpected(plus_error_of(config.error()));
    auto session = tls::TlsConnection::client(*config, kServerName);
    if (!session) co_return std::unexpected(plus_error_of(session.error()));

    // Taken before ownership moves into the stream and then into conn. Those moves pass on
    // pointers and leave the Comm where it is, so raw and watch stay valid as long as conn's
    // contents live.
    Comm* raw = comm.get();
    auto stream = std::make_unique<CommStream>(std::move(comm));
    const CommStream* watch = stream.get();
    tls::TlsConn conn(std::move(*session), std::move(stream));
    auto hs = co_await conn.handshake();
    if (!hs) {
        // The stream's own refusal goes first because it names the reason, while the handshake
        // error only reports that the link failed.
        if (watch->refusal()) co_return std::unexpected(PlusError::tls(*watch->refusal()));
        co_return std::unexpected(plus_error_of(hs.error()));
    }
    // Pins are saved only after a successful handshake. If saving fails, the opening fails as
    // well, although the link is up.
    auto saved = tls::save_new_pins(tls::PinSave{*dir, store, entries_at_start});
    if (!saved) co_return std::unexpected(plus_error_of(saved.error()));
    co_return std::make_unique<TlsPlusTransport>(std::move(conn), raw);
}

}  // namespace wb::io::siemens_plus
