/*
 * Gives each test a directory of its own under the system's temporary path, deleted when the
 * TempDir goes out of scope, along with helpers that read and write whole files byte for byte.
 */
#pragma once
// A fresh directory per test, removed afterwards.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace wb::host::testing {

class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "wb-host-" + std::to_string(::getpid()) + "-";
        if (info) name += std::string(info->test_suite_name()) + "-" + info->name();
        // Shared by all instances in the process, so two directories made within one test still
        // get different names.
        static int count = 0;
        name += "-" + std::to_string(++count);
        for (char& c : name) {
            // Names of parameterized tests contain slashes, which would otherwise nest
            // directories.
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() / name;
        // Clears what an earlier process with the same id may have left behind.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace wb::host::testing
