#pragma once
// The OPC DA driver: its descriptor for the registry, the class-id resolution shared with the
// browse command, and the browse itself.

#include "wirebench/core/io.hpp"
#include "wirebench/io/opc_da/uuid.hpp"

#include <string>
#include <vector>

namespace wb::io::opc_da {

// The registered port of the DCOM service control manager (RPC endpoint mapper, 135) that an OPC
// DA session reaches first: a new connection starts on it.
inline constexpr std::uint16_t kDcomPort = 135;

// The descriptor listed as "OPC DA". Sessions manage their own DCOM connections.
const IoSystem& opc_da_system();

// The OPC server's class id: from `clsid`, or from `progId` through the server list of the
// server machine. Stage errors "clsid", "config", then those of the DCOM sequence,
// "QueryInterface", "alter IOPCServerList" and "CLSIDFromProgID".
Task<SessionResult<Guid>> opcda_resolve_clsid(const nlohmann::json& settings, const nlohmann::json& connection);

// Every item id of the server's address space in flat form, as the server enumerates them
// (batches of 64, stopping once more than 100000 are held). Nothing is kept afterwards.
Task<SessionResult<std::vector<std::string>>> opcda_browse(const nlohmann::json& connection, const nlohmann::json& settings,
                                                          std::string filter);

}  // namespace wb::io::opc_da
