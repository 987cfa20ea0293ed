// The `wirebench` program: the desktop window where a display exists, the browser shell otherwise
// (or with --browser).

#include "app/run.hpp"

#include "wirebench/desktop/dispatcher.hpp"
#include "wirebench/desktop/registry.hpp"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace wb::desktop;

// The page the program serves while no built front end is compiled in.
AssetLookup front_end_assets() {
    return [](std::string_view path) -> std::optional<AssetReply> {
        if (path != "/index.html") return std::nullopt;
        return AssetReply{"<!doctype html><html><head><meta charset=\"utf-8\"><title>WireBench</title>"
                          "<script src=\"/__wirebench/bridge.js\"></script></head>"
                          "<body><div id=\"app\">WireBench</div></body></html>",
                          "text/html; charset=utf-8"};
    };
}

}  // namespace

int main(int argc, char** argv) {
    RunInputs inputs;
    inputs.generate_context = []() -> std::expected<AppContext, std::string> {
        AppContext context;
        context.assets = front_end_assets();
        return context;
    };
    inputs.build_registry = [] { return build_registry(); };
    inputs.make_dispatcher = [](std::shared_ptr<const ManagedState> state, wb::Executor executor) -> CommandHandler {
        auto dispatcher = std::make_shared<const Dispatcher>(std::move(state), std::move(executor));
        return [dispatcher](CommandCall call) { return dispatcher->dispatch(std::move(call)); };
    };
    inputs.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    return run(std::move(inputs));
}
