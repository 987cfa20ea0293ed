/*
 * Simulates a controller: clients reach its data tables over DF1 or CSP, while the host reads and
 * writes the same tables by variable name. Both transports unwrap a command, run it through
 * dispatch and wrap the reply. The host side skips the wire and goes through the simulator's
 * poller, with Store as its device. All of them share one memory, guarded by its own mutex, and
 * the factory sizes it from the configured addresses before the server is handed out.
 */
#include "abx_poller.hpp"
#include "sim/abx_sim.hpp"
#include "wirebench/io/abx/system.hpp"

#include "wirebench/core/frame.hpp"

#include <array>
#include <mutex>

namespace wb::io::abx {

namespace {

constexpr std::size_t kDf1ReadChunk = 1024;

class AbxSimServer final : public DeviceServer {
public:
    AbxSimServer(bool df1, bool crc, bool swap_words, RequestLogPtr log, AbxPoller poller)
        : df1_(df1), crc_(crc), swap_words_(swap_words), log_(std::move(log)), sim_(std::move(poller)) {}

    AbxMemory& memory() { return memory_; }

    Task<void> serve(CommPtr link, bool quiet) override {
        if (df1_) return serve_df1(std::move(link), quiet);
        return serve_csp(std::move(link), quiet);
    }

    std::vector<ValueUpdate> read_values() override {
        Store store{*this};
        return poller::server_read_values(sim_, store);
    }

    SessionResult<void> write_value(const WriteRequest& write) override {
        Store store{*this};
        return poller::server_write_by_name(sim_, store, write.name, write.value);
    }

private:
    // The memory as the poller's device; bytes word-swapped so that the host sees what a client
    // with the same setting sees.
    struct Store {
        // Each call locks for one span only, so a client command may run between two spans of the
        // same host read.
        AbxSimServer& s;
        AbxResult<Bytes> read_span(const AbxKey& key, std::uint64_t start, std::uint64_t length) {
            Bytes bytes;
            {
                std::lock_guard lock(s.memory_.mutex);
                bytes = s.memory_.read(key.file_type, key.file_number, start, length);
            }
            // The bytes are a copy by now, so the swap can run after the lock is released.
            if (s.swap_words_) abx_swap_words(bytes, element_bytes(key.file_type));
            return bytes;
        }
        AbxResult<void> write_span(const AbxKey& key, std::uint64_t start, std::span<const std::uint8_t> bytes) {
            Bytes data(bytes.begin(), bytes.end());
            if (s.swap_words_) abx_swap_words(data, element_bytes(key.file_type));
            std::lock_guard lock(s.memory_.mutex);
            // This is the same status and extension a client receives when its write cannot fit
            // into the tables.
            if (!s.memory_.write(key.file_type, key.file_number, start, data)) return std::unexpected(AbxError::status(0xF0, 0x09));
            return {};
        }
    };

    // The lock covers the whole command, so the read and the write of a masked change cannot be
    // split by a host write. The mutex is not recursive: code called from here must not lock it
    // again.
    Bytes dispatch(std::span<const std::uint8_t> command) {
        std::lock_guard lock(memory_.mutex);
        return abx_sim_dispatch(command, memory_);
    }
    // The answer to one CSP message: PCCC commands (logged) and session registrations.
    std::optional<FrameAnswer> answer_csp(std::span<const std::uint8_t> frame) {
        const CspMessage message = csp_parse_header(frame);
        // A registration does not touch the memory and carries an empty log row. Submodes other
        // than 1 and 7 get no answer.
        if (message.submode == 1) return FrameAnswer{csp_register_reply(message), {}};
        if (message.submode != 7) return std::nullopt;
        const auto command = csp_pccc_payload(message.data);
        const Bytes reply = dispatch(command);
        return FrameAnswer{csp_pccc_reply(message, reply), abx_sim_log_row(command)};
    }

    Task<void> serve_df1(CommPtr link, bool quiet);
    Task<void> serve_csp(CommPtr link, bool quiet);

    bool df1_;
    bool crc_;
    bool swap_words_;
    RequestLogPtr log_;
    AbxMemory memory_;
    poller::SimulatorPoller<AbxDriver> sim_;
};

Task<void> AbxSimServer::serve_df1(CommPtr link, bool quiet) {
    Df1Receiver receiver(crc_);
    std::array<std::uint8_t, kDf1ReadChunk> buf{};
    while (link->is_connected()) {
        auto n = co_await link->read(buf);
        if (!n || *n == 0) co_return;
        for (const auto& event : receiver.receive(std::span(buf).first(*n))) {
            // Checksum failures, ACK, NAK and ENQ are the client's business: nothing is repeated.
            if (event.kind != Df1EventKind::Frame) continue;
            // The addresses are exchanged in the reply, so the answer goes back to the sender.
            // Missing address bytes count as 0, and the command is then empty, which dispatch
            // answers with an error reply.
            const std::uint8_t destination = event.data.empty() ? 0 : event.data[0];
            const std::uint8_t source = event.data.size() > 1 ? event.data[1] : 0;
            const auto command = std::span<const std::uint8_t>(event.data).subspan(std::min<std::size_t>(2, event.data.size()));
            // The host's own quiet link is always answered and never logged; a client's command
            // is answered while replies are on, and logged once the answer is out.
            const ReplyGate gate(log_.get(), quiet);
            // The command runs even when replies are switched off, so a write still changes the
            // tables although its client sees only silence.
            const Bytes reply = dispatch(command);
            bool sent = true;
            if (gate.reply()) {
                Bytes message = {source, destination};
                message.insert(message.end(), reply.begin(), reply.end());
                // The acknowledgement and the reply leave in one write, the ACK first, so a client
                // that waits for either finds them in order.
                Bytes out = {kDle, kAck};
                const Bytes frame = df1_encode(message, crc_);
                out.insert(out.end(), frame.begin(), frame.end());
                auto wrote = co_await link->write(out);
                sent = wrote.has_value();
            }
            // The row is recorded even if the write failed; only then does the loop end on the
            // broken link.
            gate.record(abx_sim_log_row(command));
            if (!sent) co_return;
        }
    }
}

Task<void> AbxSimServer::serve_csp(CommPtr link, bool quiet) {
    // The handler holds a plain pointer to this server, so the server must outlive the running
    // coroutine.
    FrameHandler handle = [this](std::span<const std::uint8_t> frame) { return answer_csp(frame); };
    co_await serve_frames(*link, csp_cut, std::move(handle), *log_, quiet, kCspMaxMessage);
}

}  // namespace

// Serial links, including web serial, speak DF1 and all others CSP. The addresses are parsed once,
// and the same entries feed both the poller and the memory sizes, so the tables match what is
// polled. A missing log is replaced by a new one because serve_csp dereferences it.
SessionResult<DeviceServerPtr> abx_create_server(const IoConfig& config, RequestLogPtr log) {
    if (!log) log = request_log_new();
    const AbxSettings s = abx_read_settings(config.settings);
    const bool df1 = config.comm_type == CommType::Serial || config.comm_type == CommType::WebSerial;
    const auto entries = abx_parse_address(config.variables, s.family);
    auto server = std::make_shared<AbxSimServer>(df1, s.crc, s.swap_words, std::move(log),
                                                 abx_poller_new(entries, config.variables));
    {
        std::lock_guard lock(server->memory().mutex);
        abx_sim_size_memory(server->memory(), entries);
    }
    DeviceServerPtr out = server;
    return out;
}

}  // namespace wb::io::abx
