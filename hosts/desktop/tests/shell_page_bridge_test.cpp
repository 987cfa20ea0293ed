/*
 * Turns message text as a page would send it into command calls, and checks the JSON text that
 * goes back as answers and events. The tests pass a message to handle_page_message with a
 * recording handler and a callback that receives the reply. Recorded calls stay open until the
 * test resolves or rejects them, which is when their reply text appears. The last test checks how
 * failed emits are counted and reported.
 */
#include "shell/page_bridge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace wb::desktop {
namespace {

// The handler keeps a pointer to its recorder, so the recorder must outlive it and stay in place.
// Returning false marks the command as not found and records nothing; other calls are moved into
// the list with their answer object, to be answered later.
struct Recorder {
    std::vector<CommandCall> calls;
    CommandHandler handler() {
        return [this](CommandCall call) {
            if (call.name == "unknown") return false;
            calls.push_back(std::move(call));
            return true;
        };
    }
};

TEST(ShellPageBridge, CallReachesHandlerAndAnswersOnce) {
    Recorder rec;
    std::vector<std::string> replies;
    handle_page_message(rec.handler(), R"({"id":7,"cmd":"get_connection","args":{"id":"a"}})",
                        [&](std::string t) { replies.push_back(std::move(t)); });
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].name, "get_connection");
    EXPECT_EQ(std::get<nlohmann::json>(rec.calls[0].body), nlohmann::json::parse(R"({"id":"a"})"));
    // Key b comes before a on purpose: nlohmann::json sorts object keys by default, so parsing and
    // writing the value again would swap them.
    rec.calls[0].answer.resolve(R"({"b":1,"a":2})");
    rec.calls[0].answer.reject("late");  // a second answer is ignored
    rec.calls[0].answer.resolve("3");
    ASSERT_EQ(replies.size(), 1u);
    // The command's JSON text is passed on as written (its key order kept).
    EXPECT_EQ(replies[0], R"({"id":7,"ok":true,"value":{"b":1,"a":2}})");
}

TEST(ShellPageBridge, Messages) {
    struct Case {
        const char* message;
        std::optional<std::string> reply;  // none: dropped without an answer
    };
    // A reply needs a numeric id to refer to. Id 2 without a command therefore gets an error,
    // while a missing id, the string "3", broken JSON and an array get nothing.
    const Case cases[] = {
        {R"({"id":1,"cmd":"unknown","args":{}})", R"({"id":1,"ok":false,"error":"Command unknown not found"})"},
        {R"({"id":2,"args":{}})", R"({"id":2,"ok":false,"error":"message without a command name"})"},
        {R"({"cmd":"x"})", std::nullopt},
        {R"({"id":"3","cmd":"x"})", std::nullopt},
        {R"(not json)", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& c : cases) {
        Recorder rec;
        std::optional<std::string> reply;
        handle_page_message(rec.handler(), c.message, [&](std::string t) { reply = std::move(t); });
        EXPECT_EQ(reply, c.reply) << c.message;
        EXPECT_TRUE(rec.calls.empty()) << c.message;
    }
}

TEST(ShellPageBridge, MissingOrNullArgumentsBecomeEmptyObject) {
    for (const char* message : {R"({"id":1,"cmd":"a"})", R"({"id":1,"cmd":"a","args":null})"}) {
        Recorder rec;
        handle_page_message(rec.handler(), message, [](std::string) {});
        ASSERT_EQ(rec.calls.size(), 1u);
        // A handler can thus look up its arguments in an object without first testing for null.
        EXPECT_EQ(std::get<nlohmann::json>(rec.calls[0].body), nlohmann::json::object());
    }
}

TEST(ShellPageBridge, RejectionTextIsEscapedAndEventsKeepPayloadText) {
    Recorder rec;
    std::string reply;
    handle_page_message(rec.handler(), R"({"id":9,"cmd":"a"})", [&](std::string t) { reply = std::move(t); });
    rec.calls.at(0).answer.reject("bad \"quote\"\nline");
    // The quote and the line break arrive as backslash escapes, which keeps the reply valid JSON.
    EXPECT_EQ(reply, R"({"id":9,"ok":false,"error":"bad \"quote\"\nline"})");
    EXPECT_EQ(event_message("active-connection", "null"), R"({"event":"active-connection","payload":null})");
    EXPECT_EQ(event_message("values", R"([{"name":"x","value":1,"ok":true,"error":""}])"),
              R"({"event":"values","payload":[{"name":"x","value":1,"ok":true,"error":""}]})");
    // Empty result text becomes null, since nothing after "value": would not be valid JSON.
    EXPECT_EQ(answer_ok_message(1, ""), R"({"id":1,"ok":true,"value":null})");
}

TEST(ShellPageBridge, EmitFailuresAreCountedAndReportedOncePerMinute) {
    EmitFailures failures;
    ::testing::internal::CaptureStderr();
    failures.record("gone");
    // Adds three to the total, 1 + 3 = 4, but prints nothing because the first report was only
    // just made; hence the single line with a count of 1.
    failures.record("gone", 3);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures.total(), 4u);
    EXPECT_EQ(err, "[wirebench] could not emit 1 event(s) to the page: gone\n");
}

}  // namespace
}  // namespace wb::desktop
