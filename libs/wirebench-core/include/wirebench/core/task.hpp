#pragma once
// The asynchronous building blocks every interface of the system is written in.

// Asio sizes a per-thread structure by this value; a translation unit that sees another value
// than the core was built with shares that structure with a different layout and crashes at
// start. The core's CMake target exports the definition; this catches builds that bypass it.
#if !defined(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE) || BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE != 8
#error "build against the wb_core target: BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE must be 8"
#endif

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
