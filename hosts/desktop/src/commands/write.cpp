// write and write_many: both only queue; the next cycle applies and reports.

#include "groups.hpp"
#include "wirebench/host/ops/session.hpp"

namespace wb::desktop::commands {

Task<CommandResult> write(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::WriteParams>());
    WB_CO_ARG(host, args.host("state"));
    co_await host::ops::write(*host, std::move(p));
    co_return json_null();
}

Task<CommandResult> write_many(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::WriteManyParams>());
    WB_CO_ARG(host, args.host("state"));
    co_await host::ops::write_many(*host, std::move(p));
    co_return json_null();
}

}  // namespace wb::desktop::commands
