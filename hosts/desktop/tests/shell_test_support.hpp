/*
 * Supplies both ends of a shell test: the assets a page is loaded from and the command handler the
 * page talks back to. A page script invokes "report" with a "step" name, PageReports stores the
 * arguments and wakes wait_for, and an optional callback lets the test take its next step. The
 * remaining functions find node and Chromium and run the browser script as a child process,
 * turning its printed JSON into a value or an error text.
 */
#pragma once
// Helpers of the shell tests: a small front end to serve, and a command handler that answers
// "echo" and reports what the page sends.

#include "shell/window_shell.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace wb::desktop::test {

// Entries in extra are added to the built-in files or replace them, so passing "/app.js" swaps the
// empty script for the test's own. They are served as JavaScript whatever their path.
inline AssetLookup test_assets(std::map<std::string, std::string> extra = {}) {
    // The content type is a view, which holds because the types are string literals that live as
    // long as the program.
    std::map<std::string, std::pair<std::string, std::string_view>> files = {
        {"/index.html",
         {"<!doctype html><html><head><title>WireBench</title><script src=\"/__wirebench/bridge.js\"></script>"
          "<script src=\"/app.js\"></script></head><body><h1 id=\"app\">WireBench test page</h1></body></html>",
          "text/html; charset=utf-8"}},
        {"/app.js", {"", "text/javascript; charset=utf-8"}},
    };
    for (auto& [path, body] : extra) files[path] = {body, "text/javascript; charset=utf-8"};
    // The closure owns a copy of the map, so the lookup stays valid after this function returns.
    // Paths have to match exactly, and an unknown one gives nullopt.
    return [files](std::string_view path) -> std::optional<ServedAsset> {
        const auto it = files.find(std::string(path));
        if (it == files.end()) return std::nullopt;
        const std::string& body = it->second.first;
        return ServedAsset{std::vector<std::uint8_t>(body.begin(), body.end()), it->second.second};
    };
}

// Collects "report" calls of the page; answers "echo" with its arguments.
struct PageReports {
    // Guards reports. The handler and wait_for may run on different threads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::json> reports;

    // The returned handler keeps a pointer to this object, which therefore has to outlive the
    // shell that uses it. It returns false for names it does not know, leaving the call
    // unanswered.
    CommandHandler handler(std::function<void(const nlohmann::json&)> on_report = {}) {
        return [this, on_report](CommandCall call) {
            // Throws std::bad_variant_access when a call carries another kind of body than JSON,
            // so the page scripts send JSON arguments.
            const auto& args = std::get<nlohmann::json>(call.body);
            if (call.name == "echo") {
                call.answer.resolve(args.dump());
                return true;
            }
            if (call.name == "fail") {
                call.answer.reject("it failed");
                return true;
            }
            if (call.name == "report") {
                {
                    // The inner block releases the lock before the waiters wake and before
                    // on_report runs. A callback may therefore call wait_for on the same object
                    // without a deadlock.
                    std::lock_guard lock(mutex);
                    reports.push_back(args);
                }
                changed.notify_all();
                call.answer.resolve("null");
                if (on_report) on_report(args);
                return true;
            }
            return false;
        };
    }

    // Waits until a report with this "step" arrived; returns it.
    nlohmann::json wait_for(const std::string& step) {
        // Searches from the oldest report, so one that came before the call is found at once and
        // the first match wins. There is no time limit, so call it when the report has arrived or
        // is sure to come.
        std::unique_lock lock(mutex);
        nlohmann::json found;
        changed.wait(lock, [&] {
            for (const auto& r : reports) {
                if (r.value("step", "") == step) {
                    found = r;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
};

// The first existing candidate wins. An empty string means node was not found, which
// chromium_ready turns into a reason.
inline std::string node_program() {
    for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (std::filesystem::exists(candidate)) return candidate;
    }
    return {};
}

// Runs browser_check.js against url; the JSON line it prints, or the failure.
inline std::expected<nlohmann::json, std::string> run_browser_check(const std::string& url, const std::string& mode) {
    // The quotes keep the command shell from treating the "?" in the URL as a wildcard. Standard
    // error is merged in, so a failure text includes what the script complained about.
    const std::string command = "NODE_PATH=" WB_NODE_PEERS_DIR "/node_modules " + node_program() + " " +
                                WB_DESKTOP_TESTS_DIR "/browser_check.js '" + url + "' " + mode + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::unexpected(std::string("popen failed"));
    std::string output;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
    // pclose waits for the child and returns a wait status, not a plain exit code: an exit with 1
    // appears as 256 in the message.
    const int status = ::pclose(pipe);
    if (status != 0) return std::unexpected(fmt::format("browser_check ended with status {}: {}", status, output));
    // Goes to the last "kind" and back to the nearest brace, skipping any log text in front.
    // "kind" therefore has to come in the result before any nested object. Without a "kind" the
    // last brace of the output is tried.
    const auto last = output.rfind('{', output.rfind("\"kind\""));
    if (last == std::string::npos) return std::unexpected(output);
    // The result is one line; what the page logged may come after it (stderr is not ordered with it).
    const auto end = output.find('\n', last);
    // Parsing without exceptions gives a discarded value for bad JSON, and the whole output then
    // becomes the error.
    auto json = nlohmann::json::parse(output.substr(last, end == std::string::npos ? std::string::npos : end - last),
                                      nullptr, false);
    if (json.is_discarded()) return std::unexpected(output);
    return json;
}

// The result is read from why itself, so the caller has to pass an empty string. The first missing
// piece is the one reported.
inline bool chromium_ready(std::string& why) {
    if (!std::filesystem::exists("/usr/bin/chromium")) why = "/usr/bin/chromium is missing";
    else if (node_program().empty()) why = "node is missing";
    else if (!std::filesystem::exists(WB_NODE_PEERS_DIR "/node_modules/playwright-core")) why = "playwright-core is not installed";
    return why.empty();
}

}  // namespace wb::desktop::test
