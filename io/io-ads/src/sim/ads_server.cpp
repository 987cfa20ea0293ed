#include "ads_poller.hpp"
#include "sim/ads_sim.hpp"
#include "wirebench/io/ads/ams.hpp"
#include "wirebench/io/ads/server.hpp"

#include <fmt/format.h>

namespace wb::ads {

namespace {

constexpr std::size_t kReadChunk = 4096;

// The memory as the host-side poller's device (the caller holds the memory mutex per span).
struct MemoryStore {
    AdsSimMemory& memory;
    AdsResult<std::vector<std::uint8_t>> read_span(const std::uint32_t& group, std::uint64_t start,
                                                   std::uint64_t length) {
        std::lock_guard lock(memory.mutex);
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
    std::vector<std::uint8_t> pending;
    std::vector<std::uint8_t> chunk(kReadChunk);
    while (link->is_connected()) {
        auto got = co_await link->read(chunk);
        if (!got || *got == 0) co_return;
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));

        std::size_t taken = 0;
        while (pending.size() - taken >= kAmsTcpPrefixSize) {
            const auto rest = std::span<const std::uint8_t>(pending).subspan(taken);
            const std::uint32_t length = ams_prefix_length(rest);
            // A length that no request has: the stream can no longer be followed.
            if (length < kAmsHeaderSize || length > kAmsMaxPacket) {
                link->close();
                co_return;
            }
            if (rest.size() < kAmsTcpPrefixSize + length) break;
            const auto packet = rest.subspan(kAmsTcpPrefixSize, length);
            std::vector<std::uint8_t> response;
            {
                std::lock_guard lock(memory_->mutex);
                const std::vector<std::uint8_t> body = ads_sim_handle(*memory_, packet);
                response = ads_sim_build_response(packet, body, false);
            }
            taken += kAmsTcpPrefixSize + length;
            if (!quiet) {
                log_->requests.fetch_add(1);
                const bool enabled = log_->enabled.load();
                std::vector<std::string> row{"Command",
                                             fmt::format("0x{:02X}", ams_command(packet)),
                                             "ReqLen",
                                             std::to_string(kAmsTcpPrefixSize + length),
                                             "RespLen",
                                             std::to_string(response.size())};
                if (!enabled) {
                    row.emplace_back("DisabledReply");
                    row.emplace_back("true");
                }
                request_log_push(*log_, std::move(row));
                if (!enabled) continue;
            }
            auto sent = co_await link->write(response);
            if (!sent) co_return;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    }
}

}  // namespace

SessionResult<DeviceServerPtr> ads_create_server(const IoConfig& config, RequestLogPtr log) {
    if (!log) log = request_log_new();
    auto memory = std::make_unique<AdsSimMemory>();
    AdsParsedVariables placed = ads_sim_place(*memory, config.variables);
    AdsPoller plan = ads_poller_new(placed.addressed, std::move(placed.errors));
    DeviceServerPtr server = std::make_shared<AdsServer>(std::move(memory), std::move(log), std::move(plan));
    return server;
}

}  // namespace wb::ads
