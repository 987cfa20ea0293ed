#include "clx_session.hpp"
#include "sim/clx_sim.hpp"
#include "wirebench/io/clx/server.hpp"

#include "wirebench/core/frame.hpp"

#include <fmt/format.h>

#include <memory>

namespace wb::io::clx {

namespace {

// The store as the core poller's device.
struct StoreAccess {
    ClxTagStore& store;
    std::expected<Bytes, ClxError> read_span(const std::string& base, std::uint64_t start, std::uint64_t length) {
        return clx_sim_read_block(store, base, start, length);
    }
    std::expected<void, ClxError> write_span(const std::string& base, std::uint64_t start,
                                             std::span<const std::uint8_t> bytes) {
        return clx_sim_write_block(store, base, start, bytes);
    }
};

class ClxSimServer final : public DeviceServer {
public:
    ClxSimServer(std::unique_ptr<ClxTagStore> store, ClxPoller plan, RequestLogPtr log)
        : store_(std::move(store)), plan_(std::move(plan)), log_(std::move(log)) {}

    Task<void> serve(CommPtr link, bool quiet) override;

    std::vector<ValueUpdate> read_values() override {
        StoreAccess access{*store_};
        return poller::server_read_values(plan_, access);
    }

    SessionResult<void> write_value(const WriteRequest& write) override {
        StoreAccess access{*store_};
        return poller::server_write_by_name(plan_, access, write.name, write.value);
    }

private:
    // The answer to one encapsulation message, or none; data requests carry their log row.
    std::optional<FrameAnswer> answer(const EnipFrame& msg, std::size_t& connection_size);
    Bytes dispatch(ByteView request, std::size_t max_reply, std::size_t* opened);

    std::unique_ptr<ClxTagStore> store_;
    poller::SimulatorPoller<ClxDriver> plan_;
    RequestLogPtr log_;
};

Bytes ClxSimServer::dispatch(ByteView request, std::size_t max_reply, std::size_t* opened) {
    DispatchContext ctx;
    ctx.max_reply = max_reply;
    Bytes reply;
    {
        std::lock_guard lock(store_->mutex);
        reply = clx_sim_dispatch(*store_, request, ctx);
    }
    if (opened && ctx.opened_size) *opened = *ctx.opened_size;
    return reply;
}

std::optional<FrameAnswer> ClxSimServer::answer(const EnipFrame& msg, std::size_t& connection_size) {
    EnipFrame out;
    out.command = msg.command;
    out.session = msg.session;
    out.context = msg.context;
    if (msg.command == kEnipRegisterSession) {
        out.session = 1;
        out.data = msg.data;
        return FrameAnswer{enip_encode(out), {}};
    }
    if (msg.command != kEnipSendRRData && msg.command != kEnipSendUnitData) return std::nullopt;

    const Cpf cpf = cpf_parse(msg.data);
    Cpf reply;
    Bytes request;
    std::uint8_t service = 0;
    if (msg.command == kEnipSendRRData) {
        if (const CpfItem* item = cpf_find_item(cpf, kCpfUnconnectedData)) request = item->data;
        service = request.empty() ? 0 : request[0];
        // The connection size a Forward Open asks for applies to the connected messages after it.
        reply.items.push_back({kCpfNull, {}});
        reply.items.push_back({kCpfUnconnectedData, dispatch(request, kSimUnconnectedSize, &connection_size)});
    } else {
        Bytes address;
        if (const CpfItem* item = cpf_find_item(cpf, kCpfConnectedAddress)) address = item->data;
        // The connected address is the 4-byte connection id; echoing anything longer could push
        // the reply past what one frame can say it holds.
        if (address.size() != 4) return std::nullopt;
        Bytes sequence{0, 0};
        if (const CpfItem* item = cpf_find_item(cpf, kCpfConnectedData)) {
            if (item->data.size() >= 2) {
                sequence.assign(item->data.begin(), item->data.begin() + 2);
                request.assign(item->data.begin() + 2, item->data.end());
            }
        }
        service = request.empty() ? 0 : request[0];
        // The sequence count and the CPF around the reply take 2 + 22 bytes of the frame.
        Bytes data = sequence;
        const Bytes r = dispatch(request, connection_size, nullptr);
        data.insert(data.end(), r.begin(), r.end());
        reply.items.push_back({kCpfConnectedAddress, std::move(address)});
        reply.items.push_back({kCpfConnectedData, std::move(data)});
    }
    out.data = cpf_encode(reply);
    return FrameAnswer{enip_encode(out),
                       {"Command", fmt::format("0x{:04X}", msg.command), "Service", fmt::format("0x{:02X}", service)}};
}

Task<void> ClxSimServer::serve(CommPtr link, bool quiet) {
    // The connection size a Forward Open asks for holds for its connection only.
    std::size_t connection_size = kSimUnconnectedSize;
    FrameHandler handle = [this, &connection_size](std::span<const std::uint8_t> frame) {
        return answer(enip_parse(frame), connection_size);
    };
    co_await serve_frames(*link, enip_cut, std::move(handle), *log_, quiet, kEnipMaxFrame);
}

}  // namespace

SessionResult<DeviceServerPtr> clx_create_server(const IoConfig& config, RequestLogPtr log) {
    if (!log) log = request_log_new();
    auto store = std::make_unique<ClxTagStore>();
    // Variables that found no room in the store are reported, and the poller keeps no image of them.
    const ClxRecords records = clx_sim_fill_store(*store, clx_parse_addresses(config.variables));
    DeviceServerPtr server =
        std::make_shared<ClxSimServer>(std::move(store), clx_poller_new(records, config.variables), std::move(log));
    return server;
}

}  // namespace wb::io::clx
