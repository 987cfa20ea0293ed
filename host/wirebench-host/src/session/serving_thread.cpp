#include "session/serving_thread.hpp"

#include "wirebench/core/async.hpp"

#include <pthread.h>

namespace wb::host {

ServingThread::ServingThread()
    : work_(boost::asio::make_work_guard(io_)), ended_(std::make_shared<Notify>()) {
    thread_ = std::thread([this, ended = ended_] {
        pthread_setname_np(pthread_self(), "wb-serving");
        io_.run();
        ended->notify_one();  // kept as a permit when finish() is not waiting yet
    });
}

ServingThread::~ServingThread() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

Task<void> ServingThread::finish(Duration limit) {
    work_.reset();
    const bool ended = co_await run_with_timeout(ended_->wait(), limit);
    if (!ended) {
        io_.stop();
        co_await ended_->wait();
    }
    thread_.join();
}

}  // namespace wb::host
