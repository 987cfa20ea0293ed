#pragma once
// SiemensIsoSession and SiemensH1Session: the poller over one of the two links. They differ only
// in the link their jobs run over.

#include "s7_link.hpp"
#include "s7_poller.hpp"

#include "wirebench/core/io.hpp"

#include <algorithm>
#include <chrono>

namespace wb::io::siemens {

template <class Link>
class SiemensSession final : public IoSession {
public:
    SiemensSession(Link link, S7Poller poller) : link_(std::move(link)), poller_(std::move(poller)) {}

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    Task<std::vector<ValueUpdate>> poll() override {
        const auto started = std::chrono::steady_clock::now();
        SpanLink device{link_};
        auto results = co_await poller_.read_spans(device);
        auto values = poller_.decode_spans(results);
        const bool good = std::all_of(values.begin(), values.end(), [](const ValueUpdate& v) { return v.ok; });
        kpi_record_read(poller_.stats(), elapsed_ms(started), good);
        co_return values;
    }
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override {
        SpanLink device{link_};
        co_return co_await poller_.write_values_by_name(device, std::move(writes));
    }
    bool is_connected() const override { return link_.is_connected(); }
    const SessionStats& stats() const override { return poller_.stats(); }
    void reset_stats() override { poller_.reset_stats(); }
    std::vector<PollRequestBlock> poll_blocks() const override { return poller_.poll_blocks_view(); }
    std::vector<MemoryArea> memory() const override { return poller_.memory_view(); }
    Task<SessionResult<void>> write_memory(std::uint64_t area_index, std::uint64_t offset,
                                           std::vector<std::uint8_t> bytes) override {
        SpanLink device{link_};
        co_return co_await poller_.write_memory_span(device, area_index, offset, std::move(bytes));
    }

    const S7Poller& poller() const { return poller_; }
    const Link& link() const { return link_; }

private:
    struct SpanLink {
        Link& link;
        Task<S7Result<std::vector<std::uint8_t>>> read_span(const S7Key& key, std::uint64_t start, std::uint64_t length) {
            return s7_read_span_job(link, key.area, key.db, start, length);
        }
        Task<S7Result<void>> write_span(const S7Key& key, std::uint64_t start, std::span<const std::uint8_t> bytes) {
            return s7_write_span_job(link, key.area, key.db, start, bytes);
        }
    };

    Link link_;
    S7Poller poller_;
};

using SiemensIsoSession = SiemensSession<S7IsoLink>;
using SiemensH1Session = SiemensSession<S7H1Link>;

}  // namespace wb::io::siemens
