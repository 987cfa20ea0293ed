#pragma once
// Recording every frame seen on one adapter into a classic pcap file (microsecond time stamps,
// little-endian), for study with common packet analysers. A writer thread owns the driver and
// the file; every record reaches the file before it is counted.

#include "wirebench/comm/ether_driver.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace wb::comm {

// JSON: {"device", "outputPath", "packetCount", "elapsedMs", "error" (text or null)}.
struct CaptureStatus {
    std::string device;
    std::string output_path;
    std::uint64_t packet_count = 0;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::string> error;  // the writer's failure; it has ended then
    friend bool operator==(const CaptureStatus&, const CaptureStatus&) = default;
};
nlohmann::ordered_json to_json(const CaptureStatus& status);

class PacketCapture {
public:
    // Opens the adapter in promiscuous mode with the detected driver (or `kind`), creates (or
    // truncates) the file, writes the 24-byte header with the adapter's link type and starts
    // the writer. Fails with the driver's text, "create '{}': {}", "write pcap header: {}" or
    // "flush pcap header: {}"; no file is created when the adapter cannot be opened.
    static std::expected<PacketCapture, std::string> start(const std::string& device,
                                                           const std::filesystem::path& output_path,
                                                           std::optional<DriverKind> kind = std::nullopt);
    // Stops the writer, waits for it and returns the final status.
    static CaptureStatus stop(PacketCapture capture);

    // A snapshot; callable from any thread while the capture runs.
    CaptureStatus status() const;

    PacketCapture(PacketCapture&&) noexcept;
    PacketCapture& operator=(PacketCapture&&) noexcept;
    ~PacketCapture();  // stops the writer like stop()

    struct State;

private:
    explicit PacketCapture(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace wb::comm
