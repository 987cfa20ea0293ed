#pragma once
// What every service call shares: the RequestHeader in front of each request and the check
// that each response passes before its fields are read.

#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/io/opcua/error.hpp"

#include <cstdint>

namespace wb::io::opcua {

// Encoding ids (numeric NodeIds in namespace 0) that the transport and the services share.
inline constexpr std::uint32_t kServiceFaultId = 397;
inline constexpr std::uint32_t kOpenSecureChannelRequestId = 446;
inline constexpr std::uint32_t kOpenSecureChannelResponseId = 449;
inline constexpr std::uint32_t kCloseSecureChannelRequestId = 452;

// Appends a RequestHeader: the token, timestamp 0, the handle, returnDiagnostics 0, a null
// auditEntryId, the timeout hint and an empty additionalHeader.
void opcua_request_header(ByteWriter& w, const NodeId& authentication_token, std::uint32_t request_handle,
                          std::uint32_t timeout_hint);

// Checks a response's type id and ResponseHeader. On success the reader stands on the first
// field after the ResponseHeader. A ServiceFault, or any Uncertain or Bad serviceResult, fails
// with ServiceFault; a different type with Protocol; a short or malformed body with Decode.
// The reader views `body`, which must outlive it.
UaResult<UaReader> opcua_check_response(std::span<const std::uint8_t> body, std::uint32_t expected_response_id);

}  // namespace wb::io::opcua
