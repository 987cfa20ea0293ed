#pragma once
// Peers the end-to-end tests start: the firmata.js client under Node (a ChildProcess with its
// standard input and output on pipes), a socat pty pair, and an io_context on a thread of its own
// for the code under test while the test body talks to the peer.

#include "wirebench/core/async.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/pty_pair.hpp"
#include "wirebench/testing/runtime.hpp"

namespace wb::io::firmata::test {

using wb::testing::ChildProcess;
using wb::testing::have_program;
using wb::testing::PtyPair;
using wb::testing::Runtime;

}  // namespace wb::io::firmata::test
