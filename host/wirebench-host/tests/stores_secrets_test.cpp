// Secret members of connection records: which keys, redaction, and getting them back.

#include "wirebench/host/secrets.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using nlohmann::json;

// Checks how secret members of connection records are recognised by key, replaced by a marker, and
// filled in again from the stored record. Redaction and restoring are a pair: the marker one
// writes is what the other looks for, and both act only on keys that count as secret. The last two
// tests first work on bare JSON values through case tables, then on whole Connection records.
TEST(SecretsTest, SecretKeys) {
    struct Case {
        std::string key;
        bool secret;
    };
    // Case and separators make no difference, so "tls-psk" and "TLS_PSK" both match. Position
    // does: "accessToken" ends in a secret word and matches, while "tokenUrl" and "pskIdentity"
    // only start with one and do not. Whole words count, not letters, so "bypass" is no "pass". A
    // bare "key" is not secret, but "apiKey" and "secretKey" are.
    const std::vector<Case> cases = {
        {"password", true},      {"Password", true},       {"private_key", true},   {"privateKey", true},
        {"passphrase", true},    {"keyPassphrase", true},  {"psk", true},           {"tls-psk", true},
        {"TLS_PSK", true},       {"preSharedKey", true},   {"token", true},         {"accessToken", true},
        {"secret", true},        {"clientSecret", true},   {"apiKey", true},        {"api_key", true},
        {"pass", true},          {"passwd", true},         {"pwd", true},           {"secretKey", true},
        {"mqtt.password", true}, {"hostname", false},      {"port", false},         {"auth_type", false},
        {"pskIdentity", false},  {"username", false},      {"key", false},          {"pin", false},
        {"tlsKeyFile", false},   {"bypass", false},        {"keyMapping", false},   {"tokenUrl", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;
}

TEST(SecretsTest, RedactionReplacesNonEmptyStringSecretsAtAnyDepth) {
    struct Case {
        std::string what;
        json in;
        json out;
    };
    const std::string m(kSecretMarker);
    // Only a non-empty string directly under a secret key is replaced. An empty one stays empty,
    // so the result still shows that nothing was set, and numbers, null and booleans pass through.
    // In the last row "password" is an array element rather than a key, so it stays.
    const std::vector<Case> cases = {
        {"flat", {{"hostname", "h"}, {"password", "pw"}}, {{"hostname", "h"}, {"password", m}}},
        {"empty stays empty", {{"password", ""}}, {{"password", ""}}},
        {"non-strings stay", {{"token", 5}, {"psk", nullptr}, {"secret", true}},
         {{"token", 5}, {"psk", nullptr}, {"secret", true}}},
        {"nested object", {{"tls", {{"privateKey", "k"}, {"server", "s"}}}},
         {{"tls", {{"privateKey", m}, {"server", "s"}}}}},
        {"objects in arrays", {{"users", {{{"name", "a"}, {"password", "x"}}, {{"name", "b"}}}}},
         {{"users", {{{"name", "a"}, {"password", m}}, {{"name", "b"}}}}}},
        {"a secret object is searched, not replaced", {{"secret", {{"token", "t"}}}}, {{"secret", {{"token", m}}}}},
        {"not an object", json::array({"password"}), json::array({"password"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Redaction edits its argument in place, so each row works on a copy of the constant table
        // entry.
        json v = c.in;
        redact_secret_members(v);
        EXPECT_EQ(v, c.out);
    }

    Connection record;
    record.id = "id";
    record.connection = {{"hostname", "h"}, {"password", "ssh-pw"}};
    record.settings = {{"psk", "abc"}, {"unit", 1}};
    // Both JSON parts of the record are covered: "psk" in the settings becomes the marker just as
    // the connection's password does, while the unit number and the id come through unchanged.
    const Connection redacted = redact_secrets(record);
    EXPECT_EQ(redacted.connection, (json{{"hostname", "h"}, {"password", m}}));
    EXPECT_EQ(redacted.settings, (json{{"psk", m}, {"unit", 1}}));
    EXPECT_EQ(redacted.id, "id");
}

TEST(SecretsTest, RestoringGivesBackTheStoredSecretWhereTheMarkerCameBack) {
    struct Case {
        std::string what;
        json incoming;
        json stored;
        json out;
    };
    const std::string m(kSecretMarker);
    // A marker under a secret key is replaced by the string stored at the same path. If that is
    // missing, not a string, or itself the marker, the result is empty, so the marker text never
    // ends up as a secret. Arrays pair up by index: the first user gets "a" back, the second has
    // no stored partner and gets "". Any other incoming value wins over the stored one, even an
    // empty string.
    const std::vector<Case> cases = {
        {"marker gets the stored value", {{"password", m}, {"hostname", "new"}}, {{"password", "pw"}, {"hostname", "old"}},
         {{"password", "pw"}, {"hostname", "new"}}},
        {"a new secret is kept", {{"password", "changed"}}, {{"password", "pw"}}, {{"password", "changed"}}},
        {"a cleared secret stays cleared", {{"password", ""}}, {{"password", "pw"}}, {{"password", ""}}},
        {"marker without a stored value", {{"password", m}}, {{"hostname", "h"}}, {{"password", ""}}},
        {"marker over a stored non-string", {{"token", m}}, {{"token", 5}}, {{"token", ""}}},
        {"stored marker is never handed back", {{"psk", m}}, {{"psk", m}}, {{"psk", ""}}},
        {"marker under a plain key stays", {{"hostname", m}}, {{"hostname", "h"}}, {{"hostname", m}}},
        {"nested by path", {{"tls", {{"privateKey", m}}}}, {{"tls", {{"privateKey", "k"}}}}, {{"tls", {{"privateKey", "k"}}}}},
        {"arrays by index", {{"users", {{{"password", m}}, {{"password", m}}}}}, {{"users", {{{"password", "a"}}}}},
         {{"users", {{{"password", "a"}}, {{"password", ""}}}}}},
        {"nothing stored", {{"password", m}}, nullptr, {{"password", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json v = c.incoming;
        restore_secret_members(v, c.stored);
        EXPECT_EQ(v, c.out);
    }

    Connection stored;
    stored.connection = {{"password", "ssh-pw"}};
    stored.settings = {{"psk", "abc"}};
    // The round trip of an edit: the redacted copy is renamed and then restored, which must bring
    // back both secrets without undoing the new name.
    Connection incoming = redact_secrets(stored);
    incoming.name = "renamed";
    restore_secrets(incoming, stored);
    EXPECT_EQ(incoming.connection, stored.connection);
    EXPECT_EQ(incoming.settings, stored.settings);
    EXPECT_EQ(incoming.name, "renamed");
}

}  // namespace
}  // namespace wb::host
