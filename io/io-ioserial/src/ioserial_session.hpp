#pragma once
// The IoSerial session: asks the device for its variables once ("LIST"), then follows the value
// lines the device sends on its own and writes a variable with one "name=value" line.

#include "line_protocol.hpp"
#include "wirebench/core/event_poll.hpp"
#include "wirebench/core/io.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace wb::io::ioserial {

// A device that keeps announcing new names cannot grow the session's type map without bound:
// names beyond this many are not remembered (their lines are still read as text).
inline constexpr std::size_t kMaxVariables = 10000;

// How long discovery waits for the device's "IO::END".
inline constexpr std::chrono::milliseconds kDiscoveryWait{1000};

class IoSerialSession final : public IoSession {
public:
    static constexpr std::size_t kReadSize = 1024;

    struct TypeEntry {
        IoSerialType type = IoSerialType::String;
        bool out = false;
    };

    // Sends "LIST" and learns the device's variables from its answer: complete at "IO::END" or
    // after kDiscoveryWait. Fails with the link's error when "LIST" cannot be sent or the read
    // fails, and with "connection closed during discovery" when the stream ends.
    static Task<SessionResult<std::unique_ptr<IoSerialSession>>> open(CommPtr link);

    CycleMode cycle_mode() const override { return CycleMode::EventDriven; }
    // The value lines that arrived since the last poll (event loop with the session's limits).
    Task<std::vector<ValueUpdate>> poll() override;
    // One "name=text" line per request, the text by the variable's type (String for a name that
    // was never discovered). A value that cannot be converted or sent as one line fails on its own
    // (GiveUp); a link failure fails this and every later name (LinkFault) and stops.
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    std::optional<std::vector<VariableDef>> take_discovered_variables() override {
        return std::exchange(discovered_, std::nullopt);
    }
    bool is_connected() const override { return link_->is_connected(); }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = SessionStats{}; }

    // The reader of the event loop: waits at most `wait` (zero: no read) for bytes, then turns
    // every complete line into events.
    Task<SessionResult<EventBatch>> read_batch(Duration wait);

    const std::unordered_map<std::string, TypeEntry>& types() const { return types_; }

private:
    explicit IoSerialSession(CommPtr link) : link_(std::move(link)) {}
    Task<SessionResult<void>> discover();
    void lines_to_events(EventBatch& batch);
    std::optional<TypeEntry> type_of(const std::string& name) const;

    CommPtr link_;
    LineBuffer rx_;
    std::unordered_map<std::string, TypeEntry> types_;
    EventStore store_ = event_store_new();
    std::optional<std::vector<VariableDef>> discovered_;
    EventPollLimits limits_;
    SessionStats stats_;
    std::array<std::uint8_t, kReadSize> read_buf_{};
};

}  // namespace wb::io::ioserial
