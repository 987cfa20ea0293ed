// The LAN-share commands: the settings as stored, the start and stop, the status.

#include "dispatcher_test_support.hpp"

#include <gtest/gtest.h>

namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::DesktopFixture;

json config(bool enabled, std::string key, int port = 0) {
    return {{"enabled", enabled}, {"port", port},      {"key", std::move(key)}, {"pin", "4711"},
            {"role", "operator"}, {"allowWrites", true}, {"serveUi", false}};
}

TEST(ShareCommands, StoreTheSettingsWithoutSecretsAndRunTheServer) {
    DesktopFixture f;
    EXPECT_EQ(f.ok("lan_share_get_config", json::object()),
              json::parse(R"({"allowWrites":false,"enabled":false,"key":"","pin":"","port":8322,"role":"viewer","serveUi":true,"tls":false})"));
    EXPECT_EQ(f.ok("lan_share_set_config", {{"config", config(true, "s3cret")}}), nullptr);
    const json status = f.ok("lan_share_status", json::object());
    EXPECT_EQ(status["running"], true);
    EXPECT_NE(status["port"], 0);
    EXPECT_EQ(status["viewers"], 0);
    EXPECT_EQ(status["locked"], false);
    EXPECT_TRUE(status["addresses"].is_array());
    EXPECT_EQ(f.ok("lan_share_get_config", json::object()),
              json::parse(R"({"allowWrites":true,"enabled":false,"key":"","pin":"","port":0,"role":"operator","serveUi":false,"tls":false})"));

    auto blank = f.call("lan_share_set_config", {{"config", config(true, "   ", 9)}});
    EXPECT_FALSE(blank->ok);
    EXPECT_EQ(blank->text, "refusing to share on the network without a key");
    EXPECT_EQ(f.ok("lan_share_status", json::object())["running"], false);
    EXPECT_EQ(f.ok("lan_share_status", json::object())["port"], 9);

    json bad_role = config(false, "k");
    bad_role["role"] = "admin";
    auto refused = f.call("lan_share_set_config", {{"config", bad_role}});
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->text.rfind("invalid args `config` for command `lan_share_set_config`: unknown variant `admin`", 0), 0u)
        << refused->text;
    EXPECT_EQ(f.ok("lan_share_get_config", json::object())["port"], 9) << "nothing stored by a refused call";
}

}  // namespace
}  // namespace wb::desktop
