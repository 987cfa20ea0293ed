/*
 * Checks how fingerprints are read and printed, how pins are kept in trusted.txt, and how a pinned
 * verifier judges a server certificate. A verifier adds a pin to a shared store on first use,
 * save_new_pins writes the store out when there is something new, and a later load brings the pin
 * back. Saving merges with the file as it is at that moment, so several tests load stores before
 * another one saves. The tests that use files work in their own temporary directories.
 */
#include "support.hpp"

#include "wirebench/tls/verifier.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace wb::tls {
namespace {

using test::ScopedEnv;
using test::TempDir;

// 64 lower-case digits for 32 bytes, the form that to_hex gives, so results can be compared with
// it directly.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The bytes are hashed as they are and need not be a certificate, so short strings serve as
// distinct fingerprints.
Fingerprint fp_of(std::string_view s) {
    return Fingerprint::of_der(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(Fingerprint, TextForms) {
    Fingerprint fp = fp_of("abc");
    EXPECT_EQ(fp.to_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 32 bytes as two digits each plus 31 colons: 64 + 31 = 95.
    EXPECT_EQ(fp.to_colon_text().size(), 95u);
    EXPECT_TRUE(fp.to_colon_text().starts_with("ba:78:16:bf:"));
    EXPECT_EQ(Fingerprint::parse(fp.to_colon_text()), fp);
    EXPECT_EQ(Fingerprint::parse(fp.to_hex()), fp);
}

TEST(TrustStoreFile, LenientReading) {
    std::string colon = Fingerprint::parse(kHex)->to_colon_text();
    std::string text =
        "# pins\n"
        "   # indented comment\n"
        "\n"
        "plc1:4840\t" + kHex + "\r\n"
        "plc2:4840 " + colon + "\n"                                // space and colon form
        "plc3:4840\t00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF-00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff\n"
        "short:1\t" + kHex.substr(1) + "\n"                         // 63 digits
        "long:1\t" + kHex + "0\n"                                   // 65 digits
        "nonhex:1\t" + kHex.substr(0, 63) + "g\n"
        "notab\n"
        "plc1:4840\t" + std::string(64, 'f') + "\n";                // a later line replaces
    TrustStore store = TrustStore::parse(text);
    // Malformed lines are skipped and do not spoil the rest; plc1, plc2 and plc3 remain.
    ASSERT_EQ(store.size(), 3u);
    EXPECT_EQ(store.entries().at("plc1:4840").to_hex(), std::string(64, 'f'));
    EXPECT_EQ(store.entries().at("plc2:4840").to_hex(), kHex);
    // Dashes and mixed case are accepted on reading and come out as plain lower-case hex.
    EXPECT_EQ(store.entries().at("plc3:4840").to_hex(), kHex);
}

TEST(TrustStoreFile, SaveWritesTabAndHexInKeyOrderWithPrivateModes) {
    TempDir tmp;
    auto dir = tmp / "data/tls";
    std::filesystem::create_directories(dir);
    // Uses the space and colon form on purpose: saving has to rewrite an entry it did not change
    // in the tab and hex form.
    test::write_text(dir / "trusted.txt", "b:2 " + Fingerprint::parse(kHex)->to_colon_text() + "\n");

    auto store = TrustStore::load(dir);
    ASSERT_TRUE(store);
    store->insert("a:1", fp_of("x"));
    ASSERT_TRUE(TrustStore::save(dir, *store));
    // a:1 was inserted after b:2 was loaded but comes first, since the order follows the keys.
    EXPECT_EQ(test::read_text(dir / "trusted.txt"), "a:1\t" + fp_of("x").to_hex() + "\nb:2\t" + kHex + "\n");

    struct stat st {};
    ASSERT_EQ(::stat((dir / "trusted.txt").c_str(), &st), 0);
    // The mask drops the file type bits. 0600 lets the owner read and write and gives nobody else
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TrustStoreFile, MissingFileIsEmptyAndSaveCreatesPrivateDirectories) {
    TempDir tmp;
    auto dir = tmp / "new/tls";
    auto store = TrustStore::load(dir);
    // A missing file is a normal first start and gives an empty store, not an error.
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), 0u);
    store->insert("h:1", fp_of("1"));
    ASSERT_TRUE(TrustStore::save(dir, *store));
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Both missing levels are created by the save, and the parent has to be as private as the
    // directory itself.
    ASSERT_EQ(::stat((tmp / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TrustStoreFile, UnreadableFileIsAnError) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "trusted.txt");  // a directory where the file should be
    auto store = TrustStore::load(tmp.path());
    ASSERT_FALSE(store);
    // The system's own reason follows the colon, so just the part before it is compared.
    EXPECT_TRUE(to_string(store.error()).starts_with("read " + (tmp / "trusted.txt").string() + ": "));

    std::filesystem::remove(tmp / "trusted.txt");
    // The bytes 0xff 0xfe are not valid UTF-8. This fails the whole load, unlike a malformed but
    // readable line, which is skipped.
    test::write_text(tmp / "trusted.txt", "a:1\t\xff\xfe\n");
    auto bad = TrustStore::load(tmp.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().context, "read " + (tmp / "trusted.txt").string());
}

// Two connections learn pins at the same time from stores loaded before either saved; the host
// forgets a pin meanwhile. Nothing learnt is lost and the forgotten pin stays forgotten.
TEST(TrustStoreFile, SavesMergeWithWhatIsOnDisk) {
    TempDir tmp;
    auto dir = tmp.path();
    {
        TrustStore seed;
        seed.insert("old:1", fp_of("old"));
        ASSERT_TRUE(TrustStore::save(dir, seed));
    }
    // All three stores start with old:1 in memory; what matters is which changes each of them
    // makes afterwards.
    auto first = TrustStore::load(dir);
    auto second = TrustStore::load(dir);
    auto host = TrustStore::load(dir);
    ASSERT_TRUE(first && second && host);

    host->remove("old:1");
    ASSERT_TRUE(TrustStore::save(dir, *host));
    first->insert("a:1", fp_of("a"));
    second->insert("b:1", fp_of("b"));
    // This store still holds old:1 from its load and must not bring it back. The file goes from
    // old:1 to empty with the host's save, then to a:1, then to a:1 and b:1.
    ASSERT_TRUE(TrustStore::save(dir, *first));
    ASSERT_TRUE(TrustStore::save(dir, *second));

    auto result = TrustStore::load(dir);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 2u);
    EXPECT_TRUE(result->entries().contains("a:1"));
    EXPECT_TRUE(result->entries().contains("b:1"));
    EXPECT_FALSE(result->entries().contains("old:1"));
}

TEST(TrustStoreFile, ConcurrentSavesFromThreadsKeepEveryPin) {
    TempDir tmp;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value because the loop changes it while the threads run. Each thread
        // adds a different key, so a save that overwrote another's work would show as a missing
        // pin.
        threads.emplace_back([&, i] {
            auto store = TrustStore::load(tmp.path());
            store->insert("peer:" + std::to_string(i), fp_of(std::to_string(i)));
            (void)TrustStore::save(tmp.path(), *store);
        });
    }
    // All saves must be done before the file is counted and before the captured directory goes
    // away.
    for (auto& t : threads) t.join();
    auto result = TrustStore::load(tmp.path());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 8u);
}

TEST(PinnedServerCert, FirstUseMatchAndChange) {
    // One store serves all the verifiers below, each looking up its own host and port.
    auto shared = share_trust_store(TrustStore{});
    auto cert_a = std::vector<std::uint8_t>{1, 2, 3};
    auto cert_b = std::vector<std::uint8_t>{4, 5, 6};
    PinnedServerCert port1(shared, "plc:1", true);
    PinnedServerCert port2(shared, "plc:2", true);

    EXPECT_TRUE(port1.verify_server_cert(cert_a));  // first use
    EXPECT_TRUE(port1.verify_server_cert(cert_a));  // match
    // A match leaves the store as it was; the first use alone added the pin.
    EXPECT_EQ(shared->store.size(), 1u);
    EXPECT_TRUE(port2.verify_server_cert(cert_a));  // another port needs its own pin
    EXPECT_EQ(shared->store.size(), 2u);

    // Learning applies to a peer without a pin. A different certificate for a pinned peer is
    // refused even though this verifier may learn.
    auto changed = port1.verify_server_cert(cert_b);
    ASSERT_FALSE(changed);
    EXPECT_EQ(tls_error_text(changed.error()),
              "certificate fingerprint changed for plc:1: pinned " + Fingerprint::of_der(cert_a).to_colon_text() +
                  ", presented " + Fingerprint::of_der(cert_b).to_colon_text());
    // The refused certificate must not replace the pin, or the next attempt with it would pass.
    EXPECT_EQ(shared->store.entries().at("plc:1"), Fingerprint::of_der(cert_a));

    // With false the verifier does not learn: an unknown peer is refused, and the text shows the
    // fingerprint it presented.
    PinnedServerCert strict(shared, "other:1", false);
    auto refused = strict.verify_server_cert(cert_a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(tls_error_text(refused.error()),
              "no pinned fingerprint for other:1 (presented " + Fingerprint::of_der(cert_a).to_colon_text() + ")");

    shared->poisoned = true;
    // cert_a matches the pin, so the refusal comes from the flag alone.
    auto poisoned = port1.verify_server_cert(cert_a);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(tls_error_text(poisoned.error()), "trust store lock poisoned");
}

TEST(SaveNewPins, WritesOnlyWhenSomethingWasPinned) {
    TempDir tmp;
    auto dir = tmp / "tls";
    // With no save requested there is nothing to do, and that counts as success.
    EXPECT_TRUE(save_new_pins(std::nullopt));

    auto shared = share_trust_store(TrustStore{});
    PinSave save{dir, shared, 0};
    ASSERT_TRUE(save_new_pins(save));
    // Nothing has been pinned yet, so the save succeeds without creating the file.
    EXPECT_FALSE(std::filesystem::exists(dir / "trusted.txt"));

    PinnedServerCert verifier(shared, "h:1", true);
    ASSERT_TRUE(verifier.verify_server_cert(std::vector<std::uint8_t>{9}));
    // The same PinSave sees the new pin because it shares the store with the verifier.
    ASSERT_TRUE(save_new_pins(save));
    auto on_disk = TrustStore::load(dir);
    ASSERT_TRUE(on_disk);
    EXPECT_TRUE(on_disk->entries().contains("h:1"));

    // A directory that cannot be made: a file stands where it should be.
    test::write_text(tmp / "blocked", "");
    PinSave blocked{tmp / "blocked" / "tls", shared, 0};
    // Adds a new pin, so that the save has something to write and has to create the directory.
    ASSERT_TRUE(PinnedServerCert(shared, "h:2", true).verify_server_cert(std::vector<std::uint8_t>{8}));
    auto failed = save_new_pins(blocked);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().setup_failure());
    EXPECT_TRUE(failed.error().setup_failure()->text.starts_with("create " + (tmp / "blocked" / "tls").string() + ": "));
}

TEST(DataDir, EnvironmentRules) {
    {
        // This variable names the data directory itself, so no WireBench component is added. Each
        // block restores its variables at its end and leaves the next case unaffected.
        ScopedEnv own("WIREBENCH_DATA_DIR", "/srv/wb");
        EXPECT_EQ(data_dir_join("tls"), std::filesystem::path("/srv/wb/tls"));
    }
    {
        // An empty value counts as not set and falls through to XDG_DATA_HOME.
        ScopedEnv own("WIREBENCH_DATA_DIR", "");
        ScopedEnv xdg("XDG_DATA_HOME", "/home/u/.data");
        EXPECT_EQ(data_dir_join("tls"), std::filesystem::path("/home/u/.data/WireBench/tls"));
    }
    {
        ScopedEnv own("WIREBENCH_DATA_DIR", std::nullopt);
        ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        // Last in the order: HOME is used when neither of the other two gives a directory, with
        // .local/share added below it.
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(data_dir_join("tls"), std::filesystem::path("/home/u/.local/share/WireBench/tls"));
    }
}

}  // namespace
}  // namespace wb::tls
