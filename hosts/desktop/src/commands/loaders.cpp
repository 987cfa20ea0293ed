// The variable-list loaders: listing them and handing one its files or settings, which answer at
// once (a loader only keeps what it is given until a step uses it), and loader_get_machines,
// loader_get_points and loader_get_variables, the three steps of a loader. A step can wait long
// on a peer or a large file (an online symbol scan, a big project file), so each runs under a
// time limit, and a later step on the same loader supersedes the one still running: the page
// never waits on a step nobody wants any more.

#include "bounded.hpp"
#include "groups.hpp"
#include "wirebench/core/json/variable.hpp"
#include "wirebench/desktop/registry.hpp"
#include "wirebench/host/ops/loaders.hpp"

#include <fmt/format.h>

#include <chrono>

namespace wb::desktop::commands {

namespace {

// Long enough for an online scan of a large controller over a slow link.
constexpr Duration kLoaderStepLimit = std::chrono::minutes(2);

SupersedeSlots& loader_steps() {
    static SupersedeSlots slots;
    return slots;
}

// Finds the loader, then runs the step `make` builds for it within the loader time limit.
using MakeStep = std::function<std::function<Task<CommandResult>()>(Loader*)>;

Task<CommandResult> run_loader_step(host::LoaderTablePtr table, std::string loader_id, MakeStep make) {
    auto found = host::find_loader(*table, loader_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    Loader* loader = *found;
    StepLimits limits;
    limits.limit = kLoaderStepLimit;
    limits.timeout_text = fmt::format("loader {} gave no answer within {} s", loader_id,
                                      std::chrono::duration_cast<std::chrono::seconds>(kLoaderStepLimit).count());
    limits.superseded_text = fmt::format("loader {}: this step was replaced by a later one", loader_id);
    limits.superseded = loader_steps().begin(loader);
    const std::shared_ptr<Notify> mine = limits.superseded;
    const Executor ex = co_await boost::asio::this_coro::executor;
    CommandResult result = co_await run_bounded_step(ex, make(loader), std::move(limits));
    loader_steps().end(loader, mine);
    co_return result;
}

// The steps own copies of what they use, and the table (and with it the loader) stays alive
// until the step has ended, even when the command gave up on it.
Task<CommandResult> machines_step([[maybe_unused]] host::LoaderTablePtr keep, Loader* loader) {
    auto machines = co_await loader->get_machines();
    if (!machines) co_return std::unexpected(std::move(machines.error()));
    co_return json::to_text(*machines);
}

Task<CommandResult> points_step([[maybe_unused]] host::LoaderTablePtr keep, Loader* loader, VarMachineDto machine) {
    auto points = co_await loader->get_points(std::move(machine));
    if (!points) co_return std::unexpected(std::move(points.error()));
    co_return json::to_text(*points);
}

// {"variables": [...], "metadata": {...}}, the variables' members in their declared order.
Task<CommandResult> variables_step([[maybe_unused]] host::LoaderTablePtr keep, Loader* loader, VarMachineDto machine,
                                   std::vector<std::string> points) {
    auto result = co_await loader->get_variables(std::move(machine), std::move(points));
    if (!result) co_return std::unexpected(std::move(result.error()));
    const nlohmann::json metadata = result->metadata.is_object() ? result->metadata : nlohmann::json::object();
    co_return fmt::format(R"({{"variables":{},"metadata":{}}})", json::to_text(result->variables), json::dump(metadata));
}

// Success answers null; a refusal is the loader's own text.
CommandResult null_or_error(std::expected<void, std::string> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    return json_null();
}

}  // namespace

CommandResult list_loaders(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::LoaderListParams>());
    WB_ARG(table, args.loaders("state"));
    return json::to_text(host::ops::list_loaders(*table, p));
}

CommandResult list_all_loaders(const CommandArgs& args) {
    WB_ARG(table, args.loaders("state"));
    // The loader table is all this command is given; a registry built for the call is cheap.
    const std::vector<std::string> names = host::io_system_names(build_registry());
    return json::to_text(host::loader_infos(*table, names));
}

CommandResult loader_set_file(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::LoaderFileParams>());
    WB_ARG(table, args.loaders("state"));
    return null_or_error(host::ops::loader_set_file(*table, p));
}

CommandResult loader_set_files(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::LoaderFilesParams>());
    WB_ARG(table, args.loaders("state"));
    return null_or_error(host::ops::loader_set_files(*table, p));
}

CommandResult loader_set_settings(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::LoaderSettingsParams>());
    WB_ARG(table, args.loaders("state"));
    return null_or_error(host::ops::loader_set_settings(*table, p));
}

Task<CommandResult> loader_get_machines(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LoaderIdParams>());
    WB_CO_ARG(table, args.loaders("state"));
    MakeStep make = [table](Loader* loader) -> std::function<Task<CommandResult>()> {
        return [table, loader] { return machines_step(table, loader); };
    };
    co_return co_await run_loader_step(table, std::move(p.loader_id), std::move(make));
}

Task<CommandResult> loader_get_points(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LoaderPointsParams>());
    WB_CO_ARG(table, args.loaders("state"));
    MakeStep make = [table, machine = p.machine](Loader* loader) -> std::function<Task<CommandResult>()> {
        return [table, loader, machine] { return points_step(table, loader, machine); };
    };
    co_return co_await run_loader_step(table, std::move(p.loader_id), std::move(make));
}

Task<CommandResult> loader_get_variables(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LoaderVariablesParams>());
    WB_CO_ARG(table, args.loaders("state"));
    MakeStep make = [table, machine = p.machine, points = p.points](Loader* loader) -> std::function<Task<CommandResult>()> {
        return [table, loader, machine, points] { return variables_step(table, loader, machine, points); };
    };
    co_return co_await run_loader_step(table, std::move(p.loader_id), std::move(make));
}

}  // namespace wb::desktop::commands
