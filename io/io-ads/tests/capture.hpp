#pragma once
// Captures of ADS traffic for a packet analyser: a Comm that records what passes through it, and
// the records written as a classic pcap file of one TCP connection to port 48898 (where
// analysers look for AMS), sequence numbers continuous so that frames split over segments are
// put back together.

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/comm.hpp"

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wb::ads::test {

struct Segment {
    bool from_client = false;
    std::vector<std::uint8_t> bytes;
};

struct Recording {
    std::mutex mutex;
    std::vector<Segment> segments;
    void add(bool from_client, std::span<const std::uint8_t> b) {
        std::lock_guard lock(mutex);
        segments.push_back({from_client, std::vector<std::uint8_t>(b.begin(), b.end())});
    }
};

// `client_side`: the wrapped link is the client's (its writes go to the server). A read may end
// anywhere in a frame, where the wire had whole frames: with both ends recorded, `writes_only`
// keeps the capture as the wire had it.
class RecordingComm final : public Comm {
public:
    RecordingComm(CommPtr inner, std::shared_ptr<Recording> rec, bool client_side, bool writes_only = false)
        : inner_(std::move(inner)), rec_(std::move(rec)), client_side_(client_side), writes_only_(writes_only) {}
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        auto n = co_await inner_->read(buf);
        if (n && *n > 0 && !writes_only_) rec_->add(!client_side_, buf.first(*n));
        co_return n;
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        auto r = co_await inner_->write(bytes);
        if (r) rec_->add(client_side_, bytes);
        co_return r;
    }
    bool is_connected() const override { return inner_->is_connected(); }
    void close() override { inner_->close(); }

private:
    CommPtr inner_;
    std::shared_ptr<Recording> rec_;
    bool client_side_;
    bool writes_only_;
};

inline void write_pcap(const std::string& path, const std::vector<Segment>& segments) {
    ByteWriter f;
    f.u32le(0xA1B2C3D4).u16le(2).u16le(4).u32le(0).u32le(0).u32le(65535).u32le(1);  // Ethernet
    std::uint32_t seq[2] = {1000, 5000};
    std::uint32_t usec = 0;
    for (const auto& s : segments) {
        const int dir = s.from_client ? 0 : 1;
        ByteWriter p;
        p.zeros(12).u16be(0x0800);  // Ethernet: addresses 0, IPv4
        const auto total = static_cast<std::uint16_t>(20 + 20 + s.bytes.size());
        p.u8(0x45).u8(0).u16be(total).u16be(0).u16be(0x4000).u8(64).u8(6).u16be(0);
        p.u32be(0x7F000001).u32be(0x7F000001);
        const std::uint16_t client_port = 50000;
        const std::uint16_t server_port = 48898;
        p.u16be(s.from_client ? client_port : server_port).u16be(s.from_client ? server_port : client_port);
        p.u32be(seq[dir]).u32be(seq[1 - dir]).u8(0x50).u8(0x18).u16be(65535).u16be(0).u16be(0);
        p.bytes(s.bytes);
        seq[dir] += static_cast<std::uint32_t>(s.bytes.size());
        f.u32le(1).u32le(usec += 10).u32le(static_cast<std::uint32_t>(p.size())).u32le(static_cast<std::uint32_t>(p.size()));
        f.bytes(p.data());
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data().data()), static_cast<std::streamsize>(f.size()));
}

}  // namespace wb::ads::test
