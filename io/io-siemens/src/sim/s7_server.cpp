// SiemensServer: ISO-on-TCP clients and H1 peers answered from one memory.

#include "s7_poller.hpp"
#include "wirebench/io/siemens/server.hpp"
#include "wirebench/io/siemens/system.hpp"

#include "wirebench/core/ether.hpp"
#include "wirebench/core/frame.hpp"
#include "wirebench/core/settings.hpp"

#include <chrono>
#include <map>

namespace wb::io::siemens {

namespace {

constexpr std::size_t kDatagramBuffer = 9216;
// Peers are not removed while serve_datagram runs, so this bounds the addresses seen, not the open
// connections. Frames from further addresses are ignored.
constexpr std::size_t kMaxH1Peers = 64;
// Bounds each wait, so the loop checks the datagram's connection again at least every half second
// when no traffic comes.
constexpr auto kH1Poll = std::chrono::milliseconds(500);

// The memory as the poller's device.
struct SimStore {
    S7SimMemory& memory;
    S7Result<std::vector<std::uint8_t>> read_span(const S7Key& key, std::uint64_t start, std::uint64_t length) {
        return memory.read(key.db, key.area, start, length);
    }
    S7Result<void> write_span(const S7Key& key, std::uint64_t start, std::span<const std::uint8_t> bytes) {
        // The memory reports only success or failure; the failure becomes an item error, the same
        // kind a refused item in a reply has.
        if (!memory.write(key.db, key.area, start, bytes)) return std::unexpected(S7Error::item(0x05));
        return {};
    }
};

// TP4 state for one MAC address. receive_number is the next number expected from the peer, and
// send_number the next one to give out.
struct H1Peer {
    std::uint16_t remote_ref = 0;
    std::uint16_t peer_credit = 1;
    std::uint32_t receive_number = 0;
    std::uint32_t send_number = 0;
    std::vector<std::uint8_t> reassembly;
    bool connected = false;
    // Set once a request has been completed since the last CR; it decides whether a separate AK
    // precedes the reply.
    bool answered = false;
};

constexpr std::uint16_t kH1LocalRef = 0x0100;

// Both transports and the by-name access below work on the one memory_, so a value written by a
// client shows up in the next read_values().
class SiemensServer final : public DeviceServer {
public:
    SiemensServer(CpuType cpu, RequestLogPtr log, S7Poller poller)
        : cpu_(cpu), log_(std::move(log)), poller_(std::move(poller)) {}

    Task<void> serve(CommPtr link, bool quiet) override;
    Task<void> serve_datagram(DatagramPtr datagram) override;

    std::vector<ValueUpdate> read_values() override {
        SimStore store{memory_};
        return poller::server_read_values(poller_, store);
    }
    SessionResult<void> write_value(const WriteRequest& write) override {
        SimStore store{memory_};
        return poller::server_write_by_name(poller_, store, write.name, write.value);
    }

private:
    // The reply frame to one TPKT frame, or none.
    std::optional<std::vector<std::uint8_t>> answer_frame(std::span<const std::uint8_t> frame, std::uint16_t& pdu_size);
    // The H1 replies to one TPDU from a peer.
    std::vector<std::vector<std::uint8_t>> answer_h1(H1Peer& peer, const Tp4Tpdu& tpdu);

    CpuType cpu_;
    RequestLogPtr log_;
    S7SimMemory memory_;
    poller::SimulatorPoller<S7Driver> poller_;
};

// Input that cannot be parsed gives no answer instead of an error reply. pdu_size belongs to the
// caller's connection and is handed on to s7_sim_respond.
std::optional<std::vector<std::uint8_t>> SiemensServer::answer_frame(std::span<const std::uint8_t> frame,
                                                                     std::uint16_t& pdu_size) {
    auto payload = tpkt_parse(frame);
    if (!payload) return std::nullopt;
    auto tpdu = cotp_parse(*payload);
    if (!tpdu) return std::nullopt;
    Tpdu out;
    switch (tpdu->kind) {
    case TpduKind::DT:
    case TpduKind::ED: {
        // Each data TPDU is handled as one whole request; an empty one carries no job.
        if (tpdu->payload.empty()) return std::nullopt;
        auto request = s7_parse_pdu(tpdu->payload);
        if (!request) return std::nullopt;
        auto reply = s7_sim_respond(*request, memory_, cpu_, pdu_size);
        if (!reply) return std::nullopt;
        out.kind = TpduKind::DT;
        // End mark set, number 0: a reply always fits in one DT here. S7IsoLink::exchange looks
        // only at the end mark, so the constant number does not disturb it.
        out.number = 0x80;
        out.payload = s7_encode_header(*reply);
        break;
    }
    case TpduKind::CR:
        out.kind = TpduKind::CC;
        // References swap sides: the client's source reference becomes the destination of the
        // confirm.
        out.dst_ref = tpdu->src_ref;
        out.src_ref = 0x0001;
        out.class_option = tpdu->class_option;
        for (const auto& p : tpdu->params)
            if (p.code != 0xC3 && p.code != 0x87) out.params.push_back(p);
        break;
    case TpduKind::DR:
        out.kind = TpduKind::DC;
        out.dst_ref = tpdu->src_ref;
        out.src_ref = 0x0001;
        break;
    default: return std::nullopt;
    }
    return tpkt_encode(tpdu_encode(out));
}

Task<void> SiemensServer::serve(CommPtr link, bool quiet) {
    // The PDU size a client negotiated holds for its connection only.
    std::uint16_t pdu_size = kS7RequestedPdu;
    // Capturing pdu_size by reference works because serve() awaits serve_frames below, which keeps
    // the variable alive while the handler is in use.
    FrameHandler handle = [this, &pdu_size](std::span<const std::uint8_t> frame) -> std::optional<FrameAnswer> {
        auto reply = answer_frame(frame, pdu_size);
        if (!reply) return std::nullopt;
        // Built before the return, since the reply's size must be read before the reply is moved.
        std::vector<std::string> cells = {"ReqLen", std::to_string(frame.size()), "RespLen", std::to_string(reply->size())};
        return FrameAnswer{std::move(*reply), std::move(cells)};
    };
    co_await serve_frames(*link, tpkt_cut, std::move(handle), *log_, quiet, kTpktMaxFrame);
}

// Returns bare TPDUs in sending order; serve_datagram wraps them in frames. An empty list means
// that the peer gets no answer.
std::vector<std::vector<std::uint8_t>> SiemensServer::answer_h1(H1Peer& peer, const Tp4Tpdu& t) {
    std::vector<std::vector<std::uint8_t>> out;
    switch (t.kind) {
    case Tp4Tpdu::Kind::CR:
        peer.remote_ref = t.src_ref;
        peer.peer_credit = std::max<std::uint16_t>(t.credit, 1);
        // A CR starts afresh even on an open connection, so a client that repeats its CR finds
        // both numbers at 0 again.
        peer.reassembly.clear();
        peer.receive_number = 0;
        peer.send_number = 0;
        peer.connected = true;
        peer.answered = false;
        out.push_back(tp4_connection_confirm(t, kH1LocalRef));
        break;
    case Tp4Tpdu::Kind::DR:
        peer.connected = false;
        out.push_back(tp4_encode_dc(peer.remote_ref, kH1LocalRef));
        break;
    case Tp4Tpdu::Kind::AK: peer.peer_credit = t.credit; break;
    case Tp4Tpdu::Kind::DT: {
        // Data before a CR or after a DR is dropped without a reply.
        if (!peer.connected) break;
        const bool in_sequence = t.number == peer.receive_number;
        if (in_sequence) {
            if (peer.reassembly.size() + t.data.size() > kTp4MaxReassembly) {
                // A request that never ends would grow without bound: the peer is cut off.
                peer.reassembly.clear();
                peer.connected = false;
                break;
            }
            peer.reassembly.insert(peer.reassembly.end(), t.data.begin(), t.data.end());
            peer.receive_number = (peer.receive_number + 1) & 0x7FFFFFFF;
        }
        // A part of a longer request is only acknowledged. So is a repeated DT, which means that a
        // repeated write is not carried out twice.
        if (!in_sequence || !t.eot) {
            out.push_back(tp4_encode_ak(peer.remote_ref, peer.receive_number, 1));
            break;
        }
        std::optional<S7Pdu> reply;
        if (auto request = s7_parse_pdu(peer.reassembly)) {
            // Set anew for each job rather than kept per peer; it equals the size
            // S7H1Link::connect asks for.
            std::uint16_t pdu_size = 960;
            reply = s7_sim_respond(*request, memory_, cpu_, pdu_size);
        }
        peer.reassembly.clear();
        // After a CR, the request in DT 0 gets just its reply. The one in DT 1 gets an AK with
        // number 2 first, then the reply.
        if (peer.answered) out.push_back(tp4_encode_ak(peer.remote_ref, peer.receive_number, 1));
        peer.answered = true;
        // An unreadable or unanswered request ends here, with the AK above as the only possible
        // output.
        if (!reply) break;
        const auto bytes = s7_encode_header(*reply);
        // A reply 2.5 times kTp4MaxDtData long becomes two full DTs and a half one, with the end
        // mark on the third. An exact multiple ends on a full DT, with no empty one after it.
        for (std::size_t at = 0; at < bytes.size(); at += kTp4MaxDtData) {
            const std::size_t n = std::min(kTp4MaxDtData, bytes.size() - at);
            const bool eot = at + n == bytes.size();
            out.push_back(tp4_encode_dt(peer.remote_ref, peer.send_number, eot,
                                        std::span<const std::uint8_t>(bytes).subspan(at, n)));
            peer.send_number = (peer.send_number + 1) & 0x7FFFFFFF;
        }
        break;
    }
    default: break;
    }
    return out;
}

Task<void> SiemensServer::serve_datagram(DatagramPtr datagram) {
    // Local to this call, so a new datagram starts with no known peers.
    std::map<MacAddress, H1Peer> peers;
    std::vector<std::uint8_t> buffer(kDatagramBuffer);
    while (datagram->is_connected()) {
        auto got = co_await datagram->recv_from(buffer, kH1Poll);
        // A receive error ends the service, while a timeout merely starts the next round.
        if (!got) co_return;
        if (!*got) continue;
        const auto* from = std::get_if<MacAddress>(&(*got)->from);
        if (from == nullptr) continue;
        const auto frame = std::span<const std::uint8_t>(buffer).first((*got)->count);
        auto tpdu_bytes = h1_parse_frame(frame);
        if (!tpdu_bytes) continue;
        auto tpdu = tp4_parse(*tpdu_bytes);
        if (!tpdu) continue;
        auto it = peers.find(*from);
        if (it == peers.end()) {
            if (peers.size() >= kMaxH1Peers) continue;
            it = peers.emplace(*from, H1Peer{}).first;
        }
        auto replies = answer_h1(it->second, *tpdu);
        const ReplyGate gate(log_.get(), false);
        // The request has been carried out by now: a closed gate holds back the replies, not the
        // changes to memory.
        if (gate.reply()) {
            const Endpoint to(*from);
            for (const auto& r : replies) {
                const auto out = h1_encode_frame(r);
                auto sent = co_await datagram->send_to(out, to);
                // Once a send fails, the remaining parts of this reply are dropped, but the loop
                // goes on serving.
                if (!sent) break;
            }
        }
        // A job's last data unit is the request the log shows.
        if (tpdu->kind == Tp4Tpdu::Kind::DT && tpdu->eot && !replies.empty())
            gate.record({"Src", format_mac(*from), "ReqLen", std::to_string(frame.size())});
    }
}

}  // namespace

SessionResult<DeviceServerPtr> s7_create_server(const IoConfig& config, RequestLogPtr log) {
    // serve() dereferences the log, so a missing one is replaced here before the server is built.
    if (!log) log = request_log_new();
    const CpuType cpu = s7_parse_cpu_type(setting_str_or(config.settings, "cpuType", "S71500"));
    // The simulator's own variables reach its memory directly: no request size applies.
    auto poller = s7_poller_new(s7_variable_address(config.variables), 0xFFFF);
    DeviceServerPtr server = std::make_shared<SiemensServer>(cpu, std::move(log), std::move(poller));
    return server;
}

}  // namespace wb::io::siemens
