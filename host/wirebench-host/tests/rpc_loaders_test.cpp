/*
 * Runs the loader functions behind the router against a small table of fake loaders, with no real
 * files or devices. The fakes record the file and settings they receive and give fixed answers, so
 * the tests can tell which table entry was reached and whether its errors come through unchanged.
 * The listing tests check how a loader's I/O systems are narrowed to the known ones and how that
 * looks as JSON. The step tests go from machines to points to variables, each step using a machine
 * like the one the first returned. The last test checks which callers get to see the table at all.
 */
#include "host_test_support.hpp"

#include "wirebench/host/rpc/loaders.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/testing/co_assert.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using nlohmann::json;

// A loader that accepts the I/O systems it is given and remembers what it was handed.
class FakeLoader final : public Loader {
public:
    // The prompt flag drives both needs_host() and host_prompt(), so the two cannot disagree.
    FakeLoader(std::string id, std::vector<std::string> accepts, bool prompt)
        : id_(std::move(id)), accepts_(std::move(accepts)), prompt_(prompt) {}

    std::string_view id() const override { return id_; }
    std::string_view group() const override { return "files"; }
    std::string_view label() const override { return "Fake"; }
    // The comparison is exact, so case and spaces count.
    bool accepts_io_system(std::string_view io) const override {
        return std::find(accepts_.begin(), accepts_.end(), io) != accepts_.end();
    }
    bool needs_file() const override { return true; }
    // The fake does not override the call that takes several files, so the single-file error texts
    // tested below come from the base class.
    bool supports_multi_file() const override { return false; }
    bool needs_host() const override { return prompt_; }
    std::optional<HostPrompt> host_prompt() const override {
        if (!prompt_) return std::nullopt;
        return HostPrompt{"Host", "192.168.0.10"};
    }
    // Only remembers the path and never opens it, so the tests can pass paths that do not exist.
    LoaderResult set_file(const std::string& path) override {
        file = path;
        return {};
    }
    LoaderResult set_settings(const nlohmann::json& s) override {
        settings = s;
        return {};
    }
    Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() override {
        std::vector<VarMachineDto> out;
        VarMachineDto m;
        m.name = "m1";
        m.hostname = "h1";
        out.push_back(m);
        co_return out;
    }
    // A machine other than m1 gives an error, which lets a test follow a loader's own text out to
    // the caller.
    Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) override {
        if (machine.name != "m1") co_return std::unexpected(std::string("no such machine"));
        std::vector<std::string> out{"p1", "p2"};
        co_return out;
    }
    // Ignores the machine and makes one variable per requested point, so metadata "count" equals
    // the number of points asked for.
    Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto, std::vector<std::string> points) override {
        LoadVariablesResult r;
        for (auto& p : points) r.variables.push_back(testing::variable(p));
        r.metadata["count"] = points.size();
        co_return r;
    }

    std::string file;
    // Starts as a string so that a null passed to set_settings can be told apart from a call that
    // never came.
    nlohmann::json settings = "unset";

private:
    std::string id_;
    std::vector<std::string> accepts_;
    bool prompt_;
};

// The tests rely on these positions: entry 2 repeats the id of entry 0, entry 1 accepts two I/O
// systems and asks for a host, and entry 3 accepts a system that no test registers.
LoaderTable table() {
    LoaderTable t;
    t.push_back(std::make_unique<FakeLoader>("ads-tpy", std::vector<std::string>{"ADS"}, false));
    t.push_back(std::make_unique<FakeLoader>("mqtt-scan", std::vector<std::string>{"MQTT", "ADS"}, true));
    t.push_back(std::make_unique<FakeLoader>("ads-tpy", std::vector<std::string>{"ADS"}, false));  // a second id
    t.push_back(std::make_unique<FakeLoader>("orphan", std::vector<std::string>{"Nothing"}, false));
    return t;
}

TEST(RpcLoadersTest, ListingsAndTheirJson) {
    const LoaderTable t = table();
    const std::vector<std::string> registry = {"Modbus", "MQTT", "ADS"};
    const json all = serialize(loader_infos(t, registry));
    // The duplicate and the orphan are both listed; the orphan only ends up with an empty
    // ioSystems array.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], (json{{"id", "ads-tpy"}, {"group", "files"}, {"name", "Fake"}, {"needsFile", true},
                            {"needsHost", false}, {"supportsMultiFile", false}, {"ioSystems", {"ADS"}}}));
    // Without a prompt the key is left out and not written as null.
    EXPECT_FALSE(all[0].contains("hostPrompt"));
    EXPECT_EQ(all[1]["ioSystems"], json::array({"MQTT", "ADS"}));
    EXPECT_EQ(all[1]["hostPrompt"], (json{{"label", "Host"}, {"placeholder", "192.168.0.10"}}));
    EXPECT_EQ(all[3]["ioSystems"], json::array());

    const auto ads = loaders_for_io_system(t, "ADS");
    // Entries 0, 1 and 2 accept ADS. mqtt-scan also accepts MQTT, but the answer names only the
    // system that was asked for.
    ASSERT_EQ(ads.size(), 3u);
    EXPECT_EQ(ads[1].id, "mqtt-scan");
    EXPECT_EQ(ads[1].io_systems, std::vector<std::string>{"ADS"});
    EXPECT_TRUE(loaders_for_io_system(t, "Siemens S7").empty());
    EXPECT_TRUE(loaders_for_io_system(LoaderTable{}, "ADS").empty());
    EXPECT_EQ(serialize(loader_infos(LoaderTable{}, registry)), json::array());

    Registry r;
    EXPECT_TRUE(io_system_names(r).empty());
}

TEST(RpcLoadersTest, LookupIsExactAndTheFirstMatchWins) {
    const LoaderTable t = table();
    EXPECT_EQ(find_loader(t, "ADS-TPY").error(), "loader not found: ADS-TPY");
    // The id is not trimmed: the leading space takes part in the lookup and shows up as a second
    // space in the message.
    EXPECT_EQ(find_loader(t, " ads-tpy").error(), "loader not found:  ads-tpy");
    EXPECT_EQ(find_loader(LoaderTable{}, "x").error(), "loader not found: x");
    ASSERT_TRUE(apply_loader_file(t, "ads-tpy", "/tmp/a.tpy").has_value());
    // Both entries answer to this id, but only the first receives the path. The casts hold because
    // table() creates nothing but FakeLoader objects.
    EXPECT_EQ(static_cast<FakeLoader&>(*t[0]).file, "/tmp/a.tpy");
    EXPECT_EQ(static_cast<FakeLoader&>(*t[2]).file, "");
    // nullptr turns into JSON null, which reaches the loader as it is and replaces "unset".
    ASSERT_TRUE(apply_loader_settings(t, "mqtt-scan", nullptr).has_value());
    EXPECT_TRUE(static_cast<FakeLoader&>(*t[1]).settings.is_null());
    // The loader's own default texts come back unchanged.
    EXPECT_EQ(apply_loader_files(t, "orphan", {}).error(), "no file selected");
    EXPECT_EQ(apply_loader_files(t, "orphan", {"a", "b"}).error(), "this loader accepts only a single file");
    // An unknown id is reported as such even when the file list itself would be acceptable.
    EXPECT_EQ(apply_loader_files(t, "nope", {"a"}).error(), "loader not found: nope");
}

TEST(RpcLoadersTest, StepsAndTheirJson) {
    testing::run_host_test([](Executor) -> Task<void> {
        const LoaderTable t = table();
        auto machines = co_await loader_machines(t, "mqtt-scan");
        CO_ASSERT_TRUE(machines.has_value());
        EXPECT_EQ(serialize(*machines), json::parse(R"([{"name": "m1", "hostname": "h1", "parameters": {}}])"));
        auto missing = co_await loader_machines(t, "Mqtt-scan");
        EXPECT_EQ(missing.error(), "loader not found: Mqtt-scan");

        VarMachineDto m1;
        m1.name = "m1";
        m1.hostname = "h1";
        auto points = co_await loader_points(t, "mqtt-scan", m1);
        // Comparing an expected with a plain vector is true only if it holds a value and that
        // value is equal, so no separate has_value() check is needed.
        EXPECT_EQ(points, (std::vector<std::string>{"p1", "p2"}));
        VarMachineDto other = m1;
        // Only the name changes, and that is the field the fake looks at.
        other.name = "m2";
        auto failed = co_await loader_points(t, "mqtt-scan", other);
        EXPECT_EQ(failed.error(), "no such machine");

        // One of the two offered points is requested, so the result must hold p2 alone with a
        // count of 1.
        std::vector<std::string> wanted{"p2"};
        auto vars = co_await loader_variables(t, "mqtt-scan", m1, wanted);
        CO_ASSERT_TRUE(vars.has_value());
        const json j = serialize(*vars);
        EXPECT_EQ(j["metadata"], (json{{"count", 1}}));
        CO_ASSERT_EQ(j["variables"].size(), 1u);
        EXPECT_EQ(j["variables"][0]["name"], "p2");
        EXPECT_EQ(j["variables"][0]["parameters"], json::object());
    });
}

}  // namespace
}  // namespace wb::host

namespace wb::host {
namespace {

TEST(RpcLoadersTest, RemoteCallersSeeNoLoaders) {
    auto t = std::make_shared<LoaderTable>(table());
    RpcContext local;
    local.loaders = t;
    EXPECT_EQ(local.loader_table().size(), 4u);
    // The copy shares the same table and differs only in the remote flag, so the flag alone
    // empties the view. A context without a table behaves the same way and does not fail.
    RpcContext remote = local;
    remote.caller.remote = true;
    EXPECT_TRUE(remote.loader_table().empty());
    RpcContext none;
    EXPECT_TRUE(none.loader_table().empty());
}

}  // namespace
}  // namespace wb::host
