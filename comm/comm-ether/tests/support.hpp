#pragma once
// Shared pieces of the raw-Ethernet tests: the veth pair they run on, tcpdump as an outside
// witness, and a reader for the pcap files it and the capture write.

#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include "wirebench/comm/ether_driver.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wb::test {

using testing::ChildProcess;
using testing::have_program;
using testing::TempDir;

// The test binary moves into a network namespace of its own before the first test and creates
// there a veth pair joining kVeth0 and kVeth1 (IPv6 off, so the wire carries only our frames).
// The namespace, and the pair with it, goes when the process ends.
inline constexpr const char* kVeth0 = "wbe0";
inline constexpr const char* kVeth1 = "wbe1";
inline constexpr const char* kMac0 = "02:00:00:00:00:01";
inline constexpr const char* kMac1 = "02:00:00:00:00:02";

// Empty when the pair exists; else why it could not be made.
const std::string& veth_problem();

// Empty when the driver can be used here; else why not.
std::string driver_problem(comm::DriverKind kind);

std::string kind_name(comm::DriverKind kind);


struct PcapRecord {
    std::uint32_t ts_sec = 0;
    std::uint32_t ts_usec = 0;
    std::vector<std::uint8_t> frame;
};
struct PcapFile {
    std::vector<std::uint8_t> header;  // the 24 header bytes
    std::uint32_t link_type = 0;
    std::vector<PcapRecord> records;
};
// A classic little-endian pcap file; nullopt when it is not one or is cut short.
std::optional<PcapFile> read_pcap(const std::filesystem::path& path);

// tcpdump writing what it sees on `device` to `file` until it has `count` frames.
class Tcpdump {
public:
    Tcpdump(const std::string& device, const std::filesystem::path& file, int count, const std::string& filter = "");
    // True once tcpdump listens; false when it is missing or did not start.
    bool ready() const { return ready_; }
    // Waits for tcpdump to have its frames and end.
    bool finish();

private:
    TempDir dir_;
    ChildProcess proc_;
    bool ready_ = false;
};

// The lines of `tcpdump -r file` (one per packet), empty when tcpdump cannot read it.
std::vector<std::string> tcpdump_read(const std::filesystem::path& file, const std::string& flags = "-nn -e");

}  // namespace wb::test
