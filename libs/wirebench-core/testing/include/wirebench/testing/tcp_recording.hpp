#pragma once
// Recorded TCP traffic for a packet analyser: a Comm that records what passes through it, and
// the records written as a classic pcap file, one TCP connection per stream to `server_port`
// (where analysers look for the protocol). Each stream opens with a handshake and keeps its
// sequence numbers continuous, so a message split over reads or writes is put back together.

#include "wirebench/core/comm.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace wb::testing {

struct TcpSegment {
    std::uint16_t stream = 0;
    bool from_client = false;
    std::vector<std::uint8_t> bytes;
};

class TcpRecording {
public:
    void add(std::uint16_t stream, bool from_client, std::span<const std::uint8_t> bytes);
    std::vector<TcpSegment> segments() const;

private:
    mutable std::mutex mutex_;
    std::vector<TcpSegment> segments_;
};

// `client_side`: the wrapped link is the client's (its writes go to the server). A read may end
// anywhere in a message, where the wire had whole ones: with both ends recorded, `writes_only`
// keeps the capture as the wire had it.
class RecordingComm final : public Comm {
public:
    RecordingComm(CommPtr inner, std::shared_ptr<TcpRecording> recording, bool client_side, bool writes_only = false,
                  std::uint16_t stream = 0);
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override { return inner_->is_connected(); }
    void close() override { inner_->close(); }

private:
    CommPtr inner_;
    std::shared_ptr<TcpRecording> recording_;
    bool client_side_;
    bool writes_only_;
    std::uint16_t stream_;
};

// Stream n is client port 50000 + n on 127.0.0.1 talking to `server_port` on 127.0.0.1.
void write_tcp_pcap(const std::filesystem::path& path, std::uint16_t server_port, std::span<const TcpSegment> segments);

}  // namespace wb::testing
