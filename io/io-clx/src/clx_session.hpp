#pragma once
// The CLX IoSession: every poll reads each distinct tag once (in Multiple Service Packets or one
// by one), the core poller decodes the variables from the tags' bytes, and writes rewrite whole
// tags.

#include "clx_client.hpp"

#include "wirebench/core/io.hpp"
#include "wirebench/core/varcontroller/poller.hpp"
#include "wirebench/core/varcontroller/span_session.hpp"

#include <map>

namespace wb::io::clx {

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

class ClxSession final : public poller::SpanSession<ClxSession, ClxDriver> {
public:
    ClxSession(ClxClient client, ClxPoller poller, std::map<std::string, std::uint16_t> types, bool batch);

    // Tags read one by one, or in Multiple Service Packets when batching is on.
    Task<std::vector<ValueUpdate>> poll() override;
    bool is_connected() const override { return client_.is_connected(); }
    // Forward Close of a connected session, then the link is closed.
    Task<void> close() override;

    const ClxClient& client() const { return client_; }

private:
    friend poller::SpanSession<ClxSession, ClxDriver>;

    struct SpanLink {
        ClxSession& s;
        Task<ClxResult<Bytes>> read_span(const std::string& tag, std::uint64_t start, std::uint64_t length);
        Task<ClxResult<void>> write_span(const std::string& tag, std::uint64_t start, std::span<const std::uint8_t> bytes);
    };
    SpanLink span_device() { return SpanLink{*this}; }

    Task<std::vector<ClxResult<Bytes>>> read_batched();

    ClxClient client_;
    std::map<std::string, std::uint16_t> types_;
    bool batch_;
};

}  // namespace wb::io::clx
