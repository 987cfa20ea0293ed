/*
 * Runs a simulated ADS device behind the DeviceServer interface. ads_create_server places the
 * configured variables in a fresh memory, builds a poller plan from what was placed and gives both
 * to AdsServer. Clients reach that memory through serve, which cuts frames off the link and
 * answers them; the host reaches the same memory through read_values and write_value, which run
 * the plan over a MemoryStore. Both paths take the memory's mutex, but the host takes it per span,
 * so client writes can land between two spans of one host read.
 */
#include "ads_poller.hpp"
#include "sim/ads_sim.hpp"
#include "wirebench/io/ads/ams.hpp"
#include "wirebench/io/ads/server.hpp"

#include <fmt/format.h>

namespace wb::io::ads {

namespace {

// The memory as the host-side poller's device (the caller holds the memory mutex per span).
struct MemoryStore {
    AdsSimMemory& memory;
    AdsResult<std::vector<std::uint8_t>> read_span(const std::uint32_t& group, std::uint64_t start,
                                                   std::uint64_t length) {
        std::lock_guard lock(memory.mutex);
        // False skips the handle mapping: the plan already holds the placed groups, such as
        // 0x80001000 for the first symbol.
        return ads_sim_read(memory, group, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length),
                            false);
    }
    AdsResult<void> write_span(const std::uint32_t& group, std::uint64_t start, std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(memory.mutex);
        if (!ads_sim_write(memory, group, static_cast<std::uint32_t>(start), bytes, false))
            return std::unexpected(AdsError::with_code(0x70A));
        return {};
    }
};

class AdsServer final : public DeviceServer {
public:
    AdsServer(std::unique_ptr<AdsSimMemory> memory, RequestLogPtr log, AdsPoller plan)
        : memory_(std::move(memory)), log_(std::move(log)), plan_(std::move(plan)) {}

    Task<void> serve(CommPtr link, bool quiet) override;

    std::vector<ValueUpdate> read_values() override {
        MemoryStore store{*memory_};
        return poller::server_read_values(plan_, store);
    }

    SessionResult<void> write_value(const WriteRequest& write) override {
        MemoryStore store{*memory_};
        return poller::server_write_by_name(plan_, store, write.name, write.value);
    }

private:
    std::unique_ptr<AdsSimMemory> memory_;
    RequestLogPtr log_;
    poller::SimulatorPoller<AdsDriver> plan_;
};

Task<void> AdsServer::serve(CommPtr link, bool quiet) {
    FrameHandler handle = [this](std::span<const std::uint8_t> frame) -> std::optional<FrameAnswer> {
        // The subspan needs a frame no shorter than the prefix; ams_cut sees to that by refusing
        // requests that declare less than a 32-byte packet.
        const auto packet = frame.subspan(kAmsTcpPrefixSize);
        FrameAnswer answer;
        {
            // One lock covers the whole request, so a ReadWrite reads back its own bytes with no
            // host write in between. Formatting the log cells needs no memory and stays outside.
            std::lock_guard lock(memory_->mutex);
            const std::vector<std::uint8_t> body = ads_sim_handle(*memory_, packet);
            answer.reply = ads_sim_build_response(packet, body, false);
        }
        answer.log_cells = {"Command", fmt::format("0x{:02X}", ams_command(packet)), "ReqLen",
                            std::to_string(frame.size()), "RespLen", std::to_string(answer.reply.size())};
        return answer;
    };
    const auto cut = [](std::span<const std::uint8_t> bytes) { return ams_cut(AmsStream::TcpRequests, bytes); };
    co_await serve_frames(*link, cut, std::move(handle), *log_, quiet, kAmsMaxFrame);
}

}  // namespace

SessionResult<DeviceServerPtr> ads_create_server(const IoConfig& config, RequestLogPtr log) {
    if (!log) log = request_log_new();
    auto memory = std::make_unique<AdsSimMemory>();
    AdsParsedVariables placed = ads_sim_place(*memory, config.variables);
    // Built from the placed variables, not the configured ones, because only those carry the
    // groups that symbols were given.
    AdsPoller plan = ads_poller_new(placed.addressed, std::move(placed.errors));
    DeviceServerPtr server = std::make_shared<AdsServer>(std::move(memory), std::move(log), std::move(plan));
    return server;
}

}  // namespace wb::io::ads
