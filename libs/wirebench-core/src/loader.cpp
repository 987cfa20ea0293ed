/*
 * Supplies a loader's fallback behaviour: the list-taking calls accept exactly one file and hand
 * it to set_file or set_bytes, which here refuse with an error text.
 */
#include "wirebench/core/loader.hpp"

namespace wb {

LoaderResult Loader::set_files(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::unexpected(std::string("no file selected"));
    if (paths.size() > 1) return std::unexpected(std::string("this loader accepts only a single file"));
    return set_file(paths.front());
}

LoaderResult Loader::set_file_contents(std::vector<InMemoryFile> files) {
    if (files.empty()) return std::unexpected(std::string("no file selected"));
    if (files.size() > 1) return std::unexpected(std::string("this loader accepts only a single file"));
    // The bytes are moved on rather than copied, which is why files is taken by value.
    return set_bytes(files.front().name, std::move(files.front().bytes));
}

LoaderResult Loader::set_file(const std::string&) {
    return std::unexpected(std::string("this loader does not accept a file"));
}

LoaderResult Loader::set_bytes(const std::string&, std::vector<std::uint8_t>) {
    return std::unexpected(std::string("this loader does not accept in-memory bytes"));
}

// Settings are ignored and success is returned.
LoaderResult Loader::set_settings(const nlohmann::json&) { return {}; }

}  // namespace wb
