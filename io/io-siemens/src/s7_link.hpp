#pragma once
// The two links S7 jobs travel over: ISO-on-TCP (TPKT/COTP on a Comm) and H1 (TP4 on a
// raw-Ethernet Datagram). Each keeps its PDU-reference counter and its negotiated PDU size, and
// runs one request/reply at a time.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/frame.hpp"
#include "wirebench/io/siemens/codec.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace wb::io::siemens {

class S7IsoLink {
public:
    // COTP connection request (called TSAP by cpuType, rack, slot), then Setup Communication.
    static Task<S7Result<S7IsoLink>> connect(CommPtr link, nlohmann::json settings);

    // One job: the reference is set here; the reply's DTs are joined up to EOT. A reference
    // mismatch closes the link.
    Task<S7Result<S7Pdu>> exchange(S7Pdu request);
    bool is_connected() const { return link_ && link_->is_connected(); }
    std::uint16_t pdu_size() const { return pdu_size_; }
    std::uint8_t next_dt_number() const { return dt_number_; }

private:
    explicit S7IsoLink(CommPtr link) : link_(std::move(link)) {}
    Task<S7Result<std::vector<std::uint8_t>>> read_frame();
    Task<S7Result<void>> send_tpdu(const Tpdu& tpdu);

    CommPtr link_;
    std::uint16_t pdu_ref_ = 0;
    std::uint16_t pdu_size_ = kS7RequestedPdu;
    std::uint8_t dt_number_ = 0;
    FrameBuffer pending_;  // bytes read past the last frame
};

struct H1Options {
    MacAddress peer{};
    std::vector<std::uint8_t> src_tsap{0x01, 0x00};
    std::vector<std::uint8_t> dst_tsap{0x01, 0x00};
    Duration timeout = std::chrono::milliseconds(2000);
    std::uint32_t retries = 2;
};

// "invalid MAC address: ..." or the options from the transport and protocol settings.
std::expected<H1Options, std::string> h1_options(const nlohmann::json& connection, const nlohmann::json& settings);

class S7H1Link {
public:
    // TP4 CR (retried), CC, then Setup Communication.
    static Task<S7Result<S7H1Link>> connect(DatagramPtr datagram, H1Options options);

    Task<S7Result<S7Pdu>> exchange(S7Pdu request);
    bool is_connected() const { return connected_ && datagram_ && datagram_->is_connected(); }
    std::uint16_t pdu_size() const { return pdu_size_; }

private:
    S7H1Link(DatagramPtr datagram, H1Options options);
    Task<CommResult<void>> send(std::span<const std::uint8_t> tpdu);
    // The next TPDU from the peer before the deadline; none on timeout.
    Task<S7Result<std::optional<Tp4Tpdu>>> receive(std::chrono::steady_clock::time_point deadline);

    DatagramPtr datagram_;
    H1Options options_;
    std::uint16_t local_ref_ = 0x0100;
    std::uint16_t remote_ref_ = 0;
    std::uint16_t peer_credit_ = 1;
    std::uint32_t send_number_ = 0;
    std::uint32_t receive_number_ = 0;
    std::uint16_t pdu_ref_ = 0;
    std::uint16_t pdu_size_ = kS7RequestedPdu;
    bool connected_ = false;
    std::vector<std::uint8_t> buffer_;
};

// One Read Var / Write Var for a span over either link, within its PDU size.
template <class Link>
Task<S7Result<std::vector<std::uint8_t>>> s7_read_span_job(Link& link, std::uint8_t area, std::uint16_t db,
                                                           std::uint64_t start, std::uint64_t length);
template <class Link>
Task<S7Result<void>> s7_write_span_job(Link& link, std::uint8_t area, std::uint16_t db, std::uint64_t start,
                                       std::span<const std::uint8_t> bytes);

}  // namespace wb::io::siemens
