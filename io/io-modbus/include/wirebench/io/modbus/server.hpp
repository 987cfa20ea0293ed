#pragma once
// The Modbus slave simulator: a DeviceServer whose memory starts empty (every coil, input and
// register reads 0) and changes only by the requests it serves and by write_value.
//
// - serve(link, internal) answers one link in the framing of the connection: RTU or ASCII on a
//   serial line, MBAP on every other transport. Function codes 1-8, 11, 15, 16, 17, 22, 23, 24 and
//   43 are answered; others get exception 1, requests beyond the protocol's quantities or shorter
//   than their function needs get exception 3. A frame whose rest does not arrive within a second
//   is given up (an MBAP stream is then closed). Serial frames with a bad CRC or LRC are dropped
//   unanswered. Every unit id has memory of its own unless ignoreSlaveId is set.
// - Requests of real clients (internal false) are counted and logged in the RequestLog, one row
//   per request as alternating name and text cells (SlaveId, Function, ReqLen, RespLen, then
//   Error, DisabledReply, Dir, Key, Address, Count, WriteAddress, WriteCount, Payload as they
//   apply); with replies disabled they are logged but not answered. The monitor link (internal
//   true) is always answered and never logged.
// - read_values and write_value reach the connection's variables through the same memory.

#include "wirebench/core/io.hpp"

namespace wb::io::modbus {

SessionResult<DeviceServerPtr> modbus_create_server(const IoConfig& config, RequestLogPtr log);

}  // namespace wb::io::modbus
