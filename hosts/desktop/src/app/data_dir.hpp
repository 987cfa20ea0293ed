#pragma once
// Where the two stores live. With WIREBENCH_DATA_DIR set (and not empty) the connection files lie
// in that directory itself and the runtime store in its "runtime" subdirectory; otherwise both lie
// below $XDG_DATA_HOME/WireBench (default ~/.local/share/WireBench), in "connections" and
// "runtime". A relative value is made absolute against the working directory at start.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace wb::desktop {

struct DataDirs {
    std::filesystem::path connections;
    std::filesystem::path runtime;
};

// The environment values the rule reads (absent: not set).
struct DataDirEnv {
    std::optional<std::string> data_dir;       // WIREBENCH_DATA_DIR
    std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
    std::optional<std::string> home;           // HOME
    std::filesystem::path working_dir;

    static DataDirEnv from_process();
};

// Fails with "no platform data_dir" when neither the variable nor a home directory names a place.
std::expected<DataDirs, std::string> resolve_data_dirs(const DataDirEnv& env);

}  // namespace wb::desktop
