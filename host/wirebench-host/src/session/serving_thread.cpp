#include "session/serving_thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace

ServingThread::ServingThread()
    : work_(boost::asio::make_work_guard(io_)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "wb-serving");
        ask_for_short_slices();
        io_.run();
        ended_.notify_one();  // kept as a permit when finish() is not waiting yet
    });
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
