// The loader commands through the dispatcher, against a small loader fixture: the listings, what
// reaches the loader, what the page gets back, and that a step which hangs never holds the page.

#include "commands/bounded.hpp"
#include "dispatcher_test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>


namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::AnswerBox;
using testing::DesktopFixture;
using testing::wait_for;

// A loader with fixed answers that remembers what it was asked. `hold_machines` makes the next
// get_machines wait until `release` is notified; `refusal` makes it refuse files and settings.
class FakeLoader final : public Loader {
public:
    // With the defaults a fake accepts Modbus and has no host prompt. Passing a prompt also turns
    // needs_host() on, since that answer is derived from `prompt_`.
    explicit FakeLoader(std::string id, std::vector<std::string> accepts = {"Modbus"},
                        std::optional<HostPrompt> prompt = std::nullopt)
        : id_(std::move(id)), accepts_(std::move(accepts)), prompt_(std::move(prompt)) {}

    std::string_view id() const override { return id_; }
    std::string_view group() const override { return "Test"; }
    std::string_view label() const override { return "Fake"; }
    // Plain string equality, so "modbus" and "Modbus " do not match "Modbus". The listing test
    // relies on this to show that the command hands the name over without trimming it or changing
    // its case.
    bool accepts_io_system(std::string_view io_type) const override {
        return std::find(accepts_.begin(), accepts_.end(), io_type) != accepts_.end();
    }
    bool needs_file() const override { return true; }
    bool supports_multi_file() const override { return true; }
    bool needs_host() const override { return prompt_.has_value(); }
    std::optional<HostPrompt> host_prompt() const override { return prompt_; }

    // The path is recorded before the refusal is decided, so a refused call still leaves its trace
    // in `seen_file`. The other two setters work the same way.
    LoaderResult set_file(const std::string& path) override {
        std::lock_guard lock(mutex);
        seen_file.push_back(path);
        return refused();
    }
    LoaderResult set_files(const std::vector<std::string>& paths) override {
        std::lock_guard lock(mutex);
        seen_files.push_back(paths);
        return refused();
    }
    LoaderResult set_settings(const nlohmann::json& settings) override {
        std::lock_guard lock(mutex);
        seen_settings.push_back(settings);
        return refused();
    }

    Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() override {
        // Counted before the hold, so a call that is parked and later given up is included too.
        ++machine_calls;
        // The exchange reads and clears the flag in one step, so one setting of `hold_machines`
        // parks a single call. A second get_machines on the same loader finds it false and runs
        // straight through.
        if (hold_machines.exchange(false)) {
            // Raised before the wait begins: a test that sees `entered` knows that the step is
            // inside the loader and has used up the hold.
            entered.store(true);
            co_await release.wait();
        }
        if (!error.empty()) co_return std::unexpected(error);
        co_return machines;
    }
    // The lock sits in its own block, so it is released before the coroutine returns. The points
    // are the same two for whatever machine is passed; tests check the machine through
    // `seen_machines`.
    Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) override {
        {
            std::lock_guard lock(mutex);
            seen_machines.push_back(machine);
        }
        if (!error.empty()) co_return std::unexpected(error);
        co_return std::vector<std::string>{"p1", "p2"};
    }
    // Writes to the same `seen_machines` as get_points, so that list holds the calls of both steps
    // in the order they came, while `seen_points` grows here alone.
    Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto machine, std::vector<std::string> points) override {
        {
            std::lock_guard lock(mutex);
            seen_machines.push_back(machine);
            seen_points.push_back(points);
        }
        if (!error.empty()) co_return std::unexpected(error);
        co_return variables;
    }

    // `machines`, `variables`, `error` and `refusal` are read by the methods without the mutex.
    // Tests must therefore fill them before they send the first command that uses them.
    std::vector<VarMachineDto> machines;
    LoadVariablesResult variables;
    // Empty means success. A text here fails the three coroutine steps; the file and settings
    // setters look at `refusal` instead.
    std::string error;
    std::atomic<int> machine_calls{0};
    std::atomic<bool> hold_machines{false};
    std::atomic<bool> entered{false};
    Notify release;
    // Guards the `seen_` lists, which the methods fill while a command runs and the test reads
    // afterwards. The counter and the flags are atomics and need no lock.
    std::mutex mutex;
    std::vector<VarMachineDto> seen_machines;
    std::vector<std::vector<std::string>> seen_points;
    std::string refusal;
    std::vector<std::string> seen_file;
    std::vector<std::vector<std::string>> seen_files;
    std::vector<json> seen_settings;

private:
    // Turns the text into a result: an empty `refusal` gives the default, successful LoaderResult,
    // anything else becomes the error word for word.
    LoaderResult refused() const {
        if (refusal.empty()) return {};
        return std::unexpected(refusal);
    }

    std::string id_;
    std::vector<std::string> accepts_;
    std::optional<HostPrompt> prompt_;
};

// Sets just the three members the tests vary. The rest keep their defaults, which the variables
// test sees printed as "write":false, an empty comment and two empty objects.
VariableDef variable(std::string name, std::string type, std::uint32_t bits) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    return v;
}

// Fills the dispatcher's loader table with four fakes: two sharing the id "fake", then "online"
// and "orphan". The table owns them; `loader` and `shadowed` are borrowed pointers that stay good
// while the table keeps its entries, because growing the vector moves the unique_ptrs and not the
// loaders.
struct LoaderFixture : DesktopFixture {
    LoaderFixture() {
        auto first = std::make_unique<FakeLoader>("fake");
        // The raw pointer has to be taken before the push_back below, which moves the unique_ptr
        // and leaves `first` null.
        loader = first.get();
        auto second = std::make_unique<FakeLoader>("fake");  // same id, later: never reached
        shadowed = second.get();
        const auto& table = dispatcher->state().loaders;
        table->push_back(std::move(first));
        table->push_back(std::move(second));
        // The candidates in the opposite of the registry's order, and one it does not have.
        table->push_back(std::make_unique<FakeLoader>("online", std::vector<std::string>{"Virtual", "Nope", "Modbus"},
                                                      HostPrompt{"Address:", "10.0.0.1"}));
        // Accepts just a name that the registry lacks. It is therefore found when asked for
        // "Nope", yet shows an empty "ioSystems" in the full listing.
        table->push_back(std::make_unique<FakeLoader>("orphan", std::vector<std::string>{"Nope"}));
    }
    FakeLoader* loader = nullptr;
    FakeLoader* shadowed = nullptr;
};

// The object form of a machine. nlohmann reads a braced list as an object when each element is a
// pair starting with a string, so the inner list becomes {"port":"851"} and not a nested array.
const json kMachine = {{"name", "m1"}, {"hostname", "10.0.0.5"}, {"parameters", {{"port", "851"}}}};

// Keeps order and duplicates, so two loaders with the same id show up as "fake", "fake". A missing
// "id" throws from at() and fails the test.
std::vector<std::string> ids_of(const json& infos) {
    std::vector<std::string> out;
    for (const auto& info : infos) out.push_back(info.at("id").get<std::string>());
    return out;
}

TEST(LoaderCommands, ListingsKeepTableOrderAndNameTheAcceptedDrivers) {
    LoaderFixture f;
    // One driver: the loaders that accept it, each with that one name; the members in their
    // declared order, the prompt left out when a loader has none.
    auto modbus = f.call("list_loaders", {{"ioSystem", "Modbus"}});
    ASSERT_TRUE(modbus->ok) << modbus->text;
    // Compared as raw text because nlohmann::json sorts object keys: once parsed, the declared
    // member order could no longer be checked.
    EXPECT_EQ(modbus->text,
              R"([{"id":"fake","group":"Test","name":"Fake","needsFile":true,"needsHost":false,"supportsMultiFile":true,"ioSystems":["Modbus"]},)"
              R"({"id":"fake","group":"Test","name":"Fake","needsFile":true,"needsHost":false,"supportsMultiFile":true,"ioSystems":["Modbus"]},)"
              R"({"id":"online","group":"Test","name":"Fake","needsFile":true,"needsHost":true,)"
              R"("hostPrompt":{"label":"Address:","placeholder":"10.0.0.1"},"supportsMultiFile":true,"ioSystems":["Modbus"]}])");
    // A name no registry has is not checked, only asked about.
    const json nope = f.ok("list_loaders", {{"ioSystem", "Nope"}});
    // "Nope" is accepted by the last two loaders, and the answer lists them in table order. The
    // loop after it shows that the asked name is echoed even though the registry has no such
    // driver.
    EXPECT_EQ(ids_of(nope), (std::vector<std::string>{"online", "orphan"}));
    for (const auto& info : nope) EXPECT_EQ(info["ioSystems"], json::array({"Nope"}));
    // Exact and case-sensitive; no loader accepts it: an empty list.
    for (const char* name : {"modbus", "Modbus ", "Siemens S7", ""}) {
        EXPECT_EQ(f.call("list_loaders", {{"ioSystem", name}})->text, "[]") << name;
    }

    // The full list: every loader, with the registry's drivers it accepts in registry order,
    // also the one that accepts none of them.
    const json all = f.ok("list_all_loaders");
    EXPECT_EQ(ids_of(all), (std::vector<std::string>{"fake", "fake", "online", "orphan"}));
    // Stops the test here on a wrong size, because the checks below index into the list.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["ioSystems"], json::array({"Modbus"}));
    // "online" was built with Virtual, Nope, Modbus. Its answer follows the registry, which puts
    // Modbus before Virtual, and drops Nope because the registry does not have it.
    EXPECT_EQ(all[2]["ioSystems"], json::array({"Modbus", "Virtual"}));
    EXPECT_EQ(all[3]["ioSystems"], json::array());

    // An empty table lists nothing, in either form.
    DesktopFixture empty;
    EXPECT_EQ(empty.call("list_all_loaders")->text, "[]");
    EXPECT_EQ(empty.call("list_loaders", {{"ioSystem", "Modbus"}})->text, "[]");
}

TEST(LoaderCommands, FilesAndSettingsReachTheFirstLoaderWithTheId) {
    LoaderFixture f;
    // Success without a value is answered as the text "null". The space in the path must arrive as
    // it is, which the check on `seen_file` confirms.
    EXPECT_EQ(f.call("loader_set_file", {{"loaderId", "fake"}, {"path", "/tmp/a b.tpy"}})->text, "null");
    EXPECT_EQ(f.call("loader_set_files", {{"loaderId", "fake"}, {"paths", {"/x/1.xml", "/x/2.xml"}}})->text, "null");
    // An empty list is still a call: it shows up below as the second, empty entry of `seen_files`.
    EXPECT_EQ(f.call("loader_set_files", {{"loaderId", "fake"}, {"paths", json::array()}})->text, "null");
    const json settings = {{"host", "10.0.0.9"}, {"nested", {1, nullptr}}};
    // The settings value is passed through whatever its JSON type: an object with a nested null, a
    // bare null, a string and an empty array all reach the loader unchanged.
    for (const json& value : {settings, json(), json("text"), json::array()}) {
        EXPECT_EQ(f.call("loader_set_settings", {{"loaderId", "fake"}, {"settings", value}})->text, "null") << value;
    }

    // Taken after the last command. The setters lock the same mutex, so holding it during f.call
    // would block the very step whose answer is being waited for.
    std::lock_guard lock(f.loader->mutex);
    // The single-file form goes to the loader's own single-file operation, not through the list.
    EXPECT_EQ(f.loader->seen_file, std::vector<std::string>{"/tmp/a b.tpy"});
    EXPECT_EQ(f.loader->seen_files, (std::vector<std::vector<std::string>>{{"/x/1.xml", "/x/2.xml"}, {}}));
    EXPECT_EQ(f.loader->seen_settings, (std::vector<json>{settings, json(), json("text"), json::array()}));
    EXPECT_TRUE(f.shadowed->seen_file.empty());
    EXPECT_TRUE(f.shadowed->seen_files.empty());
    EXPECT_TRUE(f.shadowed->seen_settings.empty());
}

TEST(LoaderCommands, ARefusalIsTheLoadersOwnText) {
    LoaderFixture f;
    f.loader->refusal = "this loader does not accept a file";
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"loader_set_file", {{"loaderId", "fake"}, {"path", "/p"}}},
             {"loader_set_files", {{"loaderId", "fake"}, {"paths", {"/p"}}}},
             {"loader_set_settings", {{"loaderId", "fake"}, {"settings", json::object()}}}}) {
        auto a = f.call(name, args);
        EXPECT_FALSE(a->ok) << name;
        // Full equality, so nothing such as a command name or loader id may be put in front of the
        // loader's text.
        EXPECT_EQ(a->text, f.loader->refusal) << name;
    }
}

TEST(LoaderCommands, UnknownLoaderIdFailsEveryCommandThatNamesOne) {
    LoaderFixture f;
    // The other arguments in these calls are well formed, so the id is the one thing that can
    // fail. The entry with "Fake" differs from an existing id in its first letter alone.
    const std::vector<std::pair<std::string, json>> calls{
        {"loader_set_file", {{"loaderId", "nope"}, {"path", "/p"}}},
        {"loader_set_files", {{"loaderId", "nope"}, {"paths", {"/p"}}}},
        {"loader_set_settings", {{"loaderId", "nope"}, {"settings", nullptr}}},
        // Ids match byte for byte.
        {"loader_set_file", {{"loaderId", "Fake"}, {"path", "/p"}}},
        {"loader_get_machines", {{"loaderId", "nope"}}},
        {"loader_get_points", {{"loaderId", "nope"}, {"machine", kMachine}}},
        {"loader_get_variables", {{"loaderId", "nope"}, {"machine", kMachine}, {"points", json::array()}}},
    };
    for (const auto& [name, args] : calls) {
        auto a = f.call(name, args);
        ASSERT_TRUE(a) << name;
        EXPECT_FALSE(a->ok) << name;
        // The error quotes the id as the caller sent it, for example "loader not found: Fake".
        EXPECT_EQ(a->text, fmt::format("loader not found: {}", args["loaderId"].get<std::string>())) << name;
    }
    std::lock_guard lock(f.loader->mutex);
    EXPECT_TRUE(f.loader->seen_file.empty());
    EXPECT_TRUE(f.loader->seen_settings.empty());
}

TEST(LoaderCommands, StepsRunOnTheFirstLoaderWithTheIdAndAnswerInTheirFixedForm) {
    LoaderFixture f;
    // Equal to `kMachine` in its typed form, so the machine that arrives from the page can be
    // compared with it below. `m2` covers an empty hostname and an empty parameter map.
    VarMachineDto m1{"m1", "10.0.0.5", {{"port", "851"}}};
    VarMachineDto m2{"m2", "", {}};
    f.loader->machines = {m1, m2};
    // "b" is put before "a" on purpose: if the command sorted the variables, the text comparison
    // below would fail.
    auto b = variable("b", "Int16", 16);
    b.write = true;
    b.comment = "second";
    // Entered as z, a and printed as a, z. Parameters come out in key order, unlike the variables,
    // which keep the order of the list.
    b.parameters = {{"z", "1"}, {"a", "2"}};
    b.custom_data = {{"source", "tpy"}};
    f.loader->variables.variables = {b, variable("a", "Bool", 1)};
    f.loader->variables.metadata = json{{"plc", "x"}, {"count", 2}};

    auto machines = f.call("loader_get_machines", {{"loaderId", "fake"}});
    ASSERT_TRUE(machines->ok) << machines->text;
    EXPECT_EQ(machines->text, R"([{"name":"m1","hostname":"10.0.0.5","parameters":{"port":"851"}},)"
                              R"({"name":"m2","hostname":"","parameters":{}}])");

    // A machine without parameters, and the array form, both reach the loader.
    auto points = f.call("loader_get_points", {{"loaderId", "fake"}, {"machine", {{"name", "m2"}, {"hostname", "h"}, {"x", 1}}}});
    ASSERT_TRUE(points->ok) << points->text;
    EXPECT_EQ(points->text, R"(["p1","p2"])");
    // The array form gives the members by position: name, hostname, parameters. It has to yield
    // the same machine as the object form, which the check on `seen_machines` confirms.
    EXPECT_EQ(f.ok("loader_get_points", {{"loaderId", "fake"}, {"machine", json::array({"m1", "10.0.0.5", {{"port", "851"}}})}}),
              json::array({"p1", "p2"}));

    // An empty point list is handed on as it is; the variables keep the loader's order and
    // their members the declared one.
    auto vars = f.call("loader_get_variables", {{"loaderId", "fake"}, {"machine", kMachine}, {"points", json::array()}});
    ASSERT_TRUE(vars->ok) << vars->text;
    EXPECT_EQ(vars->text,
              R"({"variables":[{"name":"b","typeName":"Int16","sizeInBits":16,"write":true,"comment":"second",)"
              R"("parameters":{"a":"2","z":"1"},"customData":{"source":"tpy"}},)"
              R"({"name":"a","typeName":"Bool","sizeInBits":1,"write":false,"comment":"","parameters":{},"customData":{}}],)"
              R"("metadata":{"count":2,"plc":"x"}})");

    std::lock_guard lock(f.loader->mutex);
    // Three entries: two from the points calls and one from the variables call. get_machines
    // records no machine, so the first command of this test adds nothing.
    ASSERT_EQ(f.loader->seen_machines.size(), 3u);
    // The object sent had an extra key "x" and no "parameters". The extra key is dropped and the
    // missing map arrives empty.
    EXPECT_EQ(f.loader->seen_machines[0], (VarMachineDto{"m2", "h", {}}));
    EXPECT_EQ(f.loader->seen_machines[1], m1);
    EXPECT_EQ(f.loader->seen_machines[2], m1);
    // The inner braces make one empty list, so this expects one recorded call without points and
    // not the absence of a call.
    EXPECT_EQ(f.loader->seen_points, std::vector<std::vector<std::string>>{{}});
    EXPECT_EQ(f.shadowed->machine_calls.load(), 0);
    EXPECT_TRUE(f.shadowed->seen_machines.empty());
}

TEST(LoaderCommands, WithoutMetadataTheResultCarriesAnEmptyObject) {
    LoaderFixture f;
    // A null metadata must become {} in the answer; the page then finds an object whether or not
    // the loader had something to say.
    f.loader->variables.metadata = json();  // a loader that gives none
    EXPECT_EQ(f.call("loader_get_variables", {{"loaderId", "fake"}, {"machine", kMachine}, {"points", {"p"}}})->text,
              R"({"variables":[],"metadata":{}})");
}

TEST(LoaderCommands, LoaderErrorsPassThroughUnchanged) {
    LoaderFixture f;
    // The one text serves all three steps, since each fake step checks `error` before it returns
    // its data. The answers must equal it without any prefix.
    f.loader->error = "cannot open project.tpy: No such file or directory";
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"loader_get_machines", {{"loaderId", "fake"}}},
             {"loader_get_points", {{"loaderId", "fake"}, {"machine", kMachine}}},
             {"loader_get_variables", {{"loaderId", "fake"}, {"machine", kMachine}, {"points", {"a"}}}}}) {
        EXPECT_EQ(f.call(name, args)->text, f.loader->error) << name;
    }
}

TEST(LoaderCommands, MalformedArgumentsNeverReachTheLoader) {
    LoaderFixture f;
    // `key` is the argument that the error has to name, which is not always the last one in
    // `args`.
    struct Case {
        std::string command;
        json args;
        std::string key;
    };
    // The cases cover a missing key, a wrong type and a wrong part inside a right type: a null
    // among the paths, a machine without hostname, a number as a parameter value, an array too
    // short for a machine.
    const std::vector<Case> cases{
        {"list_loaders", {{"ioSystem", nullptr}}, "ioSystem"},
        {"list_loaders", {{"ioSystem", json::array({"Modbus"})}}, "ioSystem"},
        {"loader_set_file", {{"loaderId", "fake"}}, "path"},
        {"loader_set_file", {{"loaderId", "fake"}, {"path", json::array({"/p"})}}, "path"},
        {"loader_set_files", {{"loaderId", "fake"}, {"paths", "/p"}}, "paths"},
        {"loader_set_files", {{"loaderId", "fake"}, {"paths", {"/p", nullptr}}}, "paths"},
        {"loader_set_settings", {{"loaderId", nullptr}, {"settings", json::object()}}, "loaderId"},
        // Null is a value; only a missing key fails.
        {"loader_set_settings", {{"loaderId", "fake"}}, "settings"},
        {"loader_get_machines", {{"loaderId", 3}}, "loaderId"},
        {"loader_get_points", {{"loaderId", "fake"}}, "machine"},
        {"loader_get_points", {{"loaderId", "fake"}, {"machine", {{"name", "m1"}}}}, "machine"},
        {"loader_get_points", {{"loaderId", "fake"}, {"machine", {{"name", "m1"}, {"hostname", "h"}, {"parameters", {{"k", 1}}}}}}, "machine"},
        {"loader_get_points", {{"loaderId", "fake"}, {"machine", json::array({"m1"})}}, "machine"},
        {"loader_get_variables", {{"loaderId", "fake"}, {"machine", kMachine}}, "points"},
        {"loader_get_variables", {{"loaderId", "fake"}, {"machine", kMachine}, {"points", {"a", 1}}}, "points"},
        {"loader_get_variables", {{"loaderId", "fake"}, {"machine", kMachine}, {"points", "a"}}, "points"},
    };
    for (const auto& c : cases) {
        auto a = f.call(c.command, c.args);
        const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command);
        // Compares the start alone, since the rest of the text depends on the kind of mistake.
        // substr clamps to the length, so a shorter answer fails the comparison without throwing.
        EXPECT_EQ(a->text.substr(0, prefix.size()), prefix) << c.args.dump() << " -> " << a->text;
    }
    EXPECT_EQ(f.call("loader_get_points", {{"loaderId", "fake"}})->text,
              "invalid args `machine` for command `loader_get_points`: command loader_get_points missing required key machine");
    EXPECT_EQ(f.call("loader_set_settings", {{"loaderId", "fake"}})->text,
              "invalid args `settings` for command `loader_set_settings`: command loader_set_settings missing required key settings");
    std::lock_guard lock(f.loader->mutex);
    EXPECT_TRUE(f.loader->seen_machines.empty());
    EXPECT_TRUE(f.loader->seen_file.empty());
    EXPECT_TRUE(f.loader->seen_files.empty());
    EXPECT_TRUE(f.loader->seen_settings.empty());
    // get_machines leaves nothing in the `seen_` lists, so its counter is what shows that the call
    // with a numeric loaderId stopped before the loader.
    EXPECT_EQ(f.loader->machine_calls.load(), 0);
}

// Parks one get_machines inside the loader, sends a second one, and expects the second to answer
// normally while the first ends with the replacement text.
TEST(LoaderCommands, ALaterStepOnTheSameLoaderSupersedesOneStillRunning) {
    LoaderFixture f;
    f.loader->machines = {VarMachineDto{"m1", "h", {}}};
    f.loader->hold_machines = true;
    AnswerBox first;
    // Dispatched by hand with its own answer box, because f.call reads its answer right away and
    // this step has none until it is replaced.
    ASSERT_TRUE(f.dispatcher->dispatch(CommandCall{"loader_get_machines", json{{"loaderId", "fake"}}, first.channel()}));
    // Without this wait the second call could reach the loader first and take the hold itself, and
    // the roles of the two would be swapped.
    ASSERT_TRUE(wait_for([&] { return f.loader->entered.load(); }));
    EXPECT_FALSE(first.answered());

    // The second call answers at once; the first one is given up with its own text.
    EXPECT_EQ(f.ok("loader_get_machines", {{"loaderId", "fake"}}), json::parse(R"([{"name":"m1","hostname":"h","parameters":{}}])"));
    const auto a = first.wait();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "loader fake: this step was replaced by a later one");
    // The given-up step has been answered once: the replacement text, with no result of its own
    // beside it.
    EXPECT_EQ(a.count, 1);
    // Released after the checks. Doing it earlier would let the first step finish with its
    // machines and hide whether it was really replaced.
    f.loader->release.notify_one();
}

// A step that hears no cancellation at all (a blocking read, say).
Task<CommandResult> deaf_step() {
    // An hour is far beyond the limits used with this step, so a test that ends soon was ended by
    // the limit and not by this timer.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    // Binding an empty slot replaces the one that co_await would pass down, so a cancellation
    // signal sent to the coroutine does not reach the timer.
    co_await timer.async_wait(boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    co_return std::string("late");
}

// Picks up the executor it is running on and gives it to run_bounded_step. The step and the limits
// are taken by value because the coroutine frame has to own them across suspensions.
Task<CommandResult> bounded(std::function<Task<CommandResult>()> step, StepLimits limits) {
    const Executor ex = co_await boost::asio::this_coro::executor;
    co_return co_await run_bounded_step(ex, std::move(step), std::move(limits));
}

// Blocks the calling thread on the future until the step is answered, so the fixture's executor
// has to be driven by another thread. An exception in the coroutine would come out of get().
CommandResult run_on(DesktopFixture& f, std::function<Task<CommandResult>()> step, StepLimits limits) {
    return boost::asio::co_spawn(f.executor(), bounded(std::move(step), std::move(limits)), boost::asio::use_future).get();
}

TEST(BoundedStep, TheLimitAnswersEvenWhenTheStepIgnoresCancellation) {
    DesktopFixture f(false);
    StepLimits limits;
    // 20 ms against a step that sleeps for an hour: the answer must come from the limit, while the
    // step itself is still waiting.
    limits.limit = std::chrono::milliseconds(20);
    limits.timeout_text = "too slow";
    EXPECT_EQ(run_on(f, [] { return deaf_step(); }, std::move(limits)), CommandResult(std::unexpected(std::string("too slow"))));
}

TEST(BoundedStep, AStepThatEndsFirstGivesItsOwnAnswer) {
    DesktopFixture f(false);
    StepLimits limits;
    // Neither the limit nor `superseded`, which nobody notifies, can end this step, so its own
    // error is the one possible answer. It also has to come without waiting for the hour to pass.
    limits.limit = std::chrono::hours(1);
    limits.superseded = std::make_shared<Notify>();
    // The lambda is itself a coroutine. It captures nothing, so its frame does not depend on the
    // closure object staying alive.
    auto step = []() -> Task<CommandResult> { co_return std::unexpected(std::string("loader says no")); };
    EXPECT_EQ(run_on(f, step, std::move(limits)), CommandResult(std::unexpected(std::string("loader says no"))));
}

// The project loaders of this build, driven by the page's commands from a file on disk to the
// variables of a Modbus connection.
TEST(LoaderCommands, ProjectFileToModbusVariables) {
    // The plain fixture, because its loader table is replaced as a whole by the one the build
    // provides.
    DesktopFixture f;
    *f.dispatcher->state().loaders = build_loader_table();
    wb::testing::TempDir dir("vek-e2e");
    // The point belongs to the PLC through its PLC element, which repeats the Designation "PLC1".
    // That name links the machine list to the points and variables asked for below.
    const auto path = dir.write("modicon.xml", R"(<Tav.Orb.Modicon.Config>
        <ModiconPLC><Designation>PLC1</Designation><IPAddressA>10.1.2.3</IPAddressA></ModiconPLC>
        <ModiconPoint><Designation>Tank</Designation><PLC>PLC1</PLC><InputType>HRVALANAREAL</InputType>
          <InpAddr>%MW201</InpAddr></ModiconPoint></Tav.Orb.Modicon.Config>)");
    // The file has to be set first: the steps that follow work on what this loader has read, and
    // one without a file answers "no file loaded", as the last check shows.
    EXPECT_EQ(f.call("loader_set_files", {{"loaderId", "vek-xml-modbus"}, {"paths", {path.string()}}})->text, "null");
    const json machines = f.ok("loader_get_machines", {{"loaderId", "vek-xml-modbus"}});
    ASSERT_EQ(machines.size(), 1u);
    EXPECT_EQ(machines[0]["name"], "PLC1");
    // The machine goes back exactly as it was received, the way the page does it, so the answer
    // form of a machine must also be readable as an argument.
    EXPECT_EQ(f.ok("loader_get_points", {{"loaderId", "vek-xml-modbus"}, {"machine", machines[0]}}),
              json::array({"Tank"}));
    // Traced from the file: HRVALANAREAL gives a 32-bit float in the HoldingRegister area, %MW201
    // gives address 200, one lower than written, and IPAddressA returns in the metadata as the
    // host name.
    EXPECT_EQ(f.call("loader_get_variables",
                     {{"loaderId", "vek-xml-modbus"}, {"machine", machines[0]}, {"points", {"Tank"}}})->text,
              R"({"variables":[{"name":"Tank","typeName":"float","sizeInBits":32,"write":false,"comment":"",)"
              R"("parameters":{"ModbusAddress":"200","ModbusArea":"HoldingRegister","ModbusBit":"0"},"customData":{}}],)"
              R"("metadata":{"commNetHostname":"10.1.2.3"}})");
    // The other project loader has its own (empty) state.
    const auto siemens = f.call("loader_get_machines", {{"loaderId", "vek-xml-siemens"}});
    EXPECT_FALSE(siemens->ok);
    EXPECT_EQ(siemens->text, "no file loaded");
}

}  // namespace
}  // namespace wb::desktop
