#pragma once
// The snapshot and recording store commands are the store operations themselves: the call's
// parameters read as the operation's record, then the runtime store under "store", then the
// operation; the connection id only names the store scope.

#include "wirebench/desktop/commands.hpp"

#include <expected>
#include <string>
#include <utility>

namespace wb::desktop::commands {

// An operation's answer as the command's: null for none, else its JSON text, or its error text.
inline CommandResult command_answer(const std::expected<void, std::string>& done) {
    if (!done) return std::unexpected(done.error());
    return json_null();
}

template <class T>
CommandResult command_answer(const std::expected<T, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return to_json_text(*result);
}

template <class T>
CommandResult command_answer(const T& value) {
    return to_json_text(value);
}

template <class P, auto op>
CommandResult store_command(const CommandArgs& args) {
    WB_ARG(p, args.params<P>());
    WB_ARG(store, args.runtime("store"));
    return command_answer(op(*store, std::move(p)));
}

}  // namespace wb::desktop::commands
