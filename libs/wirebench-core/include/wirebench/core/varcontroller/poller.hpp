#pragma once
// The span poller shared by the drivers that address their variables as bytes of numbered
// memory areas (ABx files, ADS index groups, CLX tags, Modbus tables, S7 areas).
//
// A driver describes itself by a PollDriver type:
//
//   struct MyDriver {
//       using Key = ...;                                   // the group key (equality-comparable)
//       using Error = ...;                                 // the driver's error
//       static constexpr ByteOrder kByteOrder = ...;       // default of the .NET type aliases
//       SplitLimits limits(const Key&) const;              // extent, gap, never-merged keys
//       std::string key_text(const Key&) const;            // "N7", "0x4020", "DB10", ...
//       std::string error_text(const Error&) const;        // the error's display text
//       WriteFailure classify_write_error(std::vector<std::string> names, const Error&) const;
//       // optional:
//       SpanRange finish_span(const Key&, SpanRange) const;           // alignment
//       std::uint64_t max_span_length(const Key&, SpanPurpose) const; // bytes per request
//       void plan_spans(std::span<const PollVariable<Key>>, SpanPurpose, SpanSink<Key>&) const;
//   };
//
// and reaches its device through a link (sessions, asynchronous) or a store (simulators,
// synchronous) with span reads and writes:
//
//   Task<std::expected<std::vector<std::uint8_t>, Error>> read_span(const Key&, std::uint64_t start, std::uint64_t length);
//   Task<std::expected<void, Error>> write_span(const Key&, std::uint64_t start, std::span<const std::uint8_t>);
//   (a store: the same without Task)
//
// Everything that does not depend on the key type lives in PollerCore (poller_core.hpp).
//
// Writes never invent bytes: a write request carries the whole byte range of its span, and a
// byte of that range that is neither known from a read or an earlier write nor wholly set by the
// write itself is first read from the device; the write fails with that read's error when the
// read fails.

#include "wirebench/core/task.hpp"
#include "wirebench/core/varcontroller/poller_core.hpp"
#include "wirebench/core/varcontroller/split.hpp"

#include <chrono>
#include <concepts>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace wb::poller {

// Whatever a driver says, no span holds more bytes than this (the memory image keeps a copy of
// every span, and the lengths come from the variable list).
inline constexpr std::uint64_t kMaxSpanLength = 16ull * 1024 * 1024;

// One variable as the driver hands it to the poller: its address already turned into the
// group key, byte offset and bit.
template <class Key>
struct PollVariable {
    std::string name;
    std::string type_name;
    Key key{};
    std::uint64_t offset = 0;
    std::uint8_t bit = 0;
    std::uint32_t size_in_bits = 0;
};

// What a driver's own planner closes its spans into (keys are numbered on the way).
template <class Key>
class SpanSink {
public:
    using Intern = KeyId (*)(void* owner, const Key& key);
    SpanSink(SpanBuilder& builder, Intern intern, void* owner) : builder_(builder), intern_(intern), owner_(owner) {}
    // The items ascending by (offset, bit); empties them.
    void close_span(const Key& key, std::vector<SpanItem>& items) { builder_.close_span(intern_(owner_, key), items); }
    // A span with a range of the planner's choosing (no alignment); empties the items.
    void add_span(const Key& key, std::vector<SpanItem>& items, SpanRange range) {
        builder_.add_span(intern_(owner_, key), items, range);
    }

private:
    SpanBuilder& builder_;
    Intern intern_;
    void* owner_;
};

template <class D>
concept PollDriver = requires(const D& d, const typename D::Key& key, const typename D::Error& err,
                              std::vector<std::string> names) {
    requires std::equality_comparable<typename D::Key>;
    { D::kByteOrder } -> std::convertible_to<ByteOrder>;
    { d.limits(key) } -> std::same_as<SplitLimits>;
    { d.key_text(key) } -> std::convertible_to<std::string>;
    { d.error_text(err) } -> std::convertible_to<std::string>;
    { d.classify_write_error(std::move(names), err) } -> std::same_as<WriteFailure>;
};

namespace detail {
template <class D>
concept HasFinishSpan = requires(const D& d, const typename D::Key& k, SpanRange r) {
    { d.finish_span(k, r) } -> std::same_as<SpanRange>;
};
template <class D>
concept HasMaxSpanLength = requires(const D& d, const typename D::Key& k, SpanPurpose p) {
    { d.max_span_length(k, p) } -> std::convertible_to<std::uint64_t>;
};
template <class D>
concept HasPlanner = requires(const D& d, std::span<const PollVariable<typename D::Key>> v, SpanPurpose p,
                              SpanSink<typename D::Key>& sink) { d.plan_spans(v, p, sink); };
template <class K>
concept Hashable = requires(const K& k) {
    { std::hash<K>{}(k) } -> std::convertible_to<std::size_t>;
};
}  // namespace detail

template <PollDriver D>
class Poller {
public:
    using Key = typename D::Key;
    using Error = typename D::Error;
    using Variable = PollVariable<Key>;

    // `rejected`: results of the variables the driver could not address; they follow the
    // variables' results of every poll, and writes to them fail with their error.
    Poller(D driver, const std::vector<Variable>& variables, std::vector<ValueUpdate> rejected = {})
        : driver_(std::move(driver)), core_(locate(variables), std::move(rejected)) {
        sync_key_texts();
        auto vars = core_.span_vars();
        core_.set_read_spans(plan(vars, variables, SpanPurpose::Read));
    }

    const D& driver() const { return driver_; }
    PollerCore& core() { return core_; }
    const PollerCore& core() const { return core_; }
    const std::vector<ReadSpan>& spans() const { return core_.spans(); }
    const Key& key(KeyId id) const { return keys_[id]; }
    const Key& key_of(const ReadSpan& span) const { return keys_[span.key]; }

    SessionStats& stats() { return core_.stats(); }
    const SessionStats& stats() const { return core_.stats(); }
    void reset_stats() { core_.reset_stats(); }

    // Reads every span in span order, one request each; a failed read becomes its error text.
    template <class Link>
    Task<std::vector<SpanResult>> read_spans(Link& link);

    std::vector<ValueUpdate> decode_spans(std::span<const SpanResult> results) { return core_.decode_spans(results); }
    std::vector<PollRequestBlock> poll_blocks_view() const { return core_.poll_blocks_view(); }
    std::vector<MemoryArea> memory_view() const { return core_.memory_view(); }

    // IoSession::write_values: success or SessionError::Multiple.
    template <class Link>
    Task<SessionResult<void>> write_values_by_name(Link& link, std::vector<WriteRequest> requests);

    // IoSession::write_memory: raw bytes at an absolute offset of memory area `area_index`;
    // success or SessionError::Message.
    template <class Link>
    Task<SessionResult<void>> write_memory_span(Link& link, std::uint64_t area_index, std::uint64_t offset,
                                                std::vector<std::uint8_t> bytes);

    // The simulator side, synchronous over its store (the caller holds the poller's lock).
    // Reads use the store as the device; writes start every span from the store's current
    // bytes, so that what a client wrote since the last read is kept.
    template <class Store>
    std::vector<ValueUpdate> read_store(Store& store);
    template <class Store>
    SessionResult<void> write_store(Store& store, std::vector<WriteRequest> requests);

private:
    class Rules final : public SpanRules {
    public:
        explicit Rules(const Poller& p) : p_(p) {}
        SplitLimits limits(KeyId k) const override { return p_.driver_.limits(p_.keys_[k]); }
        SpanRange finish(KeyId k, SpanRange r) const override {
            if constexpr (detail::HasFinishSpan<D>) return p_.driver_.finish_span(p_.keys_[k], r);
            return r;
        }
        std::uint64_t max_length(KeyId k, SpanPurpose purpose) const override {
            if constexpr (detail::HasMaxSpanLength<D>)
                return std::min<std::uint64_t>(p_.driver_.max_span_length(p_.keys_[k], purpose), kMaxSpanLength);
            return kMaxSpanLength;
        }

    private:
        const Poller& p_;
    };

    std::vector<PollVar> locate(const std::vector<Variable>& variables);
    KeyId intern(const Key& key);
    void sync_key_texts();
    SplitResult plan(std::span<const SpanVar> vars, std::span<const Variable> variables, SpanPurpose purpose);
    void plan_write(WriteBatch& batch);
    // A link's or store's answer to one span read, as the decoder takes it.
    template <class Read>
    SpanResult span_result(Read&& read) const {
        if (read) return SpanResult(std::move(*read));
        return SpanResult(std::unexpect, driver_.error_text(read.error()));
    }
    void span_failed(WriteBatch& batch, std::size_t i, const Error& err) {
        core_.span_failed(batch, i, driver_.classify_write_error(core_.write_span_names(batch, i), err));
    }
    SessionError memory_failure(std::chrono::steady_clock::time_point started, std::string text) {
        kpi_record_write(core_.stats(), elapsed_ms(started), false);
        return SessionError::message(std::move(text));
    }

    D driver_;
    std::vector<Key> keys_;
    std::conditional_t<detail::Hashable<Key>, std::unordered_map<Key, KeyId>, std::monostate> key_index_;
    PollerCore core_;
};

// A simulator's poller: shared by its client tasks and the host, behind its own mutex (taken
// before the store's lock).
template <PollDriver D>
struct SimulatorPoller {
    explicit SimulatorPoller(Poller<D> p) : poller(std::move(p)) {}
    std::mutex mutex;
    Poller<D> poller;
};

// DeviceServer::read_values: every span read from the store and decoded; one read recorded.
template <PollDriver D, class Store>
std::vector<ValueUpdate> server_read_values(SimulatorPoller<D>& sim, Store& store) {
    std::lock_guard lock(sim.mutex);
    return sim.poller.read_store(store);
}

// DeviceServer::write_value: one variable written into the store.
template <PollDriver D, class Store>
SessionResult<void> server_write_by_name(SimulatorPoller<D>& sim, Store& store, std::string_view name,
                                         nlohmann::json value) {
    std::lock_guard lock(sim.mutex);
    std::vector<WriteRequest> batch(1);
    batch[0].name = std::string(name);
    batch[0].value = std::move(value);
    return sim.poller.write_store(store, std::move(batch));
}

// ---------------------------------------------------------------------------------------------

template <PollDriver D>
std::vector<PollVar> Poller<D>::locate(const std::vector<Variable>& variables) {
    std::vector<PollVar> vars;
    vars.reserve(variables.size());
    for (const auto& v : variables) {
        PollVar p;
        p.name = v.name;
        p.type_name = v.type_name;
        p.size_in_bits = v.size_in_bits;
        p.key = intern(v.key);
        p.offset = v.offset;
        p.bit = v.bit;
        p.decoder = find_decoder(v.type_name, D::kByteOrder);
        vars.push_back(std::move(p));
    }
    return vars;
}

template <PollDriver D>
KeyId Poller<D>::intern(const Key& key) {
    // Consecutive variables mostly share their key.
    if (!keys_.empty() && keys_.back() == key) return static_cast<KeyId>(keys_.size() - 1);
    if constexpr (detail::Hashable<Key>) {
        auto [it, added] = key_index_.try_emplace(key, static_cast<KeyId>(keys_.size()));
        if (added) keys_.push_back(key);
        return it->second;
    } else {
        for (std::size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i] == key) return static_cast<KeyId>(i);
        keys_.push_back(key);
        return static_cast<KeyId>(keys_.size() - 1);
    }
}

template <PollDriver D>
void Poller<D>::sync_key_texts() {
    for (std::size_t i = core_.key_count(); i < keys_.size(); ++i) core_.add_key(std::string(driver_.key_text(keys_[i])));
}

template <PollDriver D>
SplitResult Poller<D>::plan(std::span<const SpanVar> vars, std::span<const Variable> variables, SpanPurpose purpose) {
    const Rules rules(*this);
    if constexpr (detail::HasPlanner<D>) {
        SpanBuilder builder(vars, rules, purpose);
        auto intern_fn = +[](void* owner, const Key& key) {
            auto* self = static_cast<Poller*>(owner);
            const KeyId id = self->intern(key);
            self->sync_key_texts();
            return id;
        };
        SpanSink<Key> sink(builder, intern_fn, this);
        driver_.plan_spans(variables, purpose, sink);
        return builder.take();
    } else {
        (void)variables;
        return split_spans(vars, rules, purpose);
    }
}

template <PollDriver D>
void Poller<D>::plan_write(WriteBatch& batch) {
    if (batch.matched.empty()) return;
    auto vars = core_.batch_span_vars(batch);
    std::vector<Variable> variables;
    if constexpr (detail::HasPlanner<D>) {
        variables.reserve(batch.matched.size());
        for (auto m : batch.matched) {
            const PollVar& p = core_.variables()[m];
            Variable v;
            v.name = p.name;
            v.type_name = p.type_name;
            v.key = keys_[p.key];
            v.offset = p.offset;
            v.bit = p.bit;
            v.size_in_bits = p.size_in_bits;
            variables.push_back(std::move(v));
        }
    }
    core_.set_write_spans(batch, plan(vars, variables, SpanPurpose::Write));
}

template <PollDriver D>
template <class Link>
Task<std::vector<SpanResult>> Poller<D>::read_spans(Link& link) {
    std::vector<SpanResult> results;
    results.reserve(core_.spans().size());
    for (const auto& span : core_.spans()) {
        auto read = co_await link.read_span(keys_[span.key], span.start, span.length);
        results.push_back(span_result(std::move(read)));
    }
    co_return results;
}

template <PollDriver D>
template <class Link>
Task<SessionResult<void>> Poller<D>::write_values_by_name(Link& link, std::vector<WriteRequest> requests) {
    auto batch = core_.begin_write(std::move(requests));
    if (!batch) co_return SessionResult<void>{};
    plan_write(*batch);
    for (std::size_t i = 0; i < batch->spans.size() && !batch->stopped; ++i) {
        auto prepared = core_.prepare_span_write(*batch, i, std::nullopt);
        if (!prepared) continue;
        const Key& key = keys_[prepared->key];
        if (prepared->needs_read()) {
            const std::uint64_t length = prepared->bytes.size();
            auto current = co_await link.read_span(key, prepared->start, length);
            if (!current) {
                span_failed(*batch, i, current.error());
                continue;
            }
            if (!core_.complete_span_write(*batch, i, *prepared, *current)) continue;
        }
        const std::span<const std::uint8_t> bytes(prepared->bytes);
        auto sent = co_await link.write_span(key, prepared->start, bytes);
        if (sent) {
            core_.commit_write(*prepared);
        } else {
            span_failed(*batch, i, sent.error());
        }
    }
    co_return core_.finish_write(*batch);
}

template <PollDriver D>
template <class Link>
Task<SessionResult<void>> Poller<D>::write_memory_span(Link& link, std::uint64_t area_index, std::uint64_t offset,
                                                       std::vector<std::uint8_t> bytes) {
    const auto area = core_.check_memory_write(area_index, offset, bytes.size());
    if (!area) co_return std::unexpected(area.error());
    const KeyId id = *area;
    const auto started = std::chrono::steady_clock::now();
    const Rules rules(*this);
    SpanRange range{offset, bytes.size()};
    const SpanRange aligned = rules.finish(id, range);
    if (aligned.start <= offset && aligned.end() >= range.end()) range = aligned;
    const std::uint64_t max = rules.max_length(id, SpanPurpose::Write);
    if (range.length > max) co_return fail_message(memory_write_too_long_text(range.length, max));

    PreparedWrite w = core_.prepare_memory_write(id, range, offset, bytes);
    const Key& key = keys_[id];
    if (w.needs_read()) {
        const std::uint64_t length = w.bytes.size();
        auto current = co_await link.read_span(key, w.start, length);
        if (!current) co_return std::unexpected(memory_failure(started, driver_.error_text(current.error())));
        if (!PollerCore::complete_from(w, *current))
            co_return std::unexpected(memory_failure(started, short_reply_text(current->size(), w.bytes.size())));
    }
    const std::span<const std::uint8_t> out(w.bytes);
    auto sent = co_await link.write_span(key, w.start, out);
    if (!sent) co_return std::unexpected(memory_failure(started, driver_.error_text(sent.error())));
    core_.commit_write(w);
    kpi_record_write(core_.stats(), elapsed_ms(started), true);
    co_return SessionResult<void>{};
}

template <PollDriver D>
template <class Store>
std::vector<ValueUpdate> Poller<D>::read_store(Store& store) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<SpanResult> results;
    results.reserve(core_.spans().size());
    for (const auto& span : core_.spans()) {
        results.push_back(span_result(store.read_span(keys_[span.key], span.start, span.length)));
    }
    auto values = core_.decode_spans(results);
    bool ok = true;
    for (std::size_t i = 0; i < core_.variables().size(); ++i) ok = ok && values[i].ok;
    kpi_record_read(core_.stats(), elapsed_ms(started), ok);
    return values;
}

template <PollDriver D>
template <class Store>
SessionResult<void> Poller<D>::write_store(Store& store, std::vector<WriteRequest> requests) {
    auto batch = core_.begin_write(std::move(requests));
    if (!batch) return {};
    plan_write(*batch);
    for (std::size_t i = 0; i < batch->spans.size() && !batch->stopped; ++i) {
        const ReadSpan& span = batch->spans[i];
        const Key& key = keys_[span.key];
        auto current = store.read_span(key, span.start, span.length);
        std::optional<std::span<const std::uint8_t>> base;
        if (current && current->size() == span.length) base = std::span<const std::uint8_t>(*current);
        auto prepared = core_.prepare_span_write(*batch, i, base);
        if (!prepared) continue;
        if (prepared->needs_read()) {
            // The store did not give the span's bytes: the write would have to invent them.
            if (!current) {
                span_failed(*batch, i, current.error());
                continue;
            }
            if (!core_.complete_span_write(*batch, i, *prepared, *current)) continue;
        }
        auto sent = store.write_span(key, prepared->start, std::span<const std::uint8_t>(prepared->bytes));
        if (sent) {
            core_.commit_write(*prepared);
        } else {
            span_failed(*batch, i, sent.error());
        }
    }
    return core_.finish_write(*batch);
}

}  // namespace wb::poller
