/*
 * Exercises a store that keeps JSON values by scope and key, with one file per scope in a
 * directory. The tests work from both sides: they write through the store and read the files, or
 * place files by hand and open a store on them. Many open a second store on the same directory to
 * prove that a value reached the disk and not just memory. The rest covers refusals, where a bad
 * scope name, an unreadable file or a failed write must leave both memory and disk unchanged.
 */
#include "wirebench/host/runtime_store.hpp"
#include "wirebench/testing/temp_dir.hpp"


#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

namespace wb::host {
namespace {

using nlohmann::json;
using wb::testing::read_text;
using wb::testing::TempDir;
using wb::testing::write_text;

// A function that returns a value cannot use the ASSERT macros, so it records the failure and
// returns null. Each caller must check the pointer before using it.
std::shared_ptr<RuntimeStore> open_store(const std::filesystem::path& dir) {
    auto store = RuntimeStore::open(dir);
    if (!store) ADD_FAILURE() << to_string(store.error());
    return store ? *store : nullptr;
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits, so a regular file with mode 0100600 gives 0600.
    return st.st_mode & 0777;
}

TEST(RuntimeStoreTest, ScopeFileNames) {
    struct Case {
        // The scope is a std::string because one case contains a NUL byte; it is built with an
        // explicit length of 3, as a plain literal would end after the "a".
        std::string scope;
        std::string file;
        std::string temp;
    };
    const std::vector<Case> cases = {
        {"3f2a-77", "3f2a-77.json", "3f2a-77.json.tmp"},
        {"__app__", "__app__.json", "__app__.json.tmp"},
        {"a.b", "a.b.json", "a.b.json.tmp"},             // one dot is kept
        {"", ".json", ".json.json.tmp"},                 // no extension to replace
        {"a/b", "__invalid__.json", "__invalid__.json.tmp"},
        {"a\\b", "__invalid__.json", "__invalid__.json.tmp"},
        {"a..b", "__invalid__.json", "__invalid__.json.tmp"},
        {"..", "__invalid__.json", "__invalid__.json.tmp"},
        {std::string("a\0b", 3), "__invalid__.json", "__invalid__.json.tmp"},  // would cut the path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        const std::string file = runtime_scope_file_name(c.scope);
        EXPECT_EQ(file, c.file);
        // The temporary name replaces the extension with ".json.tmp", so "a.b.json" gives
        // "a.b.json.tmp". A name like ".json" counts as having no extension, so the suffix is
        // added to the whole name and gives ".json.json.tmp".
        EXPECT_EQ(runtime_temp_path(std::filesystem::path("/d") / file), std::filesystem::path("/d") / c.temp);
    }
}

TEST(RuntimeStoreTest, FileListsKeysInByteOrderPrettyWithoutTrailingNewline) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set("c1", "b", json::array()));
    ASSERT_TRUE(store->set("c1", "a", 1));
    // The keys are stored in the order b, a, n and the file must list them as a, b, n. Inside the
    // nested object "B" comes before "z" because upper-case letters have smaller byte values.
    ASSERT_TRUE(store->set("c1", "n", json{{"z", {1, json::object(), "x"}}, {"B", nullptr}}));
    EXPECT_EQ(read_text(dir / "c1.json"),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [],\n"
              "  \"n\": {\n"
              "    \"B\": null,\n"
              "    \"z\": [\n"
              "      1,\n"
              "      {},\n"
              "      \"x\"\n"
              "    ]\n"
              "  }\n"
              "}");
    // Replacing one key writes the others again unchanged.
    ASSERT_TRUE(store->set("c1", "a", "two"));
    EXPECT_EQ(read_text(dir / "c1.json"),
              "{\n  \"a\": \"two\",\n  \"b\": [],\n  \"n\": {\n    \"B\": null,\n    \"z\": [\n      1,\n      {},\n"
              "      \"x\"\n    ]\n  }\n}");
    EXPECT_EQ(store->get("c1", "a"), json("two"));
    EXPECT_EQ(store->get("c1", "missing"), std::nullopt);
    EXPECT_EQ(store->get("nope", "a"), std::nullopt);
    // A completed write leaves no temporary file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "c1.json.tmp"));
    // The values are readable and writable by the owner alone, whatever the usual default for new
    // files.
    EXPECT_EQ(mode_of(dir / "c1.json"), 0600u);
}

// The files are placed by hand to show which names and contents open accepts. Only a name ending
// in ".json" with an object inside becomes a scope; anything else is passed over without making
// open fail.
TEST(RuntimeStoreTest, OpenReadsEveryJsonFileAsItsScope) {
    TempDir dir;
    write_text(dir / "conn.json", R"({"snapshots": [], "x": {"b": 1, "a": 2}})");
    write_text(dir / "a.b.json", R"({"k": true})");
    write_text(dir / "left.json.tmp", R"({"k": "half written"})");
    write_text(dir / "list.json", "[1, 2]");
    write_text(dir / "broken.json", "{\"k\": ");
    write_text(dir / "notes.txt", R"({"k": 1})");
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get("conn", "x"), (json{{"a", 2}, {"b", 1}}));
    EXPECT_EQ(store->get("conn", "snapshots"), json::array());
    EXPECT_EQ(store->get("a.b", "k"), json(true));
    // A half-written temporary file must not turn into data, so both scope names it might be taken
    // for are tried.
    EXPECT_EQ(store->get("left", "k"), std::nullopt);
    EXPECT_EQ(store->get("left.json", "k"), std::nullopt);
    EXPECT_EQ(store->get("list", "k"), std::nullopt);
    EXPECT_EQ(store->get("broken", "k"), std::nullopt);
    EXPECT_EQ(store->get("notes", "k"), std::nullopt);
}

TEST(RuntimeStoreTest, OpenCreatesMissingDirectoriesPrivate) {
    TempDir dir;
    const auto runtime = dir / "data" / "runtime";
    auto store = open_store(runtime);
    ASSERT_TRUE(store);
    EXPECT_TRUE(std::filesystem::is_directory(runtime));
    EXPECT_EQ(mode_of(runtime), 0700u);
    // The parent directory did not exist either, and it must be created just as private as the
    // innermost one.
    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    ASSERT_TRUE(store->set(std::string(kAppScope), "mcp", json{{"enabled", false}}));
    // The first store is still open here, so the value can only come from a file that set had
    // already written before it returned.
    auto again = open_store(runtime);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(kAppScope, "mcp"), (json{{"enabled", false}}));
}

// Open skips a file with malformed contents, but it fails as a whole when a file or the directory
// itself cannot be read. The three cases are a link to nothing, a named pipe, and a regular file
// given as the directory.
TEST(RuntimeStoreTest, OpenFailsOnAFileItCannotRead) {
    TempDir dir;
    std::filesystem::create_symlink(dir / "gone", dir / "dangling.json");
    auto store = RuntimeStore::open(dir.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, RuntimeStoreError::Kind::Io);
    EXPECT_TRUE(to_string(store.error()).starts_with("io: ")) << to_string(store.error());

    TempDir fifo;
    // Opening a pipe for reading normally blocks until a writer appears, and there is none. The
    // store must report an error instead of waiting, or this test would hang.
    ASSERT_EQ(::mkfifo((fifo / "pipe.json").c_str(), 0600), 0);
    auto on_fifo = RuntimeStore::open(fifo.path());
    ASSERT_FALSE(on_fifo);
    EXPECT_TRUE(to_string(on_fifo.error()).starts_with("io: "));

    TempDir other;
    write_text(other / "plain", "");
    auto on_file = RuntimeStore::open(other / "plain");
    ASSERT_FALSE(on_file);
    EXPECT_TRUE(to_string(on_file.error()).starts_with("io: "));
}

TEST(RuntimeStoreTest, ScopesWithoutAFileOfTheirOwnAreRefused) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    struct Case {
        std::string scope;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"../escape", "scope \"../escape\" cannot be used as a file name"},
        {"a\\b", "scope \"a\\\\b\" cannot be used as a file name"},
        {"a/b", "scope \"a/b\" cannot be used as a file name"},
        {"", "scope \"\" cannot be used as a file name"},
        {std::string("a\0b", 3), "scope \"a\\u0000b\" cannot be used as a file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        auto set = store->set(c.scope, "k", 1);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().kind, RuntimeStoreError::Kind::InvalidScope);
        EXPECT_EQ(to_string(set.error()), c.text);
        // This change would succeed if it were applied, so the error can only come from the scope.
        // Update reports plain text where set returns an error object, and both must say the same.
        RuntimeStore::Change any = [](const json*) -> std::expected<json, std::string> { return json(1); };
        auto updated = store->update(c.scope, "k", any);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), c.text);
        EXPECT_EQ(store->get(c.scope, "k"), std::nullopt);
    }
    // None of the refused calls may leave a file, not even the shared "__invalid__.json" that most
    // of these scopes map to.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // The scope named like the shared file is an ordinary scope with that file to itself.
    ASSERT_TRUE(store->set("__invalid__", "j", 2));
    auto reopened = open_store(dir.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->get("__invalid__", "j"), json(2));
}

// Memory must change only once the file has been written. If set or update changed memory first, a
// failed write would leave get returning a value that is lost on the next open.
TEST(RuntimeStoreTest, AFailedWriteLeavesMemoryAndFileAsTheyWere) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set("s", "a", 1));
    // A directory where the temporary file must go makes creating it fail, even for root.
    std::filesystem::create_directory(dir / "s.json.tmp");
    auto failed = store->set("s", "a", 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, RuntimeStoreError::Kind::Io);
    EXPECT_TRUE(to_string(failed.error()).starts_with("io: ")) << to_string(failed.error());
    // A new key is tried besides the replaced one, since a failed write must not leave an added
    // entry behind either.
    auto added = store->set("s", "new", 3);
    ASSERT_FALSE(added);
    RuntimeStore::Change bump = [](const json*) -> std::expected<json, std::string> { return json(9); };
    auto updated = store->update("s", "a", bump);
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().starts_with("io: ")) << updated.error();
    EXPECT_EQ(read_text(dir / "s.json"), "{\n  \"a\": 1\n}");
    EXPECT_EQ(store->get("s", "a"), json(1));
    EXPECT_EQ(store->get("s", "new"), std::nullopt);

    // The next successful write of the scope carries only what was stored.
    std::filesystem::remove(dir / "s.json.tmp");
    ASSERT_TRUE(store->set("s", "b", 3));
    // The result has a at 1 and the new b. The rejected values 2 and 9 and the key "new" would
    // appear here if a failed call had left them in memory, because each write puts out the whole
    // scope.
    EXPECT_EQ(read_text(dir / "s.json"), "{\n  \"a\": 1,\n  \"b\": 3\n}");
}

TEST(RuntimeStoreTest, WriteIntoARemovedDirectoryFailsWithIo) {
    TempDir dir;
    const auto runtime = dir / "runtime";
    auto store = open_store(runtime);
    ASSERT_TRUE(store);
    // The store created this directory when it opened; a later set must report the loss and not
    // create it again.
    std::filesystem::remove_all(runtime);
    auto failed = store->set("s", "a", 1);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(to_string(failed.error()).starts_with("io: ")) << to_string(failed.error());
    EXPECT_EQ(store->get("s", "a"), std::nullopt);
}

// Such a scope looks empty to get, so a plain set would replace a damaged but perhaps recoverable
// file with a single key. The store has to remember the scope as unreadable and refuse writes to
// it.
TEST(RuntimeStoreTest, AScopeWhoseFileCannotBeReadIsNeverWrittenOver) {
    TempDir dir;
    write_text(dir / "broken.json", "{\"snapshots\": [");
    write_text(dir / "list.json", "[1, 2]");
    write_text(dir / "fine.json", "{\"k\": 1}");
    ::testing::internal::CaptureStderr();
    auto store = open_store(dir.path());
    // The captured text is fetched before the first assertion, so that capturing has ended even if
    // that assertion leaves the test.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store);
    EXPECT_NE(err.find("[wirebench] runtime: skipped " + (dir / "broken.json").string()), std::string::npos) << err;
    EXPECT_NE(err.find("[wirebench] runtime: skipped " + (dir / "list.json").string() + ": not a JSON object"),
              std::string::npos)
        << err;
    EXPECT_EQ(store->get("broken", "snapshots"), std::nullopt);

    struct Case {
        std::string scope;
        std::string reason_start;
    };
    // Only the start of the reason is fixed, because a parser message goes on with details after
    // it.
    for (const Case& c : {Case{"broken", "EOF while parsing"}, Case{"list", "not a JSON object"}}) {
        SCOPED_TRACE(c.scope);
        auto set = store->set(c.scope, "k", 1);
        ASSERT_FALSE(set);
        EXPECT_EQ(set.error().kind, RuntimeStoreError::Kind::Unreadable);
        const std::string text = to_string(set.error());
        EXPECT_TRUE(text.starts_with("the stored scope " + c.scope + " cannot be read (" + c.reason_start)) << text;
        EXPECT_TRUE(text.ends_with("); it is left unchanged")) << text;
        RuntimeStore::Change any = [](const json*) -> std::expected<json, std::string> { return json(1); };
        auto updated = store->update(c.scope, "k", any);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error(), text);
    }
    // Both files must be byte for byte as they were placed, after a set and an update were tried
    // on each.
    EXPECT_EQ(read_text(dir / "broken.json"), "{\"snapshots\": [");
    EXPECT_EQ(read_text(dir / "list.json"), "[1, 2]");
    // One unreadable file must not block its neighbours: a sound scope in the same directory still
    // takes writes.
    EXPECT_TRUE(store->set("fine", "k", 2));
}

TEST(RuntimeStoreTest, UpdateSeesTheCurrentValueAndAnErrorChangesNothing) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    RuntimeStore::Change first = [](const json* current) -> std::expected<json, std::string> {
        // A null pointer tells the change that the key has no value yet. EXPECT is used because
        // ASSERT cannot return from a lambda with a result.
        EXPECT_FALSE(current);
        return json(1);
    };
    ASSERT_TRUE(store->update("s", "n", first));
    RuntimeStore::Change refuse = [](const json* current) -> std::expected<json, std::string> {
        EXPECT_TRUE(current && *current == json(1));
        // An error from the change travels back to the caller of update word for word, and nothing
        // is written.
        return std::unexpected("no thanks");
    };
    auto refused = store->update("s", "n", refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no thanks");
    EXPECT_EQ(store->get("s", "n"), json(1));
    EXPECT_EQ(read_text(dir / "s.json"), "{\n  \"n\": 1\n}");
}

// Reading, changing and writing a key must form one step. If two threads could both read 7, both
// would store 8 and one increment would be lost; with 4 threads of 25 updates the total must be
// exactly 100.
TEST(RuntimeStoreTest, ConcurrentUpdatesOfOneKeyLoseNothing) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    // The first call finds no value and starts at 1, so the final number equals the number of
    // updates.
    RuntimeStore::Change increment = [](const json* current) -> std::expected<json, std::string> {
        return json(current ? current->get<int>() + 1 : 1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(store->update("s", "n", increment));
                // Plain sets of another key in the same scope interleave with the updates.
                EXPECT_TRUE(store->set("s", "other", i));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->get("s", "n"), json(kThreads * kEach));
    // A fresh store reads the file alone, which shows that the last write on disk also holds the
    // full count and was not overtaken by an earlier state.
    auto reopened = open_store(dir.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->get("s", "n"), json(kThreads * kEach));
}

}  // namespace
}  // namespace wb::host
