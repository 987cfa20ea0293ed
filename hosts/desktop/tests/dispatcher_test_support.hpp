#pragma once
// What the desktop tests share: a runtime on its own threads, a host with an event recorder, and
// calls through the dispatcher that wait for their answer.

#include "wirebench/desktop/capture.hpp"
#include "wirebench/desktop/dispatcher.hpp"
#include "wirebench/desktop/registry.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/log/log_store.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wb::desktop::testing {

// The answer a call got: ok with the result's JSON text, or the rejection text.
struct Answer {
    bool ok = false;
    std::string text;
    int count = 0;  // how many times the call was answered

    nlohmann::json value() const { return nlohmann::json::parse(text); }
};

inline void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.text; }

// Asks `ready` every few milliseconds until it holds; false when `limit` passed first.
inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Collects one call's answer from whichever thread gives it.
class AnswerBox {
public:
    AnswerChannel channel() {
        AnswerChannel c;
        c.resolve = [this](std::string text) { set(true, std::move(text)); };
        c.reject = [this](std::string text) { set(false, std::move(text)); };
        return c;
    }
    // Waits for the answer (the dispatcher promises one for every accepted call).
    Answer wait() {
        std::unique_lock lock(mutex_);
        const bool got = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answer_.count > 0; });
        EXPECT_TRUE(got) << "the call was never answered";
        return answer_;
    }
    bool answered() {
        std::lock_guard lock(mutex_);
        return answer_.count > 0;
    }

private:
    void set(bool ok, std::string text) {
        std::lock_guard lock(mutex_);
        answer_.ok = ok;
        answer_.text = std::move(text);
        ++answer_.count;
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    Answer answer_;
};

// Records every host event, in order.
class EventRecorder final : public host::HostEventSink {
public:
    void emit(host::HostEvent event) override {
        std::lock_guard lock(mutex_);
        names_.emplace_back(event.name());
        payloads_.push_back(event.payload_text());
        cv_.notify_all();
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, std::string>> out;
        for (std::size_t i = 0; i < names_.size(); ++i) out.emplace_back(names_[i], payloads_[i]);
        return out;
    }
    std::vector<std::string> payloads_of(std::string_view name) const {
        std::vector<std::string> out;
        for (auto& [n, p] : events()) {
            if (n == name) out.push_back(p);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        names_.clear();
        payloads_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> names_;
    std::vector<std::string> payloads_;
};

// A runtime with threads of its own, a host over temporary stores and a dispatcher over them.
class DesktopFixture {
public:
    explicit DesktopFixture(bool with_state = true, int threads = 2) {
        for (int i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
        auto state = std::make_shared<ManagedState>();
        if (with_state) {
            auto connections = host::ConnectionStore::open(dir_.path() / "connections", build_registry());
            if (!connections) throw std::runtime_error(host::to_string(connections.error()));
            auto runtime = host::RuntimeStore::open(dir_.path() / "runtime");
            if (!runtime) throw std::runtime_error(host::to_string(runtime.error()));
            host::HostSetup setup;
            setup.executor = io_.get_executor();
            setup.event_sink = events;
            setup.registry = [] { return build_registry(); };
            setup.connection_store = *connections;
            setup.runtime_store = *runtime;
            setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in(dir_.path() / "log"));
            host = host::Host::create(std::move(setup));
            state->host = host;
            state->store = *connections;
            state->runtime = *runtime;
            state->loaders = std::make_shared<host::LoaderTable>();
            state->capture = std::make_shared<CaptureSlot>();
        }
        dispatcher.emplace(state, io_.get_executor());
    }
    ~DesktopFixture() {
        if (host) {
            // Leaves no session task behind on the runtime that is about to stop.
            call("disconnect");
        }
        work_.reset();
        io_.stop();
        for (auto& t : pool_) t.join();
    }

    // Dispatches a call and waits for its answer; none when no command has that name.
    std::optional<Answer> call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        return call_body(std::move(name), CommandBody(std::move(args)));
    }
    std::optional<Answer> call_body(std::string name, CommandBody body) {
        AnswerBox box;
        CommandCall call{std::move(name), std::move(body), box.channel()};
        if (!dispatcher->dispatch(std::move(call))) return std::nullopt;
        return box.wait();
    }
    // The answer's JSON value; fails the test when the call was refused.
    nlohmann::json ok(std::string name, nlohmann::json args = nlohmann::json::object()) {
        auto a = call(name, std::move(args));
        if (!a) {
            ADD_FAILURE() << name << " is not a command";
            return nullptr;
        }
        EXPECT_TRUE(a->ok) << name << ": " << a->text;
        if (!a->ok) return nullptr;
        return a->value();
    }

    Executor executor() { return io_.get_executor(); }
    const std::filesystem::path& dir() const { return dir_.path(); }

    boost::asio::io_context io_;  // first in, last out: everything below may refer to it
    wb::testing::TempDir dir_;
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    host::HostPtr host;
    std::optional<Dispatcher> dispatcher;

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
    std::vector<std::thread> pool_;
};

}  // namespace wb::desktop::testing
