// connection_memory, connection_memory_search and connection_memory_write.

#include "groups.hpp"
#include "wirebench/desktop/commands_host.hpp"
#include "wirebench/host/records/encodings.hpp"
#include "wirebench/host/records/results.hpp"

namespace wb::desktop::commands {

Task<CommandResult> connection_memory(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    const auto areas = co_await host->memory_areas();
    co_return to_json_text(areas);
}

Task<CommandResult> connection_memory_search(const CommandArgs& args) {
    WB_CO_ARG(query, args.text("query"));
    WB_CO_ARG(host, args.host("state"));
    const auto hits = co_await host->search_memory(std::move(query));
    co_return to_json_text(hits);
}

Task<CommandResult> connection_memory_write(const CommandArgs& args) {
    WB_CO_ARG(area_index, args.integer("areaIndex"));
    WB_CO_ARG(offset, args.integer("offset"));
    WB_CO_ARG(bytes, args.bytes("bytes"));
    WB_CO_ARG(host, args.host("state"));
    MemoryWriteRequest request;
    request.area_index = area_index;
    request.offset = offset;
    request.bytes = std::move(bytes);
    auto queued = co_await queue_checked_memory_write(*host, std::move(request));
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    co_return json_null();
}

}  // namespace wb::desktop::commands
