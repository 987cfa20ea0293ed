#include "session/serving_thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace wb::host {

namespace {

// The serving thread runs in bursts of microseconds: read, answer, wait again. A short slice lets
// the scheduler run it at once when a request wakes it on the CPU where the client is still
// running, instead of after the client's turn; a client that looks for its answer right after
// sending (and otherwise sleeps a millisecond) then finds it there. Only the slice changes (the
// policy and niceness stay); a kernel without slices of its tasks' own refuses or ignores it,
// which changes nothing else.
constexpr std::uint64_t kServingSliceNs = 100'000;

// A client that sends its next frame within this time of the last event finds the thread
// looking for it instead of asleep (see run()). Long enough to cover a peer's turn on loopback
// (its wake-up, its read, its next write: 10 to 30 µs here); a client that polls every millisecond
// or slower never sees the thread spin.
constexpr auto kSpinWindow = std::chrono::microseconds(50);

// The kernel's sched_setattr argument (its layout is the system call's ABI).
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
    std::uint32_t util_min;
    std::uint32_t util_max;
};

void ask_for_short_slices() {
    SchedAttr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
    attr.size = sizeof attr;
    attr.runtime = kServingSliceNs;
    (void)syscall(SYS_sched_setattr, 0, &attr, 0);
}

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace

ServingThread::ServingThread(bool spin)
    : work_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this, spin] {
        pthread_setname_np(pthread_self(), "wb-serving");
        ask_for_short_slices();
        run(spin);
        ended_.notify_one();  // kept as a permit when finish() is not waiting yet
    });
}

// io_context::run(), or with `spin` its form that, while the work comes back to back, looks for
// the next event for up to kSpinWindow before it sleeps. Waking a sleeping thread costs a few
// microseconds (more in a virtual machine, where waking another CPU leaves the guest); a client
// whose transport holds its next write until its last frame is acknowledged pays them once more
// for each frame we do not answer, because our acknowledgement of it leaves when this thread reads
// it. The thread spins only after a sleep shorter than the window, so a simulator whose clients
// poll at a PLC's or a person's pace sleeps between requests as before; the cost is a busy core
// while a client sends back to back. The look gives way to any task waiting for the same CPU
// (without that the client, woken where we run, waited for our slice to end: the round trip's
// 99th percentile grew by half); with a single CPU nothing can arrive while we look, so the thread
// never spins there.
void ServingThread::run(bool spin) {
    if (!spin || usable_cpus() < 2) {
        io_.run();
        return;
    }
    using Clock = std::chrono::steady_clock;
    auto last_work = Clock::now();
    bool back_to_back = false;
    while (!io_.stopped()) {
        if (io_.poll() != 0) {
            last_work = Clock::now();
            continue;
        }
        if (back_to_back && Clock::now() - last_work < kSpinWindow) {
            // A task waiting for this CPU (the client, woken here by our last write) runs first.
            sched_yield();
            continue;
        }
        if (io_.run_one() == 0) break;
        const auto now = Clock::now();
        back_to_back = now - last_work < kSpinWindow;
        last_work = now;
    }
}

ServingThread::~ServingThread() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

Task<void> ServingThread::finish(Duration limit) {
    work_.reset();
    const bool ended = co_await run_with_timeout(ended_.wait(), limit);
    if (!ended) {
        io_.stop();
        co_await ended_.wait();
    }
    thread_.join();
}

}  // namespace wb::host
