#pragma once
// The in-process virtual link: two Comm ends joined as if by a cable. What one end writes the
// other reads, in order. Used to let the host's own protocol session talk to a simulator.

#include "wirebench/core/comm.hpp"

#include <cstddef>
#include <utility>

namespace wb {

// At most this many bytes wait in one direction; a writer that runs ahead of its reader waits.
inline constexpr std::size_t kVirtualPipeCapacity = 65536;

// Two connected ends (A, B); they are equivalent.
//
// - read: the bytes waiting, at most the buffer's size; 0 once the link is closed or the other
//   end is gone and everything it wrote has been read. Never fails; a cancelled read takes
//   nothing.
// - write: puts every byte into the outbound pipe, waiting for room while it is full. Fails with
//   CommError::Io "broken pipe" when the other end is gone, and with "link closed" when the link
//   is (or becomes, while the write waits for room) closed.
// - close (either end) closes the link for both ends and wakes every waiting read and write.
// - Destroying an end lets the other read what was written before, then 0.
// The ends have no settings and write nothing to a CommLog.
std::pair<CommPtr, CommPtr> virtual_pair();

}  // namespace wb
