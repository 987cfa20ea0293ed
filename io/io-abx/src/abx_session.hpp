#pragma once
// The PCCC client: one request at a time over CSP (TCP) or DF1 full duplex (serial lines), and
// the IoSession that polls and writes data-table spans through the core's poller.

#include "abx_poller.hpp"

#include "wirebench/core/comm.hpp"
#include "wirebench/core/io.hpp"

#include <optional>

namespace wb::io::abx {

class AbxClient {
public:
    // `reply_timeout` bounds a whole DF1 exchange (ENQ or ACK chatter cannot hold it open).
    AbxClient(CommPtr link, bool df1, bool crc, PlcFamily family, std::optional<Duration> reply_timeout);

    // CSP: registers the session and keeps its handle. DF1: nothing to do.
    Task<AbxResult<void>> connect();
    // Sends one PCCC command carrying `tns` and gives the decoded reply. Over DF1 a timeout marks
    // the client timed out (later requests fail at once, skipped, until clear_timed_out) and a
    // bad reply drains the line first.
    Task<AbxResult<PcccReply>> request(std::span<const std::uint8_t> command, std::uint16_t tns);

    std::uint16_t take_tns() { return last_tns_ = pccc_next_tns(last_tns_); }
    void clear_timed_out() { timed_out_ = false; }
    bool df1() const { return df1_; }
    PlcFamily family() const { return family_; }
    std::uint32_t session_handle() const { return session_; }
    Comm& link() { return *link_; }
    const Comm& link() const { return *link_; }

private:
    Task<AbxResult<PcccReply>> df1_exchange(std::span<const std::uint8_t> command, std::uint16_t tns);
    Task<AbxResult<PcccReply>> df1_reply(std::uint16_t tns);
    Task<AbxResult<PcccReply>> csp_exchange(std::span<const std::uint8_t> command, std::uint16_t tns);
    Task<AbxResult<Bytes>> read_csp_message();
    Task<AbxResult<void>> read_exact(std::span<std::uint8_t> out);

    CommPtr link_;
    bool df1_;
    bool crc_;
    PlcFamily family_;
    std::optional<Duration> reply_timeout_;
    std::uint32_t session_ = 0;
    std::uint16_t last_tns_ = 0;
    bool timed_out_ = false;
    std::uint64_t timeout_ms_ = 0;
};

// One span read from the start of its first element (the reply cut to the span, words swapped
// when asked), and one span write.
Task<AbxResult<Bytes>> abx_read_span(AbxClient& client, const AbxKey& key, std::uint64_t start, std::uint64_t length,
                                     bool swap_words);
Task<AbxResult<void>> abx_write_span(AbxClient& client, const AbxKey& key, std::uint64_t start,
                                     std::span<const std::uint8_t> bytes, bool swap_words);

class AbxSession final : public IoSession {
public:
    AbxSession(AbxClient client, AbxPoller poller, bool swap_words);

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    Task<std::vector<ValueUpdate>> poll() override;
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override { return client_.link().is_connected(); }
    const SessionStats& stats() const override { return poller_.stats(); }
    void reset_stats() override { poller_.reset_stats(); }
    std::vector<PollRequestBlock> poll_blocks() const override { return poller_.poll_blocks_view(); }
    std::vector<MemoryArea> memory() const override { return poller_.memory_view(); }
    Task<SessionResult<void>> write_memory(std::uint64_t area_index, std::uint64_t offset,
                                           std::vector<std::uint8_t> bytes) override;

    const AbxPoller& poller() const { return poller_; }
    const AbxClient& client() const { return client_; }

private:
    struct SpanLink {
        AbxClient& client;
        bool swap;
        Task<AbxResult<Bytes>> read_span(const AbxKey& key, std::uint64_t start, std::uint64_t length) {
            return abx_read_span(client, key, start, length, swap);
        }
        Task<AbxResult<void>> write_span(const AbxKey& key, std::uint64_t start, std::span<const std::uint8_t> bytes) {
            return abx_write_span(client, key, start, bytes, swap);
        }
    };

    AbxClient client_;
    AbxPoller poller_;
    bool swap_words_;
};

}  // namespace wb::io::abx
