/*
 * Gives a test a directory of its own that is deleted with the object, and reads and writes whole
 * files byte for byte.
 */
#include "wirebench/testing/temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <errno.h>
#include <stdlib.h>

namespace wb::testing {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(program_invocation_short_name) {}

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory like " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    write_text(p, content);
    return p;
}

std::string read_text(const fs::path& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace wb::testing
