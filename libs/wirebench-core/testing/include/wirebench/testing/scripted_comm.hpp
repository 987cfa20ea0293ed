#pragma once
// A Comm whose reads follow a script and whose writes are recorded; the script stays with the
// test after the link has been moved into the code under test.

#include "wirebench/core/async.hpp"
#include "wirebench/core/comm.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wb::testing {

struct ReadEof {};
using ReadStep = std::variant<std::vector<std::uint8_t>, ReadEof, CommError>;

struct CommScript {
    std::deque<ReadStep> reads;                        // consumed front to back
    std::vector<std::vector<std::uint8_t>> writes;     // every write, in order
    std::optional<CommError> write_error;              // next writes fail with it
    // Called for every successful write; may push replies.
    std::function<void(std::span<const std::uint8_t>, CommScript&)> on_write;
    bool connected = true;
    int closes = 0;
    int discards = 0;
    int shutdowns = 0;
    int reads_started = 0;
    AsyncMutex lock;  // held for the whole of a read or a write, like a real link
    Notify more;      // wakes a read waiting for the script

    void push(std::vector<std::uint8_t> bytes) { reads.emplace_back(std::move(bytes)); more.notify_all(); }
    void push_text(const std::string& s) { push(std::vector<std::uint8_t>(s.begin(), s.end())); }
    void push_eof() { reads.emplace_back(ReadEof{}); more.notify_all(); }
    void push_error(CommError e) { reads.emplace_back(std::move(e)); more.notify_all(); }
};

// An empty script blocks a read until the script grows (a read that never completes when it
// never does). Data larger than the buffer is delivered in pieces.
class ScriptedComm final : public Comm {
public:
    explicit ScriptedComm(std::shared_ptr<CommScript> script) : script_(std::move(script)) {}

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override { return script_->connected; }
    void close() override;
    Task<void> discard_input() override;
    Task<void> shutdown() override;

private:
    std::shared_ptr<CommScript> script_;
};

inline std::pair<std::unique_ptr<ScriptedComm>, std::shared_ptr<CommScript>> scripted_comm() {
    auto script = std::make_shared<CommScript>();
    return {std::make_unique<ScriptedComm>(script), script};
}

// Two connected in-memory ends: what one writes the other reads. Closing either end ends the
// stream for both (reads give 0 once the bytes already sent are read, writes fail).
std::pair<CommPtr, CommPtr> memory_comm_pair();

}  // namespace wb::testing
