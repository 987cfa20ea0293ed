#pragma once
// The message layer both shells share: page messages in, answers and events out, all as JSON
// text (see the bridge scripts for the page side).
//
//   page -> native  {"id": <integer>, "cmd": "<name>", "args": {...}}
//   answer          {"id": <integer>, "ok": true, "value": <JSON>}
//                   {"id": <integer>, "ok": false, "error": "<text>"}
//   event           {"event": "<name>", "payload": <JSON>}

#include "shell/window_shell.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace wb::desktop {

std::string answer_ok_message(std::int64_t id, std::string_view value_json);
std::string answer_error_message(std::int64_t id, std::string_view error_text);
std::string event_message(std::string_view event, std::string_view payload_json);

// Hands one page message to the command handler. `reply` receives the answer text, exactly once
// for a message that carries an integer id, possibly later and from another thread; a message
// without an id cannot be answered and is dropped.
void handle_page_message(const CommandHandler& handler, std::string_view text,
                         std::function<void(std::string)> reply);

// Counts events the shell could not hand to a page and reports them as one "[wirebench] " line on
// standard error at most once a minute, so a page that stopped listening cannot flood the log.
class EmitFailures {
public:
    void record(std::string_view reason, std::uint64_t count = 1);
    std::uint64_t total() const { return total_.load(); }

private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> total_{0};
    std::uint64_t unreported_ = 0;
    std::chrono::steady_clock::time_point last_line_{};
    bool reported_once_ = false;
};

}  // namespace wb::desktop
