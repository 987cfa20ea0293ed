#pragma once
// The capture slot: the one packet capture the process may run, kept as managed state of the
// window shell and used by the capture commands.

#include "wirebench/comm/packet_capture.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

namespace wb::desktop {

class CaptureSlot {
public:
    // Called by the save dialog when the user confirmed replacing `path`: the next start_capture
    // for exactly this path may remove the existing file. Without it an existing file is never
    // touched.
    void confirm_overwrite(std::filesystem::path path) {
        std::lock_guard lock(mutex);
        confirmed_overwrite = std::move(path);
    }

    std::mutex mutex;
    std::optional<comm::PacketCapture> capture;             // the running (or self-ended) capture
    std::optional<std::filesystem::path> confirmed_overwrite;  // consumed by the next start
};

}  // namespace wb::desktop
