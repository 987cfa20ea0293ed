/*
 * Turns page messages into command calls and builds the JSON texts that travel back. A message is
 * parsed, its id and command name are checked, and the handler gets a call whose two answer
 * closures share one flag and one reply function. The text builders splice ready-made JSON in
 * unchanged and escape plain text through json::append_string. Apart from that path, a counter
 * totals the events that failed to reach a page and spaces out the log lines about them.
 */
#include "shell/page_bridge.hpp"

#include "wirebench/core/json/write.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

namespace wb::desktop {

std::string answer_ok_message(std::int64_t id, std::string_view value_json) {
    // The value goes in verbatim, so it must already be valid JSON: id 7 with the value [1] gives
    // {"id":7,"ok":true,"value":[1]}.
    std::string out = fmt::format("{{\"id\":{},\"ok\":true,\"value\":", id);
    // A command that answers nothing still resolves the page's promise with null.
    out += value_json.empty() ? std::string_view("null") : value_json;
    out += '}';
    return out;
}

std::string answer_error_message(std::int64_t id, std::string_view error_text) {
    std::string out = fmt::format("{{\"id\":{},\"ok\":false,\"error\":", id);
    json::append_string(out, error_text);
    out += '}';
    return out;
}

std::string event_message(std::string_view event, std::string_view payload_json) {
    std::string out = "{\"event\":";
    json::append_string(out, event);
    out += ",\"payload\":";
    out += payload_json.empty() ? std::string_view("null") : payload_json;
    out += '}';
    return out;
}

void handle_page_message(const CommandHandler& handler, std::string_view text,
                         std::function<void(std::string)> reply) {
    // With exceptions switched off, text that does not parse yields a discarded value, which is no
    // object, so the next check drops it.
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    const auto id_it = message.find("id");
    if (id_it == message.end() || !id_it->is_number_integer()) return;
    const std::int64_t id = id_it->get<std::int64_t>();

    const auto cmd_it = message.find("cmd");
    if (cmd_it == message.end() || !cmd_it->is_string()) {
        reply(answer_error_message(id, "message without a command name"));
        return;
    }
    CommandCall call;
    call.name = cmd_it->get<std::string>();
    const auto args_it = message.find("args");
    // The page may leave the arguments out; commands then see an empty object.
    if (args_it == message.end() || args_it->is_null()) {
        call.body = nlohmann::json::object();
    } else {
        call.body = std::move(*args_it);
    }

    // Both channel ends share one flag so a command that answers twice cannot confuse the page.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto shared_reply = std::make_shared<std::function<void(std::string)>>(std::move(reply));
    call.answer.resolve = [id, answered, shared_reply](std::string json_text) {
        if (answered->exchange(true)) return;
        (*shared_reply)(answer_ok_message(id, json_text));
    };
    call.answer.reject = [id, answered, shared_reply](std::string error_text) {
        if (answered->exchange(true)) return;
        (*shared_reply)(answer_error_message(id, error_text));
    };
    // Both copies are taken before the call is moved away. The copied channel shares the flag, so
    // the reject below does nothing if the handler has already answered.
    const AnswerChannel channel = call.answer;
    const std::string name = call.name;
    const bool known = handler && handler(std::move(call));
    if (!known) channel.reject(fmt::format("Command {} not found", name));
}

void EmitFailures::record(std::string_view reason, std::uint64_t count) {
    total_.fetch_add(count);
    std::lock_guard lock(mutex_);
    unreported_ += count;
    const auto now = std::chrono::steady_clock::now();
    // Inside the minute the count stays in unreported_ for a later line: after a printed line,
    // failures of 2 and 4 stay silent, and one more after the minute prints 7.
    if (reported_once_ && now - last_line_ < std::chrono::minutes(1)) return;
    std::fprintf(stderr, "[wirebench] could not emit %llu event(s) to the page: %.*s\n",
                 static_cast<unsigned long long>(unreported_), static_cast<int>(reason.size()), reason.data());
    unreported_ = 0;
    last_line_ = now;
    reported_once_ = true;
}

}  // namespace wb::desktop
