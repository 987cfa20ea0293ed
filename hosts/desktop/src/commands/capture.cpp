// capture_available, list_capture_devices, start_capture, stop_capture and capture_status.

#include "groups.hpp"
#include "wirebench/comm/ether_driver.hpp"
#include "wirebench/desktop/capture.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wb::desktop::commands {

namespace {

std::string ordered_text(const nlohmann::ordered_json& value) { return value.dump(); }

// Creates the capture file new, readable by its owner only (captures carry other machines'
// traffic); an existing file is refused, never truncated.
std::expected<void, std::string> create_exclusive(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        if (e == EEXIST) return std::unexpected(fmt::format("create '{}': the file already exists", path.string()));
        return std::unexpected(fmt::format("create '{}': {}", path.string(), std::strerror(e)));
    }
    ::close(fd);
    return {};
}

}  // namespace

CommandResult capture_available(const CommandArgs&) { return std::string(comm::driver_available() ? "true" : "false"); }

CommandResult list_capture_devices(const CommandArgs&) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& d : comm::list_capture_devices()) out.push_back(comm::to_json(d));
    return ordered_text(out);
}

CommandResult start_capture(const CommandArgs& args) {
    WB_ARG(device, args.text("device"));
    WB_ARG(output_path, args.text("outputPath"));
    WB_ARG(slot, args.capture("state"));
    // Held for the whole start, so two starts never overlap.
    std::lock_guard lock(slot->mutex);
    if (slot->capture) return std::unexpected(std::string("A capture is already running"));

    const std::filesystem::path path(output_path);
    const bool confirmed = slot->confirmed_overwrite == path;
    slot->confirmed_overwrite.reset();
    if (confirmed) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    auto created = create_exclusive(path);
    if (!created) return std::unexpected(std::move(created.error()));

    auto capture = comm::PacketCapture::start(device, path);
    if (!capture) {
        // A failure before the header leaves no file behind.
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) == 0 && !ec) std::filesystem::remove(path, ec);
        return std::unexpected(std::move(capture.error()));
    }
    slot->capture.emplace(std::move(*capture));
    return json_null();
}

CommandResult stop_capture(const CommandArgs& args) {
    WB_ARG(slot, args.capture("state"));
    std::optional<comm::PacketCapture> capture;
    {
        std::lock_guard lock(slot->mutex);
        capture = std::exchange(slot->capture, std::nullopt);
    }
    if (!capture) return std::unexpected(std::string("No capture is running"));
    // Joined outside the lock: a status request meanwhile finds the slot empty.
    return ordered_text(comm::to_json(comm::PacketCapture::stop(std::move(*capture))));
}

CommandResult capture_status(const CommandArgs& args) {
    WB_ARG(slot, args.capture("state"));
    std::lock_guard lock(slot->mutex);
    if (!slot->capture) return json_null();
    return ordered_text(comm::to_json(slot->capture->status()));
}

}  // namespace wb::desktop::commands
