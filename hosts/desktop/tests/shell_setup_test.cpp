/*
 * Checks how the data directories are chosen and how the application state is built on them,
 * without a window or a server. resolve_data_dirs is tested as a plain table of environment
 * values. setup_app is then run on temporary directories with a RecordingShell behind the event
 * sink, so a published host event can be followed to the name and JSON text the shell gets. The
 * failure cases block one directory at a time and check which store the error names.
 */
#include "app/data_dir.hpp"
#include "app/setup.hpp"

#include "wirebench/host/host.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <mutex>
#include <unistd.h>

namespace wb::desktop {
namespace {

namespace fs = std::filesystem;

// An explicit directory holds the connections itself and the runtime store in a subdirectory. A
// platform directory gets "WireBench/connections" and "WireBench/runtime" side by side.
TEST(ShellDataDir, Rule) {
    struct Case {
        std::optional<std::string> data_dir, xdg, home;
        std::optional<std::string> connections, runtime;  // none: "no platform data_dir"
    };
    // Each row lists the explicit directory, the XDG value, the home directory and the two
    // expected results. "rel/dir" is joined to the working directory and gives "/work/rel/dir".
    // "\xFF" is not valid UTF-8 and is passed over, as is the relative XDG value, so both rows end
    // under home. An empty home counts as no home.
    const Case cases[] = {
        {"/srv/wb", "/x", "/root", "/srv/wb", "/srv/wb/runtime"},
        {"rel/dir", std::nullopt, "/root", "/work/rel/dir", "/work/rel/dir/runtime"},
        {"", "/xdg", "/root", "/xdg/WireBench/connections", "/xdg/WireBench/runtime"},  // empty counts as unset
        {"\xFF", std::nullopt, "/root", "/root/.local/share/WireBench/connections",
         "/root/.local/share/WireBench/runtime"},
        {std::nullopt, "relative", "/home/u", "/home/u/.local/share/WireBench/connections",
         "/home/u/.local/share/WireBench/runtime"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        DataDirEnv env{c.data_dir, c.xdg, c.home, "/work"};
        const auto dirs = resolve_data_dirs(env);
        // A row without expected paths wants the error, and dirs holds no value to compare.
        if (!c.connections) {
            ASSERT_FALSE(dirs.has_value());
            EXPECT_EQ(dirs.error(), "no platform data_dir");
            continue;
        }
        ASSERT_TRUE(dirs.has_value()) << c.data_dir.value_or("-");
        EXPECT_EQ(dirs->connections.string(), *c.connections);
        EXPECT_EQ(dirs->runtime.string(), *c.runtime);
    }
}

// A directory for one test, removed with all its content when the test ends, also when an ASSERT
// returns early.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "wb-setup-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A shell that only records what it was asked to emit.
class RecordingShell final : public WindowShell {
public:
    // Reports success at once, so there is no window loop to end and stop has nothing to do.
    std::expected<void, std::string> run(ShellConfig) override { return {}; }
    void emit(std::string_view event, std::string_view payload) override {
        // Guards events against emits from several threads. The test reads events without the
        // lock, which works because its own thread does the publishing.
        std::lock_guard lock(mutex);
        events.emplace_back(event, payload);
    }
    void stop() override {}
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

// Passes the environment in as data, so these tests do not depend on the variables of the machine
// they run on. The home directory is a path that should not exist, so a wrong fallback shows up as
// a failure and does not write into a real home.
SetupInputs inputs_for(const fs::path& data_dir, Executor ex, std::shared_ptr<host::HostEventSink> sink) {
    SetupInputs in;
    in.build_registry = [] { return host::Registry{}; };
    in.runtime = std::move(ex);
    in.event_sink = std::move(sink);
    in.env = DataDirEnv{data_dir.string(), std::nullopt, "/nonexistent", "/"};
    return in;
}

// Follows set-up from the directory names in the log to the opened stores, the loader list and the
// events. The io_context is never run, so work merely posted to it would not execute.
TEST(ShellSetup, OpensStoresInDataDirAndEventsReachTheShell) {
    TempDir tmp;
    boost::asio::io_context io;
    auto shell = std::make_shared<RecordingShell>();
    ::testing::internal::CaptureStderr();
    auto state = setup_app(inputs_for(tmp.path, io.get_executor(), std::make_shared<ShellEventSink>(shell)));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_NE(err.find("[wirebench] connection store at " + tmp.path.string() + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[wirebench] runtime store at " + (tmp.path / "runtime").string() + "\n"), std::string::npos);
    ASSERT_TRUE((*state)->host && (*state)->store && (*state)->runtime && (*state)->loaders && (*state)->capture);
    EXPECT_EQ((*state)->store->dir(), tmp.path);
    EXPECT_TRUE(fs::is_directory(tmp.path / "runtime"));
    // The views point at text the loaders provide, so they are compared while state still holds
    // the loaders. Comparing vectors also fixes the order of the list, not just its members.
    std::vector<std::string_view> loader_ids;
    for (const auto& loader : *(*state)->loaders) loader_ids.push_back(loader->id());
    EXPECT_EQ(loader_ids, (std::vector<std::string_view>{"vek-xml-modbus", "vek-xml-siemens", "ads-tpy", "ads-online",
                                                         "orb-online", "modicon-modbus-online", "sim-siemens-online",
                                                         "mqtt-broker"}));
    // Compares the pointers: the host and the state have to share one runtime store, not two
    // stores on the same directory.
    EXPECT_EQ((*state)->host->runtime_store, (*state)->runtime);

    // An absent connection becomes the JSON text "null", so the page gets a payload in this case
    // too.
    host::HostEvent active{host::HostEvent::ActiveConnection{std::nullopt}};
    (*state)->host->publish_event(active);
    // A write-status event carries a list, so one status arrives as an array with one object. Its
    // missing error is written as null and not left out.
    host::HostEvent write{host::HostEvent::WriteStatus{{host::WriteStatus{"v1", std::nullopt, false}}}};
    (*state)->host->publish_event(write);
    // Checked right after publishing with no wait, so both events must have been delivered within
    // the publish_event calls.
    ASSERT_EQ(shell->events.size(), 2u);
    EXPECT_EQ(shell->events[0], (std::pair<std::string, std::string>{"active-connection", "null"}));
    EXPECT_EQ(shell->events[1],
              (std::pair<std::string, std::string>{"write-status", R"([{"name":"v1","error":null,"retrying":false}])"}));

    // Once the shell is gone, events are dropped without harm.
    shell.reset();
    (*state)->host->publish_event(active);
}

// Walks through three failures in the order set-up meets them: connection store, runtime store, no
// directory at all.
TEST(ShellSetup, UnusableDirectoriesFailWithTheStoreText) {
    TempDir tmp;
    boost::asio::io_context io;
    std::ofstream(tmp.path / "file") << "x";
    // The sink gets an empty weak pointer, since these cases fail before there is anything to
    // show.
    auto sink = std::make_shared<ShellEventSink>(std::weak_ptr<WindowShell>());

    ::testing::internal::CaptureStderr();
    auto blocked = setup_app(inputs_for(tmp.path / "file", io.get_executor(), sink));
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(blocked.has_value());
    // Compares just the start of the text, because what follows "io: " depends on the system's own
    // error message.
    EXPECT_TRUE(blocked.error().starts_with("could not open connection store: io: ")) << blocked.error();

    // "d" is a usable directory, so the connection store opens and the failure has to come from
    // the runtime store. The error prefix tells the two apart.
    fs::create_directories(tmp.path / "d");
    std::ofstream(tmp.path / "d" / "runtime") << "x";  // the runtime directory cannot be made
    ::testing::internal::CaptureStderr();
    auto runtime_blocked = setup_app(inputs_for(tmp.path / "d", io.get_executor(), sink));
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(runtime_blocked.has_value());
    EXPECT_TRUE(runtime_blocked.error().starts_with("could not open runtime store: io: ")) << runtime_blocked.error();

    SetupInputs nowhere = inputs_for(tmp.path, io.get_executor(), sink);
    // With no explicit, XDG or home directory there is nothing to join to the working directory.
    // The resolver's text then appears behind the connection store prefix.
    nowhere.env = DataDirEnv{std::nullopt, std::nullopt, std::nullopt, "/"};
    auto none = setup_app(std::move(nowhere));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "could not open connection store: io: no platform data_dir");
}

}  // namespace
}  // namespace wb::desktop
