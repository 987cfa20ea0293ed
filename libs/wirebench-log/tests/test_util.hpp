#pragma once
// Small helpers shared by the value-log tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "wirebench/log/entry.hpp"

namespace wb::log::testing {

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wb-log-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, const std::string& content) const {
        const auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::filesystem::path path_;
};

inline LogEntry make_entry(std::int64_t ts, std::string raw, LogEntryType type = LogEntryType::IoRead,
                           std::optional<std::string> variable = std::nullopt,
                           std::optional<std::string> before = std::nullopt,
                           std::optional<std::string> after = std::nullopt) {
    LogEntry e;
    e.timestamp_ms = ts;
    e.raw_text = std::move(raw);
    e.entry_type = type;
    e.variable = std::move(variable);
    e.before_value = std::move(before);
    e.after_value = std::move(after);
    return e;
}

inline std::string data_file(const std::string& name) { return std::string(WB_TEST_DATA_DIR) + "/" + name; }

}  // namespace wb::log::testing
