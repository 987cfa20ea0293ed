// connection_memory_decode and get_network_info: answers that need no managed state.

#include "groups.hpp"
#include "wirebench/host/memory_decode.hpp"
#include "wirebench/host/ops/session.hpp"
#include "wirebench/host/rpc/network_info.hpp"

namespace wb::desktop::commands {

CommandResult connection_memory_decode(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::MemoryBytesParams>());
    return json::dump(host::decode_memory_bytes(p.bytes));
}

CommandResult get_network_info(const CommandArgs&) { return json::dump(host::collect_network_info().serialize()); }

}  // namespace wb::desktop::commands
