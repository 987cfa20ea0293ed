#pragma once
// The PCCC client: one request at a time over CSP (TCP) or DF1 full duplex (serial lines), and
// the IoSession that polls and writes data-table spans through the core's poller.

#include "abx_poller.hpp"

#include "wirebench/core/comm.hpp"
#include "wirebench/core/frame.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/core/varcontroller/span_session.hpp"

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

    CommPtr link_;
    bool df1_;
    bool crc_;
    PlcFamily family_;
    std::optional<Duration> reply_timeout_;
    FrameBuffer received_;  // CSP bytes read past the last message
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

class AbxSession final : public poller::SpanSession<AbxSession, AbxDriver> {
public:
    AbxSession(AbxClient client, AbxPoller poller, bool swap_words);

    // A DF1 client that timed out in the last poll is given another chance first.
    Task<std::vector<ValueUpdate>> poll() override;
    bool is_connected() const override { return client_.link().is_connected(); }

    const AbxClient& client() const { return client_; }

private:
    friend poller::SpanSession<AbxSession, AbxDriver>;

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
    SpanLink span_device() { return SpanLink{client_, swap_words_}; }

    AbxClient client_;
    bool swap_words_;
};

}  // namespace wb::io::abx
