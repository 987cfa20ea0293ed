/*
 * Turns environment values into the directories of the two stores. The environment and the working
 * directory are read once into a snapshot, and the directories are then worked out from that
 * snapshot alone. That second step is pure path arithmetic: it creates nothing and does not check
 * that a directory exists.
 */
#include "app/data_dir.hpp"

#include "wirebench/core/utf8.hpp"

#include <cstdlib>
#include <system_error>

namespace wb::desktop {

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Empty values, and values that are no text, count as unset.
std::optional<std::string> usable(const std::optional<std::string>& value) {
    if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::filesystem::path absolute_from(const std::filesystem::path& base, const std::string& value) {
    const std::filesystem::path p(value);
    return p.is_absolute() ? p : base / p;
}

}  // namespace

DataDirEnv DataDirEnv::from_process() {
    DataDirEnv env;
    env.data_dir = env_value("WIREBENCH_DATA_DIR");
    env.xdg_data_home = env_value("XDG_DATA_HOME");
    env.home = env_value("HOME");
    // This overload reports a failure through ec instead of throwing; the path is then empty, and
    // a relative value stays relative.
    std::error_code ec;
    env.working_dir = std::filesystem::current_path(ec);
    return env;
}

std::expected<DataDirs, std::string> resolve_data_dirs(const DataDirEnv& env) {
    if (const auto dir = usable(env.data_dir)) {
        // With the working directory /srv and the value "data/../wb", root is /srv/wb and the
        // runtime store /srv/wb/runtime. Normalising works on the text only, so symbolic links are
        // not resolved.
        const auto root = absolute_from(env.working_dir, *dir).lexically_normal();
        return DataDirs{root, root / "runtime"};
    }
    std::filesystem::path base;
    // A relative XDG_DATA_HOME is invalid by its own rules and ignored.
    if (const auto xdg = usable(env.xdg_data_home); xdg && std::filesystem::path(*xdg).is_absolute()) {
        base = *xdg;
    } else if (const auto home = usable(env.home)) {
        base = absolute_from(env.working_dir, *home) / ".local" / "share";
    } else {
        return std::unexpected(std::string("no platform data_dir"));
    }
    const auto root = (base / "WireBench").lexically_normal();
    return DataDirs{root / "connections", root / "runtime"};
}

}  // namespace wb::desktop
