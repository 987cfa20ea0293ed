#pragma once
// The simulated Logix controller: a DeviceServer with a tag store made from the connection's
// variables, answering EtherNet/IP sessions, Forward Open (plain and large) and Forward Close,
// Unconnected Send to the Connection Manager, the identity object's Get Attribute All, Read Tag,
// Read Tag Fragmented, Write Tag, Write Tag Fragmented, Read-Modify-Write Tag and Multiple Service
// Packets.
//
// Tags are the connection's variables: a client names its tags (there is no tag list to upload)
// and cannot make new ones. Tags are found by the name their path decodes to. What a client gets,
// as a controller answers it:
// - a tag that does not exist, to any tag service: CIP status 0x04 (path segment error); in a
//   Multiple Service Packet only that request fails;
// - a write whose CIP type (and structure handle) differs from the tag's: 0xFF with extended
//   status 0x2107, nothing changed;
// - Read-Modify-Write (0x4E on a tag): mask size (2 bytes), OR mask, AND mask; bits set in the OR
//   mask are set, bits clear in the AND mask are cleared, in the first mask-size bytes of the
//   value. Mask sizes other than 1, 2, 4, 8, 12 or larger than the tag's element: 0x03; masks
//   shorter than announced: 0x13;
// - a read of an array element (a path ending in an index, such as Arr[3] or Grid[1,2]) with an
//   element count n answers the n elements from that index on (the last index counting up), each
//   a tag of the first one's type and size; when one is missing, 0xFF with extended status 0x2105.
//   Other tags are one element: their whole value, whatever count is asked;
// - no reply larger than the connection size (a longer value answers 0x06 with what fits; Read Tag
//   Fragmented continues at its offset); a Multiple Service Packet inside another gets an error
//   reply. `Logix STRING` tags answer as the controller's STRING structure (type 0x02A0 with its
//   handle).

#include "wirebench/core/io.hpp"

#include <cstddef>

namespace wb::io::clx {

// The simulator's bounds. A variable beyond one of them makes no tag (or leaves its tag as it
// was) and reads on the host's side with the reason as its error.
//
// Tags, at most.
inline constexpr std::size_t kSimMaxTags = 10'000;
// Bytes of one tag's value, at most; a write beyond is refused with CIP status 0x15 (too much
// data), a host write with the same error.
inline constexpr std::size_t kSimMaxTagBytes = 64 * 1024;
// Bytes of all tag values together, at most. A write that would grow a value past it is refused
// with CIP status 0x02 (resource unavailable: what a controller out of memory answers) and
// changes nothing, a host write with the same error.
inline constexpr std::size_t kSimMaxMemory = 64 * 1024 * 1024;

SessionResult<DeviceServerPtr> clx_create_server(const IoConfig& config, RequestLogPtr log);

}  // namespace wb::io::clx
