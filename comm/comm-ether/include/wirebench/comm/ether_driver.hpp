#pragma once
// Packet drivers: whole Ethernet frames on one network adapter, for the raw-Ethernet link and for
// packet capture. Two drivers exist on this system:
//
//   - libpcap, loaded on first use (the program runs without it installed);
//   - an AF_PACKET socket, used when libpcap is absent.
//
// Both need the right to open raw sockets (CAP_NET_RAW). A driver knows nothing about what the
// frames carry.

#include "wirebench/core/comm.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::comm {

enum class DriverKind : std::uint8_t {
    Pcap = 0,    // libpcap
    Packet = 1,  // AF_PACKET socket
    None = 2,
};

// "libpcap" or "af_packet" (the name used in log notes); empty for None.
std::string_view driver_name(DriverKind kind);

// Which received frames a link wants. Installed in the driver where it can take it, and applied
// again to every frame by frame_matches.
struct FrameFilter {
    enum class Kind : std::uint8_t { SourceMac = 0, EtherType = 1, DestinationMac = 2, Any = 3 };

    Kind kind = Kind::Any;
    MacAddress mac{};             // SourceMac, DestinationMac
    std::uint16_t ether_type = 0;  // EtherType

    static FrameFilter source_mac(const MacAddress& m);
    static FrameFilter destination_mac(const MacAddress& m);
    static FrameFilter type(std::uint16_t t);
    static FrameFilter any();
    friend bool operator==(const FrameFilter&, const FrameFilter&) = default;
};

// SourceMac: at least 12 bytes and bytes 6..11 equal; EtherType: at least 14 bytes and the
// big-endian value at byte 12 equal; DestinationMac: at least 6 bytes and bytes 0..5 equal;
// Any: always. Never reads past the frame.
bool frame_matches(const FrameFilter& filter, std::span<const std::uint8_t> frame);

// The libpcap filter expression: "ether src 0a:1b:...", "ether dst ...", "ether proto 0x0800";
// empty for Any (no filter installed).
std::string pcap_filter_text(const FrameFilter& filter);

// One classic BPF instruction.
struct BpfInstruction {
    std::uint16_t code = 0;
    std::uint8_t jt = 0;
    std::uint8_t jf = 0;
    std::uint32_t k = 0;
    friend bool operator==(const BpfInstruction&, const BpfInstruction&) = default;
};

// The six-instruction program libpcap compiles for "ether src <mac>" (whole frames accepted).
std::array<BpfInstruction, 6> source_mac_program(const MacAddress& mac);

// The part of an adapter name from the first "{" to the next "}" inclusive, if both are there.
std::optional<std::string> adapter_guid(std::string_view name);

// ---------------------------------------------------------------------------------------------

// Makes a driver's waiting recv_frame return at once. Usable from any thread and valid after the
// driver is gone.
class FrameWake {
public:
    FrameWake();
    ~FrameWake();
    FrameWake(const FrameWake&) = delete;
    FrameWake& operator=(const FrameWake&) = delete;

    void wake();
    // For drivers: the descriptor to wait on, and forgetting earlier wakes.
    int fd() const { return fd_; }
    void clear();

private:
    int fd_ = -1;
};

struct ReceivedFrame {
    std::size_t len = 0;       // bytes placed in the buffer (a longer frame is cut)
    std::uint32_t ts_sec = 0;  // time stamp, seconds since 1970-01-01 UTC
    std::uint32_t ts_usec = 0;
};

// An open frame handle on one adapter. One owner, used by one thread at a time; destroying it
// closes the handle.
class EtherDriver {
public:
    virtual ~EtherDriver() = default;

    // The next frame, nothing when none came within the read timeout or the driver was woken,
    // or an error text.
    virtual std::expected<std::optional<ReceivedFrame>, std::string> recv_frame(std::span<std::uint8_t> buf) = 0;
    // One complete frame, destination MAC first, no frame check sequence.
    virtual std::expected<void, std::string> send_frame(std::span<const std::uint8_t> frame) = 0;
    // The source address written into sent frames: the configured local MAC.
    virtual MacAddress source_mac(const MacAddress& configured) const { return configured; }
    // The pcap link type of the frames this adapter delivers (1 = Ethernet).
    virtual std::uint32_t link_type() const = 0;
    // The handle that interrupts recv_frame.
    virtual std::shared_ptr<FrameWake> waker() const = 0;
};

using EtherDriverPtr = std::unique_ptr<EtherDriver>;

inline constexpr std::uint32_t kLinkTypeEthernet = 1;

// Pcap if libpcap can be loaded, else Packet if this process may open AF_PACKET sockets, else
// None. Worked out once per process; later calls are cheap.
DriverKind detect_driver();
bool driver_available();

// Opens a frame handle on `adapter` with `filter` installed. Blocking: run it off the async
// runtime's threads. `kind` must not be None.
std::expected<EtherDriverPtr, std::string> open_raw_device(DriverKind kind, const std::string& adapter,
                                                           const FrameFilter& filter, std::int32_t read_timeout_ms,
                                                           bool promiscuous);

struct OpenedDriver {
    EtherDriverPtr driver;
    DriverKind kind = DriverKind::None;
};

// What the raw-Ethernet link opens: the detected driver (or `kind` when given), read timeout
// 1 ms, not promiscuous; only adapters that carry Ethernet frames.
std::expected<OpenedDriver, std::string> open_driver(const std::string& adapter, const FrameFilter& filter,
                                                     std::optional<DriverKind> kind = std::nullopt);

// One adapter offered to the user: {"name": ..., "desc": text or null}.
struct CaptureDevice {
    std::string name;
    std::optional<std::string> desc;
    friend bool operator==(const CaptureDevice&, const CaptureDevice&) = default;
};
nlohmann::ordered_json to_json(const CaptureDevice& device);

// The adapters of the detected driver (or of `kind`); empty when there is none. Never fails.
std::vector<CaptureDevice> list_capture_devices(std::optional<DriverKind> kind = std::nullopt);

}  // namespace wb::comm
