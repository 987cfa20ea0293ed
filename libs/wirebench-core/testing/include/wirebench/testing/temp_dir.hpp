#pragma once
// Files for tests: a fresh directory per test, removed with everything in it afterwards, and
// whole-file reads and writes.

#include <filesystem>
#include <string>
#include <string_view>

namespace wb::testing {

class TempDir {
public:
    // Makes <system temporary directory>/<prefix>-XXXXXX (mode 0700); throws when it cannot.
    // Without a prefix, the test program's name tells whose directory a leftover was.
    TempDir();
    explicit TempDir(std::string_view prefix);
    // Removes the directory with everything in it.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes `content` into the file `name` in the directory (replacing it); the file's path.
    std::filesystem::path write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// The bytes of a file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Replaces a file's content with `text`, byte for byte.
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace wb::testing
