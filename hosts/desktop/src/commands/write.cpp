// write and write_many: both only queue; the next cycle applies and reports.

#include "groups.hpp"
#include "wirebench/host/records/requests.hpp"

namespace wb::desktop::commands {

Task<CommandResult> write(const CommandArgs& args) {
    WB_CO_ARG(request, args.record<WriteRequest>("request"));
    WB_CO_ARG(host, args.host("state"));
    std::vector<WriteRequest> one;
    one.push_back(std::move(request));
    co_await host->write_many(std::move(one));
    co_return json_null();
}

Task<CommandResult> write_many(const CommandArgs& args) {
    WB_CO_ARG(requests, args.record<std::vector<WriteRequest>>("requests"));
    WB_CO_ARG(host, args.host("state"));
    co_await host->write_many(std::move(requests));
    co_return json_null();
}

}  // namespace wb::desktop::commands
