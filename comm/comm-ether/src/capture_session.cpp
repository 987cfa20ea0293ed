/*
 * Records the frames a driver delivers into a pcap file on a background thread while callers poll
 * the progress. start() opens the driver, writes the file header on the calling thread, then hands
 * driver and file to write_capture, which uses and closes both. The two sides share one State: the
 * writer advances the packet count and may set the error, while the owner raises the stop flag and
 * reads snapshots. Ending a capture goes through halt(), which joins the writer, so count and
 * error no longer change after it.
 */
#include "wirebench/comm/packet_capture.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace wb::comm {

struct PacketCapture::State {
    std::string device;
    std::filesystem::path output_path;
    std::chrono::steady_clock::time_point started;
    std::atomic<std::uint64_t> packets{0};  // written by the writer thread only
    std::atomic<bool> stop{false};
    mutable std::mutex error_mutex;
    std::optional<std::string> error;  // set at most once, by the writer
    std::shared_ptr<FrameWake> wake;
    std::thread writer;

    void set_error(std::string text) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::move(text);
    }

    // Asks the writer to stop, wakes it from its wait for a frame and waits for it.
    void halt() {
        // The flag goes up before the wake-up. In the other order the writer could wake, still
        // read false and go back to waiting.
        stop.store(true);
        if (wake) wake->wake();
        // The joinable test makes a second call harmless: stop() halts the capture, and the
        // destructor of its parameter halts it again.
        if (writer.joinable()) writer.join();
    }
};

namespace {

constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr std::uint32_t kSnapLength = 65535;
constexpr std::size_t kWriteBuffer = 8192;

std::string errno_text(int e) { return std::system_category().message(e); }

// The writer thread: one record per frame, pushed to the file before it is counted.
void write_capture(std::shared_ptr<PacketCapture::State> st, EtherDriverPtr driver, std::FILE* file) {
    std::vector<std::uint8_t> buf(kSnapLength, 0);
    while (!st->stop.load()) {
        auto got = driver->recv_frame(buf);
        if (!got) {
            st->set_error(fmt::format("capture read failed for '{}': {}", st->device, got.error()));
            break;
        }
        // The wait ended without a frame; going round again tests the stop flag.
        if (!*got) continue;
        const auto& frame = **got;
        // The record header is built apart and the frame goes to the file straight from the
        // receive buffer: no copy of the frame per record.
        ByteWriter header(16);
        // Both length fields of the record get the delivered length. A 60-byte frame adds 16 + 60
        // = 76 bytes to the file.
        auto len = static_cast<std::uint32_t>(frame.len);
        header.u32le(frame.ts_sec).u32le(frame.ts_usec).u32le(len).u32le(len);
        const auto data = std::span<const std::uint8_t>(buf).first(frame.len);
        // A short fwrite need not set errno, so it is cleared first; otherwise an older, unrelated
        // error could be reported. If it is still 0 after a failure, EIO stands in.
        errno = 0;
        bool ok = std::fwrite(header.data().data(), 1, header.size(), file) == header.size() &&
                  std::fwrite(data.data(), 1, data.size(), file) == data.size() && std::fflush(file) == 0;
        if (!ok) {
            int e = errno ? errno : EIO;
            st->set_error(fmt::format("write to '{}': {}", st->output_path.string(), errno_text(e)));
            break;
        }
        st->packets.fetch_add(1);
    }
    // Reached after a stop and after either error, so the file is closed once, here. The driver is
    // let go before the thread ends, hence before halt() returns.
    std::fflush(file);
    std::fclose(file);
    driver.reset();
}

}  // namespace

nlohmann::ordered_json to_json(const CaptureStatus& s) {
    nlohmann::ordered_json out;
    out["device"] = s.device;
    out["outputPath"] = s.output_path;
    out["packetCount"] = s.packet_count;
    out["elapsedMs"] = s.elapsed_ms;
    out["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    return out;
}

PacketCapture::PacketCapture(std::shared_ptr<State> state) : state_(std::move(state)) {}
PacketCapture::PacketCapture(PacketCapture&&) noexcept = default;

// The capture being replaced is halted before its state is dropped; otherwise its writer would run
// on with nobody left to stop it. A moved-from capture has a null state_, hence the test.
PacketCapture& PacketCapture::operator=(PacketCapture&& other) noexcept {
    if (this != &other) {
        if (state_) state_->halt();
        state_ = std::move(other.state_);
    }
    return *this;
}

PacketCapture::~PacketCapture() {
    if (state_) state_->halt();
}

std::expected<PacketCapture, std::string> PacketCapture::start(const std::string& device,
                                                               const std::filesystem::path& output_path,
                                                               std::optional<DriverKind> kind) {
    DriverKind k = kind.value_or(detect_driver());
    if (k == DriverKind::None)
        return std::unexpected(std::string(
            "No packet-capture backend available (libpcap or AF_PACKET sockets with CAP_NET_RAW required)"));
    // The adapter is opened before the file, so a failure here leaves an existing recording at
    // that path untouched.
    auto driver = open_raw_device(k, device, FrameFilter::any(), 250, true);
    if (!driver) return std::unexpected(std::move(driver.error()));

    // The "e" asks glibc for close-on-exec, which keeps child processes from inheriting the file.
    std::FILE* file = std::fopen(output_path.c_str(), "wbe");
    if (!file) return std::unexpected(fmt::format("create '{}': {}", output_path.string(), errno_text(errno)));
    std::setvbuf(file, nullptr, _IOFBF, kWriteBuffer);

    // The header names the adapter's own link type: an adapter that is not Ethernet (a tunnel,
    // libpcap's "any") would otherwise be read back as garbage.
    ByteWriter header(24);
    // Format version 2.4; the fields add up to 4 + 2 + 2 + 4 + 4 + 4 + 4 = 24 bytes.
    header.u32le(kPcapMagic).u16le(2).u16le(4).u32le(0).u32le(0).u32le(kSnapLength).u32le((*driver)->link_type());
    errno = 0;
    if (std::fwrite(header.data().data(), 1, header.size(), file) != header.size()) {
        int e = errno ? errno : EIO;
        std::fclose(file);
        return std::unexpected(fmt::format("write pcap header: {}", errno_text(e)));
    }
    if (std::fflush(file) != 0) {
        int e = errno ? errno : EIO;
        std::fclose(file);
        return std::unexpected(fmt::format("flush pcap header: {}", errno_text(e)));
    }

    auto st = std::make_shared<State>();
    st->device = device;
    st->output_path = output_path;
    // The wake handle has to be fetched before the driver moves into the thread. All fields the
    // writer reads are filled before it starts, because it reads them without a lock.
    st->wake = (*driver)->waker();
    st->started = std::chrono::steady_clock::now();
    st->writer = std::thread(write_capture, st, std::move(*driver), file);
    return PacketCapture(std::move(st));
}

CaptureStatus PacketCapture::stop(PacketCapture capture) {
    // Needs a capture that has not been moved from, as state_ is used unchecked.
    capture.state_->halt();
    return capture.status();
}

CaptureStatus PacketCapture::status() const {
    CaptureStatus s;
    s.device = state_->device;
    s.output_path = state_->output_path.string();
    s.packet_count = state_->packets.load();
    // Measured at the call, so it differs between two snapshots even when no packet arrived.
    s.elapsed_ms = duration_ms(std::chrono::steady_clock::now() - state_->started);
    std::lock_guard lock(state_->error_mutex);
    s.error = state_->error;
    return s;
}

}  // namespace wb::comm
