#pragma once
// A thread of its own for a simulator's client links.
//
// On the host's pool every socket event is taken by one thread and handed to another, so each
// request pays a few cross-thread wake-ups before its answer leaves: a client that waits for its
// answer right after sending (a round trip measured in tens of microseconds) sees that directly.
// A simulator's listener, its links and their serving tasks live on one thread, where an event
// runs where it was taken; what they share with the rest of the host (the device's memory, the
// request log, the status) is already shared between the pool's threads.

#include "wirebench/core/async.hpp"
#include "wirebench/core/task.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace wb::host {

class ServingThread {
public:
    // `spin`: while the work comes back to back, look for the next event a moment before
    // sleeping (see ClientRules::unanswered_frames).
    explicit ServingThread(bool spin = false);
    // Stops what is still on the thread and joins it; finish() first lets the work end by itself.
    ~ServingThread();
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    Executor executor() { return io_.get_executor(); }

    // Lets the thread end once the work on it has ended, including work another thread still
    // counts on it (an operation that completes here lets go of the context only after its
    // completion ran); whatever is left after `limit` is stopped. Call from another thread than
    // this one, before the thread goes.
    Task<void> finish(Duration limit);

private:
    void run(bool spin);

    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    Notify ended_;  // run() returned
    std::thread thread_;
};

}  // namespace wb::host
