#pragma once
// The Capture session: reads the device's text, cuts it into messages, parses each into a grid
// and lets the configured grabbers pick the values that the connection's variables show. It never
// writes to the device.

#include "grab/grabbers.hpp"
#include "message.hpp"
#include "regex.hpp"
#include "utf8_stream.hpp"
#include "wirebench/io/capture/settings.hpp"
#include "wirebench/core/io.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wb::io::capture {

// One variable as the session sees it: the value name it shows.
struct CaptureBinding {
    std::string name;
    std::string key;  // the trimmed CaptureKey parameter, or the variable's name when that is blank
    friend bool operator==(const CaptureBinding&, const CaptureBinding&) = default;
};

std::vector<CaptureBinding> make_bindings(const std::vector<VariableDef>& variables);

// The settings' regular expressions, compiled once when the session opens.
struct CapturePatterns {
    std::optional<Regex> end;                 // stream mode with a non-empty endRegex
    std::optional<Regex> split;               // RegExSplit format
    std::vector<std::optional<Regex>> items;  // per gridData item, for the regex grabbers
};

// Fails with a message naming the setting and the pattern's fault; only patterns the settings
// actually use are compiled.
SessionResult<CapturePatterns> compile_patterns(const CaptureSettings& settings);

// A message longer than this is dropped whole, so a device that never sends the message end
// cannot make the session hold its text without bound.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// Cuts complete messages out of the running text.
class MessageCutter {
public:
    // `end`: the compiled endRegex, null to cut at line feeds; it must outlive the cutter.
    MessageCutter(bool stream, const Regex* end, std::size_t max_message_bytes = kMaxMessageBytes)
        : stream_(stream), end_(end), max_bytes_(max_message_bytes) {}

    // Appends the text and takes out the messages it completed, in order.
    std::vector<std::string> push(std::string_view text);
    // Text waiting for its message end.
    const std::string& buffered() const { return buffer_; }

private:
    void emit(std::string_view message, bool keep_empty, std::vector<std::string>& out);

    bool stream_;
    const Regex* end_;
    std::size_t max_bytes_;
    std::string buffer_;
    bool skip_next_ = false;  // the rest of a dropped oversized message is still to come
};

// What the session keeps of the last message it processed.
struct CaptureRecord {
    std::string text;
    std::int64_t received_at_ms = 0;  // UNIX time
    std::vector<CapturedValue> values;
    std::map<std::string, std::string> parameters;
    std::vector<CellMark> marks;
};

class CaptureSession final : public IoSession {
public:
    // How long a poll waits for the device's text.
    static constexpr std::chrono::milliseconds kReadWait{250};
    static constexpr std::size_t kReadSize = 4096;

    CaptureSession(CommPtr comm, CaptureSettings settings, CapturePatterns patterns,
                   std::vector<CaptureBinding> bindings);

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    // Reads once (at most kReadWait), processes every complete message, and answers every
    // variable's value: the last text captured under its key, or null, always ok.
    Task<std::vector<ValueUpdate>> poll() override;
    // Refuses every name with "a capture connection cannot be written to".
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override { return comm_->is_connected(); }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = SessionStats{}; }

    // Runs the parser and grabbers over one message and stores what they grabbed.
    void process_message(std::string message);
    const std::optional<CaptureRecord>& last_record() const { return last_; }
    const std::vector<CaptureBinding>& bindings() const { return bindings_; }
    const CaptureSettings& settings() const { return settings_; }

private:
    std::vector<ValueUpdate> results() const;

    CommPtr comm_;
    CaptureSettings settings_;
    CapturePatterns patterns_;  // before cutter_, which points into it
    std::vector<CaptureBinding> bindings_;
    std::set<std::string> bound_keys_;
    MessageCutter cutter_;
    Utf8Stream utf8_;
    // Only names some variable shows are kept: nothing else reads them, and a device sending
    // ever new names must not grow the map.
    std::map<std::string, nlohmann::json> values_;
    std::optional<CaptureRecord> last_;
    SessionStats stats_;
    std::array<std::uint8_t, kReadSize> read_buf_{};
};

}  // namespace wb::io::capture
