/*
 * Records the bytes passing through a link and writes them out as a pcap file that shows them as
 * TCP over Ethernet. RecordingComm forwards each call and adds what went through to a shared,
 * locked recording. Later PcapWriter invents the handshake, headers, sequence numbers and times
 * around those segments, builds the capture in memory and saves it in one go.
 */
#include "wirebench/testing/tcp_recording.hpp"

#include "wirebench/core/bytes.hpp"

#include <algorithm>
#include <fstream>
#include <map>

namespace wb::testing {

void TcpRecording::add(std::uint16_t stream, bool from_client, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // Copies the bytes, as the span only borrows the caller's buffer.
    segments_.push_back({stream, from_client, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

std::vector<TcpSegment> TcpRecording::segments() const {
    std::lock_guard lock(mutex_);
    return segments_;
}

RecordingComm::RecordingComm(CommPtr inner, std::shared_ptr<TcpRecording> recording, bool client_side, bool writes_only,
                             std::uint16_t stream)
    : inner_(std::move(inner)),
      recording_(std::move(recording)),
      client_side_(client_side),
      writes_only_(writes_only),
      stream_(stream) {}

Task<CommResult<std::size_t>> RecordingComm::read(std::span<std::uint8_t> buf) {
    auto n = co_await inner_->read(buf);
    // What the client side reads came from the server, hence the negation. With writes_only set on
    // both ends of a link, each byte is recorded once, by its sender.
    if (n && *n > 0 && !writes_only_) recording_->add(stream_, !client_side_, buf.first(*n));
    co_return n;
}

Task<CommResult<void>> RecordingComm::write(std::span<const std::uint8_t> bytes) {
    auto r = co_await inner_->write(bytes);
    // A failed write leaves no segment.
    if (r) recording_->add(stream_, client_side_, bytes);
    co_return r;
}

namespace {

struct StreamState {
    // The next sequence number of each direction; a packet acknowledges with the other direction's
    // entry.
    std::uint32_t seq[2] = {1000, 5000};  // client, server
};

class PcapWriter {
public:
    explicit PcapWriter(std::uint16_t server_port) : server_port_(server_port) {
        // The pcap file header: little endian, version 2.4, packets of up to 65535 bytes.
        out_.u32le(0xA1B2C3D4).u16le(2).u16le(4).u32le(0).u32le(0).u32le(65535).u32le(1);  // Ethernet
    }

    void packet(std::uint16_t stream, bool from_client, std::uint8_t flags, std::span<const std::uint8_t> payload) {
        auto& s = streams_[stream];
        const int dir = from_client ? 0 : 1;
        ByteWriter p;
        p.zeros(5).u8(1).zeros(5).u8(2).u16be(0x0800);  // Ethernet addresses ..01 and ..02, IPv4
        const auto total = static_cast<std::uint16_t>(20 + 20 + payload.size());
        std::uint8_t ip[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 0, 0x40,
                               0,    64, 6, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        std::uint32_t sum = 0;
        // The IPv4 header checksum, summed while its own field is still zero. With no payload
        // total is 40, the sum 0x1C330 folds to 0xC331, and the complement stored is 0x3C 0xCE.
        for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>((ip[i] << 8) | ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<std::uint8_t>(~sum >> 8);
        ip[11] = static_cast<std::uint8_t>(~sum);
        p.bytes(ip);
        // Gives each stream its own connection: stream 3 uses client port 50003.
        const auto client_port = static_cast<std::uint16_t>(50000 + stream);
        p.u16be(from_client ? client_port : server_port_).u16be(from_client ? server_port_ : client_port);
        p.u32be(s.seq[dir]).u32be(s.seq[1 - dir]).u8(0x50).u8(flags).u16be(65535).u16be(0).u16be(0);
        p.bytes(payload);
        // SYN counts as one byte of the sequence.
        s.seq[dir] += static_cast<std::uint32_t>(payload.size()) + ((flags & 0x02) ? 1 : 0);
        // Times are made up, 10 microseconds apart, and only keep the packets in order.
        usec_ += 10;
        out_.u32le(usec_ / 1000000).u32le(usec_ % 1000000);
        out_.u32le(static_cast<std::uint32_t>(p.size())).u32le(static_cast<std::uint32_t>(p.size()));
        out_.bytes(p.data());
    }

    void segment(const TcpSegment& seg) {
        // packet() creates the stream's state, so the handshake is written just once, before the
        // first data. The client opens it even if the server sent first.
        if (!streams_.contains(seg.stream)) {
            packet(seg.stream, true, 0x02, {});   // SYN
            packet(seg.stream, false, 0x12, {});  // SYN ACK
            packet(seg.stream, true, 0x10, {});   // ACK
        }
        const std::span<const std::uint8_t> bytes(seg.bytes);
        // A first client segment of 3000 bytes becomes packets of 1400, 1400 and 200 bytes with
        // sequence numbers 1001, 2401 and 3801. An empty segment adds no data packet.
        for (std::size_t off = 0; off < bytes.size(); off += kMaxPayload)
            packet(seg.stream, seg.from_client, 0x18, bytes.subspan(off, std::min(kMaxPayload, bytes.size() - off)));
    }

    void save(const std::filesystem::path& path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(out_.data().data()), static_cast<std::streamsize>(out_.size()));
    }

private:
    static constexpr std::size_t kMaxPayload = 1400;  // as an Ethernet link would carry it
    std::uint16_t server_port_;
    ByteWriter out_;
    std::map<std::uint16_t, StreamState> streams_;
    std::uint32_t usec_ = 0;
};

}  // namespace

void write_tcp_pcap(const std::filesystem::path& path, std::uint16_t server_port, std::span<const TcpSegment> segments) {
    PcapWriter writer(server_port);
    for (const auto& s : segments) writer.segment(s);
    writer.save(path);
}

}  // namespace wb::testing
