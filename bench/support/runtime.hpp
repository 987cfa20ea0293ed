#pragma once
// The benchmarks drive a server from one runtime and its clients from another, and block on the
// results: the tests' runtime does exactly that.

#include "wirebench/testing/runtime.hpp"

namespace wb::bench {

using Runtime = wb::testing::Runtime;

}  // namespace wb::bench
