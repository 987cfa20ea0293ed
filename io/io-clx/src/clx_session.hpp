#pragma once
// The CLX IoSession: every poll reads each distinct tag once (in Multiple Service Packets or one
// by one), the core poller decodes the variables from the tags' bytes, and writes rewrite whole
// tags.

#include "clx_client.hpp"

#include "wirebench/core/io.hpp"
#include "wirebench/core/varcontroller/poller.hpp"

#include <map>

namespace wb::clx {

// The CLX side of the core poller: one span per tag text (every offset is 0).
struct ClxDriver {
    using Key = std::string;
    using Error = ClxError;
    static constexpr ByteOrder kByteOrder = ByteOrder::LittleEndian;
    poller::SplitLimits limits(const Key&) const;
    std::string key_text(const Key& key) const { return key; }
    std::string error_text(const Error& e) const { return to_string(e); }
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const {
        return clx_reply_outcome(std::move(names), e);
    }
};

using ClxPoller = poller::Poller<ClxDriver>;

// The poller over the records that parsed; the others' errors follow every poll.
ClxPoller clx_poller_new(std::span<const std::expected<ClxAddressRecord, std::string>> records,
                         std::span<const VariableDef> variables);

// Tag text -> CIP type from the records without a bit and with a known type; later ones win.
std::map<std::string, std::uint16_t> clx_type_map(std::span<const std::expected<ClxAddressRecord, std::string>> records);

class ClxSession final : public IoSession {
public:
    ClxSession(ClxClient client, ClxPoller poller, std::map<std::string, std::uint16_t> types, bool batch);

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    Task<std::vector<ValueUpdate>> poll() override;
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override { return client_.is_connected(); }
    const SessionStats& stats() const override { return poller_.stats(); }
    void reset_stats() override { poller_.reset_stats(); }
    std::vector<PollRequestBlock> poll_blocks() const override { return poller_.poll_blocks_view(); }
    std::vector<MemoryArea> memory() const override { return poller_.memory_view(); }
    Task<SessionResult<void>> write_memory(std::uint64_t area_index, std::uint64_t offset,
                                           std::vector<std::uint8_t> bytes) override;
    // Forward Close of a connected session, then the link is closed.
    Task<void> close() override;

    const ClxClient& client() const { return client_; }

private:
    struct SpanLink {
        ClxSession& s;
        Task<ClxResult<Bytes>> read_span(const std::string& tag, std::uint64_t start, std::uint64_t length);
        Task<ClxResult<void>> write_span(const std::string& tag, std::uint64_t start, std::span<const std::uint8_t> bytes);
    };

    Task<std::vector<ClxResult<Bytes>>> read_batched();

    ClxClient client_;
    ClxPoller poller_;
    std::map<std::string, std::uint16_t> types_;
    bool batch_;
};

}  // namespace wb::clx
