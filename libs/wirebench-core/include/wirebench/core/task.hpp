#pragma once
// The asynchronous building blocks every interface of the system is written in.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <chrono>

namespace wb {

// An owned, type-erased asynchronous operation. Awaiting it runs it to completion.
template <class T>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

// Durations are carried as nanoseconds (the seconds + nanoseconds pairs of the protocols).
using Duration = std::chrono::nanoseconds;
using Millis = std::chrono::milliseconds;

}  // namespace wb

// A note on arguments: a Task holds its arguments in its frame, so interfaces take what they
// keep by value; a reference argument must outlive the awaiting of the Task it is given to.
