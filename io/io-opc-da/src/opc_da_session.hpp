#pragma once
// The OPC DA session open, poll and write (private to the driver).

#include "wirebench/core/io.hpp"

namespace wb::io::opc_da {

Task<SessionResult<IoSessionPtr>> opcda_open_session(IoConfig config);

}  // namespace wb::io::opc_da
