#pragma once
// Helpers of the shell tests: a small front end to serve, and a command handler that answers
// "echo" and reports what the page sends.

#include "shell/window_shell.hpp"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace wb::desktop::test {

inline AssetLookup test_assets(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, AssetReply> files = {
        {"/index.html",
         {"<!doctype html><html><head><title>WireBench</title><script src=\"/__wirebench/bridge.js\"></script>"
          "<script src=\"/app.js\"></script></head><body><h1 id=\"app\">WireBench test page</h1></body></html>",
          "text/html; charset=utf-8"}},
        {"/app.js", {"", "text/javascript; charset=utf-8"}},
    };
    for (auto& [path, body] : extra) files[path] = AssetReply{body, "text/javascript; charset=utf-8"};
    return [files](std::string_view path) -> std::optional<AssetReply> {
        const auto it = files.find(std::string(path));
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
}

// Collects "report" calls of the page; answers "echo" with its arguments.
struct PageReports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::json> reports;

    CommandHandler handler(std::function<void(const nlohmann::json&)> on_report = {}) {
        return [this, on_report](CommandCall call) {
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

// True under CI, where a missing peer is a failure.
inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace wb::desktop::test
