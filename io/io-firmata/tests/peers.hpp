#pragma once
// Peers the end-to-end tests start: the firmata.js client under Node (a ChildProcess with its
// standard input and output on pipes), a socat pty pair, and an io_context on a thread of its own
// for the code under test while the test body talks to the peer.

#include "wirebench/core/async.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/pty_pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace wb::firmata::test {

using wb::testing::ChildProcess;
using wb::testing::have_program;
using wb::testing::PtyPair;

// An io_context run by a thread of its own, for code under test that must keep running while the
// test body blocks on a peer.
class Runtime {
public:
    Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~Runtime() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    Executor executor() { return io_.get_executor(); }

    // Runs a task there and waits for its result.
    template <class T>
    T run(Task<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace wb::firmata::test
