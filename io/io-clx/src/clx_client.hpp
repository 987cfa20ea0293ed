#pragma once
// The link state of one CLX session and the exchanges on it: RegisterSession, Forward Open and
// Forward Close, one CIP request sent connected or unconnected, and the tag services.
// Strictly one request at a time: a request is written and its reply read before the next.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/frame.hpp"
#include "wirebench/io/clx/clx_cip.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace wb::io::clx {

class ClxClient {
public:
    ClxClient(CommPtr link, Bytes route, bool connected);

    // RegisterSession, then (connected) a Large Forward Open with a fresh connection serial.
    // A RegisterSession answer with a non-zero status, an odd route, a refused or malformed
    // Forward Open fail it.
    Task<ClxResult<void>> start();
    // Forward Close of an open connection (its answer awaited, whatever it says), then the link
    // is closed. Never fails.
    Task<void> close();

    // One encapsulation exchange.
    Task<ClxResult<EnipFrame>> request(std::uint16_t command, ByteView data);
    // One CIP request, connected or unconnected; the reply's CIP bytes.
    Task<ClxResult<Bytes>> send_cip(ByteView cip);

    // The encoded path of a tag text, from the cache or parsed now ("bad tag path '{}'").
    ClxResult<Bytes> encode_path(const std::string& tag);
    Task<ClxResult<ClxReadValue>> read_one(ByteView path, std::uint16_t elements);
    // Read Tag Fragmented of one tag; its type is remembered for writes.
    Task<ClxResult<ClxReadValue>> read_span(std::string tag);
    // One result per request, in order: one request alone as a plain read, several in one
    // Multiple Service Packet whose replies are decoded one by one.
    Task<std::vector<ClxResult<ClxReadValue>>> multi_read(std::span<const Bytes> paths);
    // Write Tag of the whole value: with the structure type and handle the tag was last read
    // with, else `type`.
    Task<ClxResult<void>> write_tag(std::string tag, std::optional<std::uint16_t> type, ByteView value);

    // Remembers the type a read of `tag` answered with.
    void note_type(const std::string& tag, const CipType& type);

    bool is_connected() const { return link_ && link_->is_connected(); }
    bool connected_mode() const { return connected_; }
    std::uint32_t session_handle() const { return session_; }
    std::uint16_t sequence() const { return sequence_; }
    const std::array<std::uint8_t, 4>& connection_id() const { return connection_id_; }
    const ForwardOpenParams& forward_open_params() const { return params_; }
    // Encapsulation requests written since the client was made.
    std::uint64_t requests_sent() const { return requests_sent_; }

private:
    CommPtr link_;
    Bytes route_;
    bool connected_;
    bool open_ = false;  // a Forward Open succeeded and was not closed
    std::uint32_t session_ = 0;
    std::uint16_t sequence_ = 0;
    std::array<std::uint8_t, 4> connection_id_{};
    ForwardOpenParams params_;
    FrameBuffer receive_;  // bytes read past the last reply
    std::unordered_map<std::string, Bytes> path_cache_;
    std::unordered_map<std::string, CipType> read_types_;
    std::uint64_t requests_sent_ = 0;
};

// Tags in batches for Multiple Service Packets: at most 20 each, a running estimate (path length
// + 12 per tag) of at most 400 bytes; a first tag always fits. Returns the batch sizes in order.
std::vector<std::size_t> clx_plan_batches(std::span<const std::size_t> path_lengths);

}  // namespace wb::io::clx
