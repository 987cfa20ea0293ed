// The LAN-share commands: the settings as stored, the start and stop, the status.

#include "dispatcher_test_support.hpp"

#include "wirebench/testing/child_process.hpp"

#include <fmt/format.h>

#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::DesktopFixture;

// Apart from the key, the port and the on/off flag, the values differ from the defaults where they
// can be read back: operator for viewer, writes allowed, no page served. A read-back equal to the
// defaults would therefore show that nothing was stored.
json config(bool enabled, std::string key, int port = 0) {
    return {{"enabled", enabled}, {"port", port},      {"key", std::move(key)}, {"pin", "4711"},
            {"role", "operator"}, {"allowWrites", true}, {"serveUi", false}};
}

// One server is carried through the whole test: started with a good key, stopped by a blank one,
// then left alone by a call whose arguments do not decode. The order matters, since each step
// checks what the one before it left.
TEST(ShareCommands, StoreTheSettingsWithoutSecretsAndRunTheServer) {
    DesktopFixture f;
    EXPECT_EQ(f.ok("lan_share_get_config", json::object()),
              json::parse(R"({"allowWrites":false,"enabled":false,"key":"","pin":"","port":8322,"role":"viewer","serveUi":true,"tls":false})"));
    EXPECT_EQ(f.ok("lan_share_set_config", {{"config", config(true, "s3cret")}}), nullptr);
    const json status = f.ok("lan_share_status", json::object());
    EXPECT_EQ(status["running"], true);
    // The configuration asked for port 0, which lets the system pick a free one, so the status has
    // to report the port in use and not the stored 0.
    EXPECT_NE(status["port"], 0);
    EXPECT_EQ(status["viewers"], 0);
    EXPECT_EQ(status["locked"], false);
    EXPECT_TRUE(status["addresses"].is_array());
    // Three fields come back other than they were sent: the key and the pin are blanked, and
    // enabled reads false although the server runs. Whether it runs is answered by
    // lan_share_status alone.
    EXPECT_EQ(f.ok("lan_share_get_config", json::object()),
              json::parse(R"({"allowWrites":true,"enabled":false,"key":"","pin":"","port":0,"role":"operator","serveUi":false,"tls":false})"));

    // Three spaces count as no key. The call fails, yet it is not without effect: the running
    // server is stopped and port 9 is already stored, as the two status checks show.
    auto blank = f.call("lan_share_set_config", {{"config", config(true, "   ", 9)}});
    EXPECT_FALSE(blank->ok);
    EXPECT_EQ(blank->text, "refusing to share on the network without a key");
    EXPECT_EQ(f.ok("lan_share_status", json::object())["running"], false);
    EXPECT_EQ(f.ok("lan_share_status", json::object())["port"], 9);

    // An unknown role fails while the arguments are decoded, before anything is stored. This
    // configuration carries port 0, so the 9 read back below is still that of the previous call.
    json bad_role = config(false, "k");
    bad_role["role"] = "admin";
    auto refused = f.call("lan_share_set_config", {{"config", bad_role}});
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->text.rfind("invalid args `config` for command `lan_share_set_config`: unknown variant `admin`", 0), 0u)
        << refused->text;
    EXPECT_EQ(f.ok("lan_share_get_config", json::object())["port"], 9) << "nothing stored by a refused call";
}

// The real page, served by the share, in headless Chromium: the viewer types the key, watches live
// values change and is refused a write.
TEST(ShareCommands, ChromiumOpensTheSharedPageAndWatchesLiveValuesAsAViewer) {
    const bool ready = std::filesystem::exists("/usr/bin/chromium") && wb::testing::have_program("node") &&
                       std::filesystem::exists(WB_NODE_PEERS_DIR "/node_modules/playwright-core");
    if (!ready) WB_MISSING_PEER("chromium, node or playwright-core missing: run scripts/deps");
    DesktopFixture f;
    // The variable is added by a save after the create, and the save has to come before the
    // connect, which is given only the id and so works from the stored record.
    const json created = f.ok("create_connection", {{"input", {{"name", "shared"}, {"ioName", "Virtual"}, {"commType", "None"}}}});
    json conn = created;
    conn["pollPeriodMs"] = 50;
    conn["variables"] = json::array({{{"name", "speed"}, {"typeName", "Int32"}, {"sizeInBits", 32}, {"write", true},
                                      {"comment", ""}, {"parameters", {{"InitialValue", "5"}}}, {"customData", json::object()}}});
    f.ok("save_connection", {{"conn", conn}});
    f.ok("connect_to_connection", {{"id", created["id"]}});
    json share = config(true, "k3y-shared");
    share["role"] = "viewer";
    share["allowWrites"] = false;
    share["serveUi"] = true;
    ASSERT_EQ(f.ok("lan_share_set_config", {{"config", share}}), nullptr);
    // The port has to be asked for after the start, because the configuration left its choice to
    // the system.
    const int port = f.ok("lan_share_status", json::object())["port"].get<int>();

    wb::testing::ChildProcess check({"env", "NODE_PATH=" WB_NODE_PEERS_DIR "/node_modules", "node",
                                     WB_DESKTOP_TESTS_DIR "/share_check.js", fmt::format("http://127.0.0.1:{}/", port),
                                     "k3y-shared"},
                                    wb::testing::ChildProcess::Stdio::Piped);
    ASSERT_TRUE(check.started());
    // This line is the script's signal to go on. Writing earlier could let the page open with 9
    // already in place, and no change from 5 to 9 would be watched.
    ASSERT_EQ(check.read_line(std::chrono::seconds(90)), "listening");
    // The write goes through the host's own command and not through the share, so the viewer role
    // does not stop it.
    EXPECT_EQ(f.ok("write", {{"request", {{"name", "speed"}, {"value", 9}}}}), nullptr);
    const auto line = check.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value());
    const json seen = json::parse(*line);
    EXPECT_EQ(seen["kind"], "share");
    EXPECT_EQ(seen["role"], "viewer");
    EXPECT_EQ(seen["allowWrites"], false);
    EXPECT_EQ(seen["refused"], "'write' needs operator access; this session is view-only (role: Viewer)");
    EXPECT_EQ(seen["state"], "Connected");
    EXPECT_EQ(seen["seen"].back(), 9);
    EXPECT_EQ(seen["formGone"], true);
    EXPECT_EQ(check.exit_status(), 0);
    share["enabled"] = false;
    f.ok("lan_share_set_config", {{"config", share}});
    f.ok("disconnect");
}

}  // namespace
}  // namespace wb::desktop
