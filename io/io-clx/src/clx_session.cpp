/*
 * Builds the poller from parsed address records and runs the session's polls and writes through
 * the client. A poll fetches the bytes of each span, batched or one by one, turns the outcomes
 * into span results in span order, and lets the poller decode them into variable values. Reads
 * also leave the tag types in the client, which later writes of structures depend on.
 */
#include "clx_session.hpp"

#include "wirebench/core/varcontroller/drivers.hpp"

#include <algorithm>
#include <chrono>

namespace wb::io::clx {

poller::SplitLimits ClxDriver::limits(const Key&) const { return poller::kClxLimits; }

// The two spans run in parallel: a record that failed to parse takes its name from the variable at
// the same index.
ClxPoller clx_poller_new(std::span<const std::expected<ClxAddressRecord, std::string>> records,
                         std::span<const VariableDef> variables) {
    std::vector<ClxPoller::Variable> vars;
    std::vector<ValueUpdate> rejected;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        if (!r) {
            ValueUpdate row;
            row.name = variables[i].name;
            row.value = nullptr;
            row.ok = false;
            row.error = r.error();
            rejected.push_back(std::move(row));
            continue;
        }
        ClxPoller::Variable v;
        v.name = r->name;
        v.type_name = r->type_name;
        v.key = r->base;
        // The key is the whole tag, so variables differ only in their bit. Bits 3 and 5 of one tag
        // share a key and offset 0, and one read serves both.
        v.offset = 0;
        v.bit = r->bit.value_or(0);
        v.size_in_bits = r->size_in_bits;
        vars.push_back(std::move(v));
    }
    return ClxPoller(ClxDriver{}, vars, std::move(rejected));
}

std::map<std::string, std::uint16_t> clx_type_map(std::span<const std::expected<ClxAddressRecord, std::string>> records) {
    std::map<std::string, std::uint16_t> types;
    // Bit records add no entry, so a tag used only by its bits can be written only if an earlier
    // read found it to be a structure.
    for (const auto& r : records)
        if (r && !r->bit && r->cip_type) types[r->base] = *r->cip_type;
    return types;
}

ClxSession::ClxSession(ClxClient client, ClxPoller poller, std::map<std::string, std::uint16_t> types, bool batch)
    : SpanSession(std::move(poller)), client_(std::move(client)), types_(std::move(types)), batch_(batch) {}

Task<ClxResult<Bytes>> ClxSession::SpanLink::read_span(const std::string& tag, std::uint64_t, std::uint64_t) {
    auto value = co_await s.client_.read_span(tag);
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return std::move(value->value);
}

// The offset is ignored because every span starts at 0; the bytes go out as the tag's whole value.
Task<ClxResult<void>> ClxSession::SpanLink::write_span(const std::string& tag, std::uint64_t,
                                                       std::span<const std::uint8_t> bytes) {
    std::optional<std::uint16_t> type;
    if (auto it = s.types_.find(tag); it != s.types_.end()) type = it->second;
    co_return co_await s.client_.write_tag(tag, type, bytes);
}

Task<std::vector<ClxResult<Bytes>>> ClxSession::read_batched() {
    const auto& spans = poller_.spans();
    // Placeholder errors, each replaced below by a path error or by the outcome of a batch.
    std::vector<ClxResult<Bytes>> results(spans.size(), std::unexpected(ClxError::other("")));
    std::vector<std::size_t> good;  // span indices whose paths encode
    std::vector<Bytes> paths;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        auto path = client_.encode_path(poller_.key_of(spans[i]));
        if (!path) {
            results[i] = std::unexpected(std::move(path.error()));
            continue;
        }
        good.push_back(i);
        lengths.push_back(path->size());
        paths.push_back(std::move(*path));
    }
    std::size_t first = 0;
    for (std::size_t count : clx_plan_batches(lengths)) {
        const std::span<const Bytes> batch(paths.data() + first, count);
        auto replies = co_await client_.multi_read(batch);
        for (std::size_t j = 0; j < count; ++j) {
            // Maps a reply back to its span. If span 1 of 4 has a bad path, good is {0, 2, 3};
            // with batches of 2 and 1, the second batch has first = 2, and its reply 0 belongs to
            // span 3.
            const std::size_t i = good[first + j];
            auto& r = replies[j];
            if (r) {
                // multi_read sees paths and not tag texts, so the type is noted here, as the
                // client's read_span does for single reads.
                client_.note_type(poller_.key_of(spans[i]), r->type);
                results[i] = std::move(r->value);
            } else {
                results[i] = std::unexpected(std::move(r.error()));
            }
        }
        first += count;
    }
    co_return results;
}

Task<std::vector<ValueUpdate>> ClxSession::poll() {
    const auto started = std::chrono::steady_clock::now();
    const auto& spans = poller_.spans();
    std::vector<ClxResult<Bytes>> reads;
    if (batch_ && spans.size() >= 2) {
        reads = co_await read_batched();
    } else {
        reads.reserve(spans.size());
        SpanLink device{*this};
        for (const auto& span : spans) {
            auto r = co_await device.read_span(poller_.key_of(span), span.start, span.length);
            reads.push_back(std::move(r));
        }
    }
    std::vector<poller::SpanResult> results;
    results.reserve(reads.size());
    for (auto& r : reads) {
        if (r) {
            results.emplace_back(std::move(*r));
        } else {
            // A failed tag becomes an error text in its own slot, and the other tags of the poll
            // keep their values.
            results.emplace_back(std::unexpect, to_string(r.error()));
        }
    }
    auto values = poller_.decode_spans(results);
    // The quality of the read counts the variables read; those with a bad address follow them.
    const auto read = static_cast<std::ptrdiff_t>(poller_.core().variables().size());
    // With 5 variables read and 2 rejected, only the first 5 rows count, so a bad address does not
    // spoil every poll's quality. With no variables read the result is true.
    const bool good = std::all_of(values.begin(), values.begin() + read, [](const ValueUpdate& v) { return v.ok; });
    kpi_record_read(poller_.stats(), elapsed_ms(started), good);
    co_return values;
}

Task<void> ClxSession::close() { co_await client_.close(); }

}  // namespace wb::io::clx
