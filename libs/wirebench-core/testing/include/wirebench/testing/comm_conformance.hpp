#pragma once
// The behaviour every Comm shares, as one suite that each transport runs over a connected pair
// of its own. The suite is the contract where transports used to differ:
// - bytes written on one end arrive on the other, whole and in order, from 1 byte to 1 MiB;
// - a read returns what is there without waiting for its buffer to fill, and a small buffer
//   takes the rest in later reads;
// - when the peer goes away, a waiting read ends (end of stream or an error) instead of hanging,
//   after the bytes the peer sent before;
// - after our own close, is_connected answers false, a read returns 0 (end of stream) and a
//   write fails with "i/o error: link closed";
// - a read abandoned by a deadline loses no byte: what arrived is returned by a later read;
// - a read and a write issued together on one end both complete;
// - discard_input and drain_input complete, drop waiting input whole or not at all (never
//   bytes sent after them), and leave the link working.
//
// A transport joins with one line in its tests:
//   INSTANTIATE_TEST_SUITE_P(Tcp, CommConformance, wb::testing::conformance(tcp_link()));
// where tcp_link() describes how to make a pair.

#include "wirebench/core/comm.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wb::testing {

// Two connected ends. `a` is the link under test; `b` is its peer (a link of the same transport
// or another link that reaches it). `keep` holds what the pair needs alive (listeners, peer
// programs, temporary files) and goes after both ends.
struct CommPair {
    std::shared_ptr<void> keep;
    CommPtr a;
    CommPtr b;
};

struct ConformanceLink {
    std::string name;
    // Makes a fresh connected pair on the calling task's executor; throws when it cannot.
    std::function<Task<CommPair>()> make;
    // Why the pair cannot be made on this machine (a peer program or facility is missing);
    // none when it can. Such a case skips, or fails under CI=true.
    std::function<std::optional<std::string>()> unavailable;
    // 0 for a byte stream. Otherwise the link carries messages: each write is one message of at
    // most this many bytes, and a read takes one whole message into a buffer this large.
    std::size_t max_message = 0;
    // The largest round trip the case sends (1 MiB for every stream that can carry it).
    std::size_t max_round_trip = std::size_t{1} << 20;
    // Whether the peer going away is visible to the link (not for connectionless UDP nor for a
    // terminal line, which has no notion of the far end).
    bool sees_peer_close = true;
};

// Test names show the transport's name.
void PrintTo(const ConformanceLink& link, std::ostream* os);

// The cases, as functions of a link description, so that the suite's own tests can run them
// against a deliberately broken transport. Failures are reported through gtest (non-fatal).
void conformance_round_trip(const ConformanceLink& link);
void conformance_partial_reads(const ConformanceLink& link);
void conformance_peer_close(const ConformanceLink& link);
void conformance_own_close(const ConformanceLink& link);
void conformance_cancelled_read(const ConformanceLink& link);
void conformance_concurrent_read_write(const ConformanceLink& link);
void conformance_discard_and_drain(const ConformanceLink& link);

// The fixture of the suite: every case above as one test.
class CommConformance : public ::testing::TestWithParam<ConformanceLink> {
protected:
    void SetUp() override;
};

// The parameter generator of one transport, for INSTANTIATE_TEST_SUITE_P.
::testing::internal::ParamGenerator<ConformanceLink> conformance(ConformanceLink link);

}  // namespace wb::testing
