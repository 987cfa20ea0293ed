#pragma once
// The ADS simulator: a DeviceServer that answers like a PLC runtime over AMS/TCP.
//
// Memory is one zero-filled byte area per index group, sized from the connection's variables;
// symbol variables (index group 0) get handles 0x1000, 0x1004, ... under their names with a "."
// in front and live in area 0x80000000 + handle. Clients may ask for those handles (0xF003, with
// any read length: common clients ask with 0xFFFFFFFF; names match without regard to ASCII case,
// as on a controller), read and write by handle (0xF005) and release them (0xF006, answered 0).
// Index groups no variable lives in read as zeros. It answers real ADS errors: 0x706 for request
// data too short for its command and for a read over 4 MiB, 0x710 for an unknown symbol or
// handle, 0x70A for a write that would grow memory beyond 64 MiB (nothing changes), 0x701 for
// notifications, the sum commands (0xF080..0xF084) and unknown commands. A refused Read or
// ReadWrite answers its full layout (result, length 0, no data); the other commands answer the
// result alone. A frame under 32 or over 4 MiB bytes closes the client. Requests of real clients
// are counted and logged (Command, ReqLen, RespLen, DisabledReply); the quiet monitor link is not.

#include "wirebench/core/io.hpp"

#include <cstdint>

namespace wb::io::ads {

// The most one Read or ReadWrite may ask for (beyond: 0x706).
inline constexpr std::uint64_t kSimMaxRead = 4ull * 1024 * 1024;
// The most memory all areas hold together (a write beyond: 0x70A; variables beyond are not placed).
inline constexpr std::uint64_t kSimMaxMemory = 64ull * 1024 * 1024;

SessionResult<DeviceServerPtr> ads_create_server(const IoConfig& config, RequestLogPtr log);

}  // namespace wb::io::ads
