#pragma once
// The program's shared asynchronous runtime: one io_context run by a small pool of threads, on
// which every task of the host runs. The program starts one; the benchmarks that measure a part
// the way the program runs it start the same.

#include "wirebench/core/task.hpp"

#include <memory>

namespace wb::host {

// Threads the runtime runs its io_context on: one per hardware thread, at least 2 and at most 8.
unsigned runtime_threads();

class Runtime {
public:
    // Starts runtime_threads() threads.
    Runtime();
    // stop().
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() const;
    // Stops the context and joins its threads; tasks still running end with it. Later calls do
    // nothing.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wb::host
