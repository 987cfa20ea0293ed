#pragma once
// The simulated Logix controller: a DeviceServer with a tag store made from the connection's
// variables, answering EtherNet/IP sessions, Forward Open (plain and large) and Forward Close,
// Unconnected Send to the Connection Manager, the identity object's Get Attribute All, Read Tag,
// Read Tag Fragmented, Write Tag, Write Tag Fragmented and Multiple Service Packets.
//
// Limits: at most 10,000 tags of at most 64 KiB each (beyond: CIP status 0x02 and 0x15); no
// reply larger than the connection size (a longer value answers 0x06 with what fits; Read Tag
// Fragmented continues at its offset); a Multiple Service Packet inside another gets an error
// reply. Tags are found by the name their path decodes to, so a write never replaces another
// tag. `Logix STRING` tags answer as the controller's STRING structure (type 0x02A0 with its
// handle).

#include "wirebench/core/io.hpp"

namespace wb::clx {

SessionResult<DeviceServerPtr> clx_create_server(const IoConfig& config, RequestLogPtr log);

}  // namespace wb::clx
