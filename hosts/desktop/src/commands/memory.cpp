// connection_memory, connection_memory_search and connection_memory_write.

#include "groups.hpp"
#include "wirebench/desktop/commands_host.hpp"
#include "wirebench/host/ops/session.hpp"
#include "wirebench/host/records/encodings.hpp"
#include "wirebench/host/records/results.hpp"

namespace wb::desktop::commands {

Task<CommandResult> connection_memory(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    const auto areas = co_await host->memory_areas();
    co_return to_json_text(areas);
}

Task<CommandResult> connection_memory_search(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::MemorySearchParams>());
    WB_CO_ARG(host, args.host("state"));
    const auto hits = co_await host::ops::search_memory(*host, std::move(p));
    co_return to_json_text(hits);
}

Task<CommandResult> connection_memory_write(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::MemoryWriteParams>());
    // Nothing to write is refused now rather than reported queued and failed at the next cycle.
    if (p.bytes.empty()) co_return std::unexpected(args.invalid("bytes", "no bytes to write"));
    WB_CO_ARG(host, args.host("state"));
    // Waits until the request is queued or refused, not until the bytes are written. The null
    // answered at the end therefore means accepted for writing, and a refusal returns its own
    // text.
    auto queued = co_await queue_checked_memory_write(*host, host::ops::memory_write_request(std::move(p)));
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    co_return json_null();
}

}  // namespace wb::desktop::commands
