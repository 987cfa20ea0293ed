// The SSH transport without a server: its factory, its settings and the host-key decision.

#include "wirebench/comm/ssh.hpp"

#include <gtest/gtest.h>

namespace wb {
namespace {

using nlohmann::json;

TEST(SshFactory, DescribesItself) {
    const auto& f = ssh_factory();
    EXPECT_EQ(static_cast<int>(f.comm_type()), 17);
    EXPECT_EQ(f.view_id(), "comm.ssh");
    EXPECT_FALSE(f.is_server());
    const json expected = {{"hostname", "127.0.0.1"}, {"port", 22}, {"username", ""}, {"auth_type", "password"},
                           {"password", ""}, {"private_key", ""}, {"command", ""}};
    // The argument does not change the result: a named protocol and an empty name must give the
    // same object.
    EXPECT_EQ(f.default_settings("Modbus TCP"), expected);
    EXPECT_EQ(f.default_settings(""), expected);
}

// create_connector checks the settings before any connection is tried, so these cases need no
// server. With several bad settings, the text also fixes which one is reported first.
TEST(SshFactory, RefusesBadSettings) {
    struct Case {
        json settings;
        std::string text;
    };
    // A hostname of the wrong type is reported like an absent one. 65536 and -1 lie just outside
    // the accepted range of 0 to 65535. 18446744073709551615 is 2^64-1, which the json type holds
    // as an unsigned number; the message must print it unchanged, where a signed 64-bit conversion
    // would give -1.
    const Case cases[] = {
        {{{"username", "u"}}, "missing or invalid setting: 'hostname' is required"},
        {{{"hostname", 5}, {"username", "u"}}, "missing or invalid setting: 'hostname' is required"},
        {{{"hostname", "h"}}, "missing or invalid setting: 'username' is required"},
        {{{"hostname", "h"}, {"username", "u"}, {"port", 65536}}, "missing or invalid setting: 'port' out of range: 65536"},
        {{{"hostname", "h"}, {"username", "u"}, {"port", -1}}, "missing or invalid setting: 'port' out of range: -1"},
        {{{"hostname", "h"}, {"username", "u"}, {"port", 18446744073709551615ull}},
         "missing or invalid setting: 'port' out of range: 18446744073709551615"},
        {{{"hostname", "h"}, {"username", "u"}, {"auth_type", "key"}},
         "missing or invalid setting: 'private_key' required for key auth"},
        {{{"hostname", "h"}, {"username", "u"}, {"auth_type", "key"}, {"private_key", ""}},
         "missing or invalid setting: 'private_key' required for key auth"},
        // The port is checked before the user name.
        {{{"hostname", "h"}, {"port", 70000}}, "missing or invalid setting: 'port' out of range: 70000"},
    };
    for (const auto& c : cases) {
        auto r = ssh_factory().create_connector(c.settings, CommLog::make());
        ASSERT_FALSE(r) << c.settings.dump();
        EXPECT_EQ(to_string(r.error()), c.text) << c.settings.dump();
    }
}

TEST(SshFactory, ReadsSettings) {
    struct Case {
        json settings;
        std::uint16_t port;
        SshAuth auth;
        std::string command;
    };
    // Both names are present but empty, which passes; the refusals above are for a key that is
    // absent or, for the hostname, not a string.
    const json base = {{"hostname", ""}, {"username", ""}};
    auto with = [&](json extra) {
        json s = base;
        s.update(extra);
        return s;
    };
    // A port that is not an integer falls back to 22: the string "2222" and the number 22.5 both
    // do. auth_type is compared exactly, so "Key" and "publickey" mean password login and the
    // private_key beside them is ignored. Under "key" the password becomes the passphrase, and an
    // empty one counts as none. A command of one space is kept, not trimmed.
    const Case cases[] = {
        {base, 22, SshPasswordAuth{""}, ""},
        {with({{"port", 65535}, {"password", "pw"}, {"command", " "}}), 65535, SshPasswordAuth{"pw"}, " "},
        {with({{"port", 0}}), 0, SshPasswordAuth{""}, ""},
        {with({{"port", "2222"}}), 22, SshPasswordAuth{""}, ""},
        {with({{"port", 22.5}}), 22, SshPasswordAuth{""}, ""},
        {with({{"auth_type", "Key"}, {"private_key", "/k"}, {"password", "pw"}}), 22, SshPasswordAuth{"pw"}, ""},
        {with({{"auth_type", "publickey"}, {"private_key", "/k"}}), 22, SshPasswordAuth{""}, ""},
        {with({{"auth_type", "key"}, {"private_key", "/k"}}), 22, SshKeyAuth{"/k", std::nullopt}, ""},
        {with({{"auth_type", "key"}, {"private_key", "/k"}, {"password", ""}}), 22, SshKeyAuth{"/k", std::nullopt}, ""},
        {with({{"auth_type", "key"}, {"private_key", "/k"}, {"password", "phrase"}}), 22,
         SshKeyAuth{"/k", std::string("phrase")}, ""},
    };
    for (const auto& c : cases) {
        auto r = ssh_factory().create_connector(c.settings, CommLog::make());
        ASSERT_TRUE(r) << c.settings.dump() << ": " << to_string(r.error());
        auto* conn = dynamic_cast<CommSshConnector*>(r->get());
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->port(), c.port) << c.settings.dump();
        EXPECT_EQ(conn->auth(), c.auth) << c.settings.dump();
        EXPECT_EQ(conn->command(), c.command) << c.settings.dump();
        EXPECT_EQ(conn->hostname(), "");
        EXPECT_EQ(conn->username(), "");
    }
}

// gtest builds a new fixture for each test, so each starts with an empty store and log. check
// takes both in its initializer, so they must be declared before it.
class HostKeyCheck : public ::testing::Test {
protected:
    tls::TrustStorePtr store = tls::share_trust_store(tls::TrustStore());
    CommLogPtr log = CommLog::make();
    SshHostKeyCheck check{store, "plc:22", log};
    // Laid out like an SSH key blob: a four-byte big-endian length of 11, the 11 characters of
    // "ssh-ed25519", then key bytes. key_a and key_b differ only in the last three bytes, enough
    // for different fingerprints.
    std::vector<std::uint8_t> key_a{0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 1, 2, 3};
    std::vector<std::uint8_t> key_b{0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 4, 5, 6};
    std::string fp(const std::vector<std::uint8_t>& k) { return tls::Fingerprint::of_der(k).to_colon_text(); }
};

// The steps build on each other: the second call needs the pin left by the first, and the third
// must meet that pin with a different key.
TEST_F(HostKeyCheck, PinsOnFirstUseThenHoldsThePin) {
    EXPECT_TRUE(check.check_server_key(key_a));
    ASSERT_EQ(log->entries().size(), 1u);
    EXPECT_EQ(log->entries()[0].text, "SSH host key for plc:22 pinned on first use: SHA256:" + fp(key_a));
    EXPECT_EQ(log->entries()[0].level, 0);
    EXPECT_EQ(store->store.check("plc:22", tls::Fingerprint::of_der(key_a)).kind, tls::PinCheck::Kind::Match);

    EXPECT_TRUE(check.check_server_key(key_a));
    EXPECT_EQ(log->entries().size(), 1u) << "a known key is accepted without a note";

    EXPECT_FALSE(check.check_server_key(key_b));
    ASSERT_EQ(log->entries().size(), 2u);
    EXPECT_EQ(log->entries()[1].text,
              "SSH host key for plc:22 CHANGED: pinned SHA256:" + fp(key_a) + ", presented SHA256:" + fp(key_b));
    EXPECT_EQ(log->entries()[1].level, 2);
    EXPECT_EQ(store->store.check("plc:22", tls::Fingerprint::of_der(key_a)).kind, tls::PinCheck::Kind::Match)
        << "the old pin is kept";
}

TEST_F(HostKeyCheck, PinsArePerPeer) {
    EXPECT_TRUE(check.check_server_key(key_a));
    // Shares store and log with check but names another port. Were pins kept by host alone, key_b
    // would clash with key_a and be refused.
    SshHostKeyCheck other_port(store, "plc:2222", log);
    EXPECT_TRUE(other_port.check_server_key(key_b));
    EXPECT_EQ(store->store.size(), 2u);
}

TEST_F(HostKeyCheck, RefusesWithAPoisonedStoreOrAnUnencodableKey) {
    // The flag makes the check refuse even a key that would otherwise be pinned on first use, and
    // nothing is added to the store.
    store->poisoned = true;
    EXPECT_FALSE(check.check_server_key(key_a));
    EXPECT_FALSE(check.refuse_unencodable("no encoding"));
    ASSERT_EQ(log->entries().size(), 2u);
    EXPECT_EQ(log->entries()[0].text, "SSH trust store lock poisoned");
    EXPECT_EQ(log->entries()[0].level, 2);
    EXPECT_EQ(log->entries()[1].text, "SSH host key could not be encoded: no encoding");
    EXPECT_EQ(log->entries()[1].level, 2);
    EXPECT_EQ(store->store.size(), 0u);
}

}  // namespace
}  // namespace wb
