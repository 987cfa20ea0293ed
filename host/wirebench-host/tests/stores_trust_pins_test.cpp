// Pin stores by name or directory, forgetting a pin, and the records of the pin operations.

#include "wirebench/host/trust_pins.hpp"

#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/temp_dir.hpp"
#include "wirebench/tls/verifier.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using nlohmann::json;
using wb::testing::read_text;
using wb::testing::ScopedEnv;
using wb::testing::TempDir;

// Checks how a pin store's directory is chosen, how a pin is removed from its trusted.txt, and how
// pins and server certificates look as JSON. Forgetting takes the same directory and store
// arguments as the path lookup and reports an unknown store with the same text. Its result has two
// levels: an error when the call fails, otherwise a bool telling whether a pin was removed.
TEST(TrustPinsTest, PinStorePaths) {
    TempDir data;
    // Named stores resolve below the data directory, so this has to be set before the first lookup
    // for the expected paths under root to hold.
    ScopedEnv env("WIREBENCH_DATA_DIR", data.path().string());
    using Opt = std::optional<std::string_view>;
    struct Case {
        std::string what;
        Opt dir;
        Opt store;
        std::string result;  // a path, or the error text
    };
    const std::string root = data.path().string();
    // A directory that is not blank wins before the store name is even checked, which is why
    // "nonsense" passes. A blank one counts as not given, and a missing or empty store name then
    // means secure-ads. Store names are trimmed but compared with case, so " TLS " is refused and
    // quoted as "TLS".
    const std::vector<Case> cases = {
        {"dir wins, trimmed", Opt(" /tmp/pins\t"), Opt("nonsense"), "/tmp/pins"},
        {"blank dir, no store", Opt("  "), std::nullopt, root + "/secure-ads"},
        {"nothing", std::nullopt, std::nullopt, root + "/secure-ads"},
        {"empty store", std::nullopt, Opt(""), root + "/secure-ads"},
        {"tls with blanks", std::nullopt, Opt(" tls "), root + "/tls"},
        {"secure-ads", Opt(""), Opt("secure-ads"), root + "/secure-ads"},
        {"capitals", std::nullopt, Opt(" TLS "), "unknown pin store \"TLS\""},
        {"other name", std::nullopt, Opt("ssh"), "unknown pin store \"ssh\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = pin_store_path(c.dir, c.store);
        // Path and error text are folded into one string, so a single column of the table can
        // expect either.
        EXPECT_EQ(p ? p->string() : p.error(), c.result);
    }
}

TEST(TrustPinsTest, ForgettingAPin) {
    TempDir dir;
    const std::string store_dir = dir.path().string();
    const auto fp = *tls::Fingerprint::parse(std::string(64, 'a'));
    const auto other = *tls::Fingerprint::parse(std::string(64, 'b'));

    // No file: nothing to forget, and no file made.
    auto none = forget_trust_pin(store_dir, std::nullopt, "plc:851");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    EXPECT_FALSE(std::filesystem::exists(dir / "trusted.txt"));

    tls::TrustStore pins;
    pins.insert("plc:851", fp);
    pins.insert("other:443", other);
    ASSERT_TRUE(tls::TrustStore::save(dir.path(), pins));
    // The text is kept so that a miss can be shown to leave the file's content exactly as it was.
    const std::string before = read_text(dir / "trusted.txt");

    auto unknown = forget_trust_pin(store_dir, std::nullopt, "PLC:851");  // keys compare exactly
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    EXPECT_EQ(read_text(dir / "trusted.txt"), before);

    auto first = forget_trust_pin(store_dir, std::nullopt, "plc:851");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    // Forgetting the same pin again succeeds with false; a pin that is already gone is not an
    // error.
    auto second = forget_trust_pin(store_dir, std::nullopt, "plc:851");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    auto left = tls::TrustStore::load(dir.path());
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1u);
    EXPECT_TRUE(left->entries().contains("other:443"));

    // With no directory given the store name decides, so an unknown one fails the whole call
    // instead of answering false.
    auto bad = forget_trust_pin(std::nullopt, std::string_view("x"), "p");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "unknown pin store \"x\"");
}

TEST(TrustPinsTest, JsonForms) {
    EXPECT_EQ(TrustPin::serialize_list({}), json::array());
    // The list keeps the order it was given: "b:1" stays ahead of "a:2".
    EXPECT_EQ(TrustPin::serialize_list({{"b:1", "aa:bb"}, {"a:2", "cc"}}),
              json::parse(R"([{"peer": "b:1", "fingerprint": "aa:bb"}, {"peer": "a:2", "fingerprint": "cc"}])"));
    // A missing directory is written as null, so the key is present in both forms.
    EXPECT_EQ((TlsServerCertificate{"aa", std::nullopt}.serialize()), json::parse(R"({"fingerprint": "aa", "generatedIn": null})"));
    EXPECT_EQ((TlsServerCertificate{"aa", "/d/tls/server-identity"}.serialize()),
              json::parse(R"({"fingerprint": "aa", "generatedIn": "/d/tls/server-identity"})"));
}

}  // namespace
}  // namespace wb::host
