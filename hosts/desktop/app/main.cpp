// The `wirebench` program: the desktop window where a display exists, the browser shell otherwise
// (or with --browser).

#include "app/run.hpp"

#include "wirebench/desktop/context.hpp"
#include "wirebench/desktop/dispatcher.hpp"
#include "wirebench/desktop/registry.hpp"

#include <memory>
#include <string>
#include <vector>

using namespace wb::desktop;

// Hands run the callbacks for the context, the registry and the command handler, together with the
// arguments, and returns its result as the exit code.
int main(int argc, char** argv) {
    RunInputs inputs;
    inputs.generate_context = []() -> std::expected<AppContext, std::string> {
        return generate_context(embedded_assets());
    };
    inputs.build_registry = [] { return build_registry(); };
    inputs.make_dispatcher = [](std::shared_ptr<const ManagedState> state, wb::Executor executor) -> CommandHandler {
        auto dispatcher = std::make_shared<const Dispatcher>(std::move(state), std::move(executor));
        // The handler holds its own share of the dispatcher, which therefore lives as long as any
        // copy of the handler.
        return [dispatcher](CommandCall call) { return dispatcher->dispatch(std::move(call)); };
    };
    // Skips the program name; with argc 0 the range is empty.
    inputs.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    return run(std::move(inputs));
}
