#pragma once
// Helpers of the tests that play the simulator's clients.

#include "wirebench/core/async.hpp"
#include "wirebench/core/comm.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wb::barcode::test {

// Reads until the text read so far ends with `want`; gives what was read (up to 5 s).
inline Task<std::string> read_until(Comm& c, std::string_view want) {
    std::string got;
    auto body = [&]() -> Task<void> {
        std::array<std::uint8_t, 4096> buf{};
        while (!std::string_view(got).ends_with(want)) {
            auto r = co_await c.read(buf);
            if (!r || *r == 0) co_return;
            got.append(reinterpret_cast<const char*>(buf.data()), *r);
        }
    };
    const Duration limit = std::chrono::seconds(5);
    co_await run_with_timeout(body(), limit);
    co_return got;
}

inline Task<bool> send_text(Comm& c, std::string_view text) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto r = co_await c.write(bytes);
    co_return r.has_value();
}

// Tasks a test started; whatever way the test ends, they are cancelled.
class Tasks {
public:
    Tasks() = default;
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;
    ~Tasks() {
        auto tasks = std::exchange(*list_, {});  // a task may hold the list: break the cycle
        for (auto& t : tasks) t.cancel();
    }
    void add(TaskHandle t) { list_->push_back(std::move(t)); }
    std::shared_ptr<std::vector<TaskHandle>> shared() const { return list_; }
    // Cancels every task and waits for it; tasks added meanwhile are stopped too.
    Task<void> stop() {
        while (!list_->empty()) {
            auto tasks = std::exchange(*list_, {});
            for (auto& t : tasks) co_await t.abort_and_join();
        }
    }

private:
    std::shared_ptr<std::vector<TaskHandle>> list_ = std::make_shared<std::vector<TaskHandle>>();
};

// Lets the other tasks on the executor run until `done` answers true (a bounded number of turns).
template <class F>
Task<bool> settle(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) co_return true;
        co_await sleep_for(std::chrono::milliseconds(2));
    }
    co_return done();
}

}  // namespace wb::barcode::test
