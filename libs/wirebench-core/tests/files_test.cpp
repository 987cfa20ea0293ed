#include "wirebench/core/files.hpp"

#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>

namespace wb {
namespace {

namespace fs = std::filesystem;
using wb::testing::read_text;
using wb::testing::TempDir;
using wb::testing::write_text;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

unsigned umask_now() {
    const mode_t old = ::umask(0);
    ::umask(old);
    return old;
}

TEST(FilesTest, ReplacesWholeWithTheModeAskedAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir / "store.json";
    ASSERT_TRUE(write_file_atomically(target, "first", AtomicWriteOptions{.mode = 0600, .temp = {}, .stop = {}}));
    EXPECT_EQ(read_text(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);

    // A replacement takes the mode asked for, not the old file's.
    ::chmod(target.c_str(), 0640);
    const std::vector<std::uint8_t> bytes = {'s', 0, 'x'};
    ASSERT_TRUE(write_file_atomically(target, bytes, AtomicWriteOptions{.mode = 0604, .temp = {}, .stop = {}}));
    EXPECT_EQ(read_text(target), std::string("s\0x", 3));
    EXPECT_EQ(mode_of(target), 0604u);
    EXPECT_EQ(entries(dir.path()), 1u);

    // Without a mode a new file gets the ordinary one.
    const fs::path plain = dir / "plain.txt";
    ASSERT_TRUE(write_file_atomically(plain, ""));
    EXPECT_EQ(read_text(plain), "");
    EXPECT_EQ(mode_of(plain), 0666u & ~umask_now());
    EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(FilesTest, ANamedTemporaryFileIsTruncatedAndNeverFollowed) {
    TempDir dir;
    const fs::path target = dir / "a.json";
    const fs::path temp = dir / "a.json.tmp";
    write_text(temp, "a longer leftover of an earlier crash");
    ASSERT_TRUE(write_file_atomically(target, "new", AtomicWriteOptions{.mode = 0600, .temp = temp, .stop = {}}));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_FALSE(fs::exists(temp));

    // A link planted where the temporary file goes is not written through.
    const fs::path elsewhere = dir / "elsewhere";
    write_text(elsewhere, "keep");
    fs::create_symlink(elsewhere, temp);
    auto refused = write_file_atomically(target, "x", AtomicWriteOptions{.mode = 0600, .temp = temp, .stop = {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().err, ELOOP);
    EXPECT_EQ(refused.error().path, temp);
    EXPECT_EQ(read_text(elsewhere), "keep");
    EXPECT_EQ(read_text(target), "new");
}

TEST(FilesTest, AFailedOrStoppedWriteLeavesTheTargetAndRemovesItsTemporaryFile) {
    TempDir dir;
    const fs::path target = dir / "t.txt";
    write_text(target, "old");

    // A folder where the named temporary file goes: creating it fails, about the temporary path.
    const fs::path blocked = dir / "t.txt.tmp";
    fs::create_directory(blocked);
    auto no_temp = write_file_atomically(target, "new", AtomicWriteOptions{.mode = 0600, .temp = blocked, .stop = {}});
    ASSERT_FALSE(no_temp);
    EXPECT_EQ(no_temp.error().err, EISDIR);
    EXPECT_EQ(no_temp.error().path, blocked);
    fs::remove(blocked);

    // A stop before anything is written.
    std::stop_source stop;
    stop.request_stop();
    auto stopped = write_file_atomically(target, "new", AtomicWriteOptions{.mode = {}, .temp = {}, .stop = stop.get_token()});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().err, ECANCELED);

    // A non-empty folder under the target's name: the rename fails, about the target.
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    write_text(folder / "inside", "x");
    auto not_renamed = write_file_atomically(folder, "new");
    ASSERT_FALSE(not_renamed);
    EXPECT_EQ(not_renamed.error().path, folder);
    EXPECT_EQ(read_text(folder / "inside"), "x");

    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(entries(dir.path()), 2u);  // the target and the folder: no temporary file is left
}

}  // namespace
}  // namespace wb
