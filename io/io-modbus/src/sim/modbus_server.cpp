#include "modbus_poller.hpp"
#include "sim/modbus_sim.hpp"
#include "wirebench/io/modbus/codec.hpp"
#include "wirebench/io/modbus/server.hpp"
#include "wirebench/io/modbus/system.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"

#include <chrono>

namespace wb::io::modbus {

namespace {

using namespace std::chrono_literals;

// How long the rest of a started frame may keep us waiting.
constexpr Duration kFrameTimeout = std::chrono::seconds(1);
// The silence that ends an RTU frame whose function code does not tell its length.
constexpr Duration kRtuQuiet = std::chrono::milliseconds(50);
constexpr std::size_t kReadChunk = 4096;

// The store as the read plan's device.
struct PlanStore {
    ModbusStore& store;
    std::expected<std::vector<std::uint8_t>, ModbusError> read_span(const ModbusKey& key, std::uint64_t start,
                                                                    std::uint64_t length) {
        return store.read_image(key.area, key.slave, start, length);
    }
    std::expected<void, ModbusError> write_span(const ModbusKey& key, std::uint64_t start,
                                                std::span<const std::uint8_t> bytes) {
        store.write_image(key.area, key.slave, start, bytes);
        return {};
    }
};

class ModbusServer final : public DeviceServer {
public:
    ModbusServer(ModbusFraming framing, bool ignore_slave_id, RequestLogPtr log, ModbusPoller plan)
        : framing_(framing), ignore_slave_id_(ignore_slave_id), log_(std::move(log)), plan_(std::move(plan)) {}

    Task<void> serve(CommPtr link, bool internal) override;

    std::vector<ValueUpdate> read_values() override {
        PlanStore store{store_};
        return poller::server_read_values(plan_, store);
    }

    SessionResult<void> write_value(const WriteRequest& write) override {
        PlanStore store{store_};
        return poller::server_write_by_name(plan_, store, write.name, write.value);
    }

private:
    using Rows = std::vector<std::pair<ReplyGate, std::vector<std::string>>>;

    // Appends the answer to one request to `out` (unless the log holds replies back) and its
    // request-log row to `rows`, recorded once the answers are written.
    void answer(const ModbusFrame& request, std::size_t request_length, bool internal, std::vector<std::uint8_t>& out,
                Rows& rows);

    ServerIdentity identity_;
    ModbusStore store_;
    ModbusFraming framing_;
    bool ignore_slave_id_;
    RequestLogPtr log_;
    poller::SimulatorPoller<ModbusDriver> plan_;
};

void ModbusServer::answer(const ModbusFrame& request, std::size_t request_length, bool internal,
                          std::vector<std::uint8_t>& out, Rows& rows) {
    const std::uint8_t slave = ignore_slave_id_ ? 0 : request.unit;
    PduAnswer pdu;
    {
        std::lock_guard lock(store_.mutex);
        pdu = modbus_sim_handle(store_, slave, request.function, request.data, identity_);
    }
    const ReplyGate gate(log_.get(), internal);
    const std::size_t at = out.size();
    if (pdu.exception != 0) {
        const std::uint8_t code = pdu.exception;
        modbus_append_frame(out, framing_, request.transaction_id, request.unit,
                            static_cast<std::uint8_t>(request.function | 0x80), std::span<const std::uint8_t>(&code, 1));
    } else {
        modbus_append_frame(out, framing_, request.transaction_id, request.unit, request.function, pdu.data);
    }
    if (framing_ == ModbusFraming::Mbap || framing_ == ModbusFraming::Udp) {
        out[at + 2] = static_cast<std::uint8_t>(request.protocol_id >> 8);
        out[at + 3] = static_cast<std::uint8_t>(request.protocol_id);
    }
    const std::size_t length = out.size() - at;
    if (!gate.reply()) out.resize(at);
    if (gate.logged())
        rows.emplace_back(gate, modbus_sim_log_row(request.unit, slave, request.function, request_length, length, pdu, gate));
}

Task<void> ModbusServer::serve(CommPtr link, bool internal) {
    std::vector<std::uint8_t> pending;
    pending.reserve(2 * kReadChunk);
    std::vector<std::uint8_t> chunk(kReadChunk);
    // The answers to every request already buffered, written together: written one by one,
    // each answer after the first would wait (Nagle) for the client's acknowledgement of the
    // one before, which a client that pipelined its requests delays ~40 ms. The request-log rows
    // are recorded after the write.
    std::vector<std::uint8_t> out;
    out.reserve(600);
    Rows rows;
    bool line_quiet = false;
    bool until_quiet = false;
    while (link->is_connected()) {
        // Every complete request that is already buffered is answered first; the bytes they
        // took leave the buffer together afterwards.
        std::size_t taken = 0;
        bool lost = false;
        out.clear();
        rows.clear();
        for (;;) {
            const auto rest = std::span<const std::uint8_t>(pending).subspan(taken);
            ModbusCut cut = extract_frame(framing_, FrameDirection::Request, rest, line_quiet);
            line_quiet = false;
            until_quiet = cut.until_quiet;
            if (cut.stream_lost) {
                lost = true;
                break;
            }
            // A corrupt request is answered by nothing; the line goes on after it.
            if (cut.status == ModbusCut::Status::Complete) answer(cut.frame, cut.consumed, internal, out, rows);
            taken += cut.consumed;
            if (cut.status == ModbusCut::Status::NeedMore) break;
        }
        bool sent = true;
        if (!out.empty()) {
            auto wrote = co_await link->write(out);
            sent = wrote.has_value();
        }
        for (auto& [gate, row] : rows) gate.record_marked(std::move(row));
        if (!sent) co_return;
        if (lost) {
            link->close();
            co_return;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));

        CommResult<std::size_t> got;
        if (pending.empty()) {
            got = co_await link->read(chunk);
        } else {
            // A started frame: its rest must come in time (a whole frame on a serial line takes
            // well under a second even at low baud rates).
            const Duration wait = until_quiet ? kRtuQuiet : kFrameTimeout;
            auto r = co_await with_timeout(link->read(chunk), wait);
            if (!r) {
                if (until_quiet) {
                    line_quiet = true;
                    continue;
                }
                if (framing_ == ModbusFraming::Mbap || framing_ == ModbusFraming::Udp) {
                    // The stream can no longer be followed.
                    link->close();
                    co_return;
                }
                pending.clear();
                continue;
            }
            got = std::move(*r);
        }
        if (!got || *got == 0) co_return;
        pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

}  // namespace

SessionResult<DeviceServerPtr> modbus_create_server(const IoConfig& config, RequestLogPtr log) {
    if (!log) log = request_log_new();
    const ModbusFraming framing = modbus_framing(config.comm_type, config.settings);
    const bool ignore_slave_id = setting_bool_or(config.settings, "ignoreSlaveId", false);
    auto parsed = modbus_parse_address(config.variables, modbus_default_slave(framing));
    auto plan = modbus_poller_new(parsed.addresses, true, ignore_slave_id, std::move(parsed.errors));
    // A UDP connection's stream is spoken to in MBAP like any other.
    const ModbusFraming served = framing == ModbusFraming::Udp ? ModbusFraming::Mbap : framing;
    DeviceServerPtr server = std::make_shared<ModbusServer>(served, ignore_slave_id, std::move(log), std::move(plan));
    return server;
}

}  // namespace wb::io::modbus
