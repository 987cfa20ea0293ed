/*
 * Each driver struct supplies a key type, an error type, a byte order and the hooks that Poller
 * calls for limits, texts and error classes; most hooks forward to the real per-driver functions,
 * while Modbus also plans its own spans. Device keeps one byte array per key, logs the calls made
 * to it and hands out scripted errors. Link and Store pass span reads and writes on to a Device
 * held by reference, so the Device must outlive them. The free functions at the end build
 * variables, requests and span results for tests.
 */
#pragma once
// Stand-ins for the five span-addressed drivers as the poller sees them (keys, limits,
// alignment, key texts, error classes, the Modbus planner) and a scripted device memory that
// serves as a session's link (asynchronous) or a simulator's store (synchronous).

#include "wirebench/core/varcontroller/drivers.hpp"
#include "wirebench/core/varcontroller/poller.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wb::poller::fake {

// One error of any fake driver: a kind in that driver's own order, its display text and the
// device's codes.
struct Error {
    // Drivers cast this number to their own error enum or compare it with their own kinds, so the
    // same value means different things for different drivers.
    int kind = 0;
    std::string text;
    // ABx uses the low eight bits and S7 the low sixteen, split into two bytes; the others take
    // the number whole.
    std::uint32_t code = 0;
    // Read by the ABx driver alone, as the second status byte.
    std::uint8_t ext = 0;
};

// --- ABx ---------------------------------------------------------------------------------------
struct AbxKey {
    // The type decides alignment and maximum span length; the number matters just for telling
    // files apart and for the key text.
    std::uint8_t file_type = 7;
    std::uint16_t file_number = 7;
    friend bool operator==(const AbxKey&, const AbxKey&) = default;
};
inline constexpr AbxKey kN7{7, 7};
inline constexpr AbxKey kF8{8, 8};
inline constexpr AbxKey kST9{9, 9};

// Abx and Modbus define finish_span and max_span_length. Ads, Clx and S7 leave both out, so Poller
// has to work with drivers of either shape.
struct Abx {
    using Key = AbxKey;
    using Error = fake::Error;
    static constexpr ByteOrder kByteOrder = ByteOrder::LittleEndian;
    SplitLimits limits(const Key&) const { return kAbxLimits; }
    SpanRange finish_span(const Key& k, SpanRange r) const { return abx_align_span(k.file_type, r); }
    std::uint64_t max_span_length(const Key& k, SpanPurpose) const { return abx_max_span_length(k.file_type); }
    std::string key_text(const Key& k) const { return abx_key_text(k.file_type, k.file_number); }
    std::string error_text(const Error& e) const { return e.text; }
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const {
        return abx_classify_write_error(std::move(names), static_cast<AbxErrorKind>(e.kind),
                                        static_cast<std::uint8_t>(e.code), e.ext, e.text);
    }
};

// --- ADS ---------------------------------------------------------------------------------------
struct Ads {
    using Key = std::uint32_t;
    using Error = fake::Error;
    static constexpr ByteOrder kByteOrder = ByteOrder::LittleEndian;
    // Limits depend on the key here: group 0xF005 is marked separate, for example, and 0x4020 has
    // an extent of 99.
    SplitLimits limits(const Key& k) const { return ads_limits(k); }
    std::string key_text(const Key& k) const { return ads_key_text(k); }
    std::string error_text(const Error& e) const { return e.text; }
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const {
        return ads_classify_write_error(std::move(names), static_cast<AdsErrorKind>(e.kind), e.code, e.text);
    }
};

// --- CLX ---------------------------------------------------------------------------------------
enum ClxKind { kClxComm, kClxClosed, kClxProtocol, kClxCip, kClxMessage };

struct Clx {
    using Key = std::string;
    using Error = fake::Error;
    static constexpr ByteOrder kByteOrder = ByteOrder::LittleEndian;
    SplitLimits limits(const Key&) const { return kClxLimits; }
    std::string key_text(const Key& k) const { return k; }
    std::string error_text(const Error& e) const { return e.text; }
    // The CLX driver's own outcome hook: link errors, CIP status 0x02 retried, the rest given up.
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const {
        // A CIP status is the one kind that stores a code in the failure. Status 0x02 is retried
        // and any other status is given up.
        if (e.kind == kClxCip) {
            WriteFailure f(std::move(names), e.code == 0x02 ? WriteErrorClass::Retry : WriteErrorClass::GiveUp, e.text);
            f.code = e.code;
            return f;
        }
        // What remains is either a message, which is given up, or one of comm, closed and
        // protocol, which count as a link fault.
        const auto cls = e.kind == kClxMessage ? WriteErrorClass::GiveUp : WriteErrorClass::LinkFault;
        return WriteFailure(std::move(names), cls, e.text);
    }
};

// --- S7 ----------------------------------------------------------------------------------------
struct S7Key {
    std::uint16_t db = 0;
    // The default area 0x84 is a data block, printed as DB plus the number; for kMerker the number
    // is 0 and the text is just Memory.
    std::uint8_t area = 0x84;
    friend bool operator==(const S7Key&, const S7Key&) = default;
};
inline constexpr S7Key kDB10{10, 0x84};
inline constexpr S7Key kMerker{0, 0x83};

struct S7 {
    using Key = S7Key;
    using Error = fake::Error;
    static constexpr ByteOrder kByteOrder = ByteOrder::BigEndian;
    SplitLimits limits(const Key&) const { return kS7Limits; }
    std::string key_text(const Key& k) const { return s7_key_text(k.db, k.area); }
    std::string error_text(const Error& e) const { return e.text; }
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const {
        // The code is split into high and low byte, so a test writes 0x8304 for the header pair
        // 0x83 and 0x04. For an item error the low byte carries the code, as in 0x0A.
        return s7_classify_write_error(std::move(names), static_cast<S7ErrorKind>(e.kind),
                                       static_cast<std::uint8_t>(e.code >> 8), static_cast<std::uint8_t>(e.code), e.text);
    }
};

// --- Modbus ------------------------------------------------------------------------------------
struct MbKey {
    std::uint8_t slave = 1;
    std::uint8_t table = 3;  // 0 DiscreteInput, 1 Coil, 2 InputRegister, 3 HoldingRegister
    friend bool operator==(const MbKey&, const MbKey&) = default;
};
inline constexpr MbKey kCoils{1, 1};
inline constexpr MbKey kHolding{1, 3};

enum MbKind { kMbComm, kMbClosed, kMbProtocol, kMbException, kMbLost, kMbTimeout, kMbOther };

// The Modbus driver's planner reduced to what the poller relies on: its own grouping (slave 0
// when the slave id is ignored) and limits, close_span for every span, write-mode limits, and a
// plain mode that reads bit tables only where variables begin and drops register variables of
// 125 registers or more.
struct Modbus {
    using Key = MbKey;
    using Error = fake::Error;
    static constexpr ByteOrder kByteOrder = ByteOrder::LittleEndian;
    bool optimize_gaps = true;
    bool ignore_slave_id = false;

    SplitLimits limits(const Key&) const { return SplitLimits{}; }  // the planner has its own
    // Register tables are widened to even byte borders, so start 7 with length 1 becomes start 6
    // with length 2; coils stay as they are.
    SpanRange finish_span(const Key& k, SpanRange r) const { return align_span_even(k.table, r); }
    // The result is in bytes: 250 for a read is 125 registers, 246 for a write is 123.
    std::uint64_t max_span_length(const Key&, SpanPurpose p) const { return p == SpanPurpose::Read ? 250 : 246; }
    std::string key_text(const Key& k) const { return modbus_key_text(k.slave, k.table); }
    std::string error_text(const Error& e) const { return e.text; }
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const {
        switch (e.kind) {
        case kMbException: {
            // Exceptions 5 and 6 are retried; any other exception code gives the write up.
            WriteFailure f(std::move(names), e.code == 5 || e.code == 6 ? WriteErrorClass::Retry : WriteErrorClass::GiveUp,
                           e.text);
            f.code = e.code;
            return f;
        }
        case kMbLost:
        case kMbTimeout: return WriteFailure(std::move(names), WriteErrorClass::Retry, e.text);
        case kMbOther: return WriteFailure(std::move(names), WriteErrorClass::GiveUp, e.text);
        // Reached by comm, closed and protocol errors, which concern the connection and not the
        // single write.
        default: return WriteFailure(std::move(names), WriteErrorClass::LinkFault, e.text);
        }
    }

    void plan_spans(std::span<const PollVariable<Key>> vars, SpanPurpose purpose, SpanSink<Key>& sink) const {
        // Keys and groups run in parallel: groups[n] holds the items of keys[n], in order of first
        // appearance. A linear search is enough and needs nothing but equality from the key.
        std::vector<Key> keys;
        std::vector<std::vector<SpanItem>> groups;
        for (std::uint32_t i = 0; i < vars.size(); ++i) {
            Key k = vars[i].key;
            // Changes the local copy, so the variable keeps its real slave id while the sink sees
            // slave 0. Variables of different slaves with the same table then land in one group.
            if (ignore_slave_id) k.slave = 0;
            auto it = std::find(keys.begin(), keys.end(), k);
            if (it == keys.end()) {
                keys.push_back(k);
                groups.emplace_back();
                // Appending may move the vector's storage and invalidate the old iterator, so it
                // is taken afresh before the index is computed from it.
                it = keys.end() - 1;
            }
            // The item stores the position in vars, which lets later steps find the variable's
            // size after sorting has changed the order.
            groups[static_cast<std::size_t>(it - keys.begin())].push_back(SpanItem{i, vars[i].offset, vars[i].bit});
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            auto& items = groups[g];
            // Both planning modes compare an item with the one before it, so they need ascending
            // offsets. The stable sort keeps items at the same offset and bit in the order given.
            std::stable_sort(items.begin(), items.end(), [](const SpanItem& a, const SpanItem& b) {
                return a.offset != b.offset ? a.offset < b.offset : a.bit < b.bit;
            });
            if (optimize_gaps) {
                plan_optimized(keys[g], items, vars, purpose, sink);
            } else {
                plan_plain(keys[g], items, vars, sink);
            }
        }
    }

private:
    // Walks the sorted items once, collecting neighbours until the next one lies too far from the
    // first or from the previous item. It does not clear the list itself and relies on close_span
    // to leave it empty for the next span.
    static void plan_optimized(const Key& key, const std::vector<SpanItem>& items,
                               std::span<const PollVariable<Key>> vars, SpanPurpose purpose, SpanSink<Key>& sink) {
        const bool bits = key.table <= 1;
        const bool write = purpose == SpanPurpose::Write;
        // Rows are read and write, columns are the table numbers 0 to 3. Extents count bits for
        // tables 0 and 1 and bytes for 2 and 3.
        static constexpr std::int64_t kExtent[2][4] = {{2000, 2000, 250, 250}, {250, 1000, 250, 100}};
        static constexpr std::int64_t kGap[2][4] = {{100, 100, 10, 10}, {10, 8, 10, 2}};
        const std::int64_t extent = kExtent[write][key.table];
        const std::int64_t gap = kGap[write][key.table];
        std::vector<SpanItem> current;
        for (const auto& it : items) {
            if (!current.empty()) {
                std::int64_t reach = static_cast<std::int64_t>(it.offset - current.front().offset);
                // Offsets are in bytes while the extent of a bit table is in bits: 250 bytes from
                // the first item make 2000 and end a read span.
                if (bits) reach *= 8;
                const auto& prev = current.back();
                const auto prev_end = static_cast<std::int64_t>(prev.offset + vars[prev.var_index].size_in_bits / 8);
                // Signed, because an item may begin inside the previous one: after 32 bits at
                // offset 0, an item at offset 2 has distance -2 and joins the span.
                const std::int64_t distance = static_cast<std::int64_t>(it.offset) - prev_end;
                // Both limits are exclusive. When writing holding registers, 16 bits at offset 0
                // end at 2, so an item at 4 has distance 2 and starts a new span, while one at 3
                // would still join. The test comes before the push, so the item that breaks a
                // limit opens the next span.
                if (reach >= extent || distance >= gap) sink.close_span(key, current);
            }
            current.push_back(it);
        }
        // Closes the last span, which the loop leaves open. Groups are created together with their
        // first item, so there is one to close.
        sink.close_span(key, current);
    }

    // Bit tables are collected into runs of adjacent bytes, while each register variable that is
    // kept goes to close_span by itself.
    static void plan_plain(const Key& key, const std::vector<SpanItem>& items, std::span<const PollVariable<Key>> vars,
                           SpanSink<Key>& sink) {
        std::vector<SpanItem> run;
        auto close_run = [&] {
            if (run.empty()) return;
            // Only the bytes where the variables begin.
            const SpanRange range{run.front().offset, run.back().offset - run.front().offset + 1};
            // The range is computed here from the first and last offsets, without regard to
            // variable sizes: items at 3 and 4 give start 3 and length 2. The lambda does not
            // empty run, so the next run starts fresh only if add_span does.
            sink.add_span(key, run, range);
        };
        for (const auto& it : items) {
            if (key.table <= 1) {
                // The same byte or the next one continues a run. Offsets 3, 4 and 6 give two
                // spans, 3 with length 2 and 6 with length 1.
                if (!run.empty() && it.offset > run.back().offset + 1) close_run();
                run.push_back(it);
                continue;
            }
            // Rounds up to whole registers and counts the leading bit offset. 1984 bits at bit 0
            // need 124 registers and are kept; at bit 1 they need 125 and are skipped. The 64-bit
            // sum cannot wrap for a large size.
            const std::uint64_t regs = (std::uint64_t{it.bit} + vars[it.var_index].size_in_bits + 15) / 16;
            if (regs >= 125) continue;
            std::vector<SpanItem> one{it};
            sink.close_span(key, one);
        }
        // Closes the last run of a bit table; for register tables run is empty and this does
        // nothing.
        close_run();
    }
};

// --- A device memory -----------------------------------------------------------------------------

template <class Key>
struct Call {
    char op = 'R';  // R read, W write
    Key key{};
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    // Stays empty for reads.
    std::vector<std::uint8_t> bytes;  // what a write carried
};

template <class Key>
class Device {
public:
    // Calls are logged before the scripted error is looked at, so failed attempts count too.
    // Memory prepared with set or inspected with get leaves no entry.
    std::vector<Call<Key>> calls;
    // A nullopt lets one read pass, so a queue of nullopt followed by an error makes the second
    // read fail.
    std::deque<std::optional<Error>> read_errors;   // consumed one per read; none or nullopt: succeed
    std::deque<std::optional<Error>> write_errors;  // the same for writes
    std::optional<std::size_t> read_cap;            // reads give at most this many bytes

    // Memory grows as needed and does not shrink: two bytes at start 4 make an empty area six
    // bytes long, with zeros in front.
    void set(const Key& key, std::uint64_t start, std::vector<std::uint8_t> bytes) {
        auto& mem = area(key);
        if (mem.size() < start + bytes.size()) mem.resize(static_cast<std::size_t>(start + bytes.size()), 0);
        std::copy(bytes.begin(), bytes.end(), mem.begin() + static_cast<std::ptrdiff_t>(start));
    }
    // Bytes past the end of the stored memory come back as zero, so the result has the requested
    // length even for a key that was not set before.
    std::vector<std::uint8_t> get(const Key& key, std::uint64_t start, std::uint64_t length) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(length), 0);
        const auto& mem = area(key);
        for (std::size_t i = 0; i < out.size(); ++i)
            if (start + i < mem.size()) out[i] = mem[static_cast<std::size_t>(start + i)];
        return out;
    }
    std::vector<Call<Key>> writes() const {
        std::vector<Call<Key>> out;
        for (const auto& c : calls)
            if (c.op == 'W') out.push_back(c);
        return out;
    }
    std::size_t reads() const {
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.op == 'R'; }));
    }

    std::expected<std::vector<std::uint8_t>, Error> read(const Key& key, std::uint64_t start, std::uint64_t length) {
        calls.push_back(Call<Key>{'R', key, start, length, {}});
        // An error uses up its queue entry and returns before the memory is touched.
        if (auto e = next(read_errors)) return std::unexpected(*e);
        auto bytes = get(key, start, length);
        // Cuts the reply but leaves the logged length at what was asked for, which lets a test
        // produce a short reply.
        if (read_cap && bytes.size() > *read_cap) bytes.resize(*read_cap);
        return bytes;
    }
    std::expected<void, Error> write(const Key& key, std::uint64_t start, std::span<const std::uint8_t> bytes) {
        calls.push_back(Call<Key>{'W', key, start, bytes.size(), {bytes.begin(), bytes.end()}});
        // A failed write is logged but leaves the memory unchanged.
        if (auto e = next(write_errors)) return std::unexpected(*e);
        set(key, start, {bytes.begin(), bytes.end()});
        return {};
    }

private:
    static std::optional<Error> next(std::deque<std::optional<Error>>& q) {
        // An empty queue gives the same answer as a queued nullopt, so a device without a script
        // succeeds.
        if (q.empty()) return std::nullopt;
        auto e = std::move(q.front());
        q.pop_front();
        return e;
    }
    // Finds the memory of a key or creates it empty. Creating one may move the list's storage, so
    // the returned reference must not be kept across a call with a new key.
    std::vector<std::uint8_t>& area(const Key& key) {
        for (auto& [k, mem] : areas_)
            if (k == key) return mem;
        areas_.emplace_back(key, std::vector<std::uint8_t>{});
        return areas_.back().second;
    }
    std::vector<std::pair<Key, std::vector<std::uint8_t>>> areas_;
};

// A session's link over the device.
template <class Key>
struct Link {
    Device<Key>& device;
    Task<std::expected<std::vector<std::uint8_t>, Error>> read_span(const Key& key, std::uint64_t start,
                                                                    std::uint64_t length) {
        // The device answers at once, without awaiting anything. Key is a reference parameter, and
        // a coroutine keeps just the reference, so the caller's key must live until the task has
        // run.
        co_return device.read(key, start, length);
    }
    Task<std::expected<void, Error>> write_span(const Key& key, std::uint64_t start, std::span<const std::uint8_t> bytes) {
        // The span does not own its bytes, so the caller's buffer has to stay alive until this
        // body has run and the device has copied them.
        co_return device.write(key, start, bytes);
    }
};

// A simulator's store over the device.
template <class Key>
struct Store {
    // The same Device can serve a Store and a Link, which then share its memory, call log and
    // error queues.
    Device<Key>& device;
    std::expected<std::vector<std::uint8_t>, Error> read_span(const Key& key, std::uint64_t start, std::uint64_t length) {
        return device.read(key, start, length);
    }
    std::expected<void, Error> write_span(const Key& key, std::uint64_t start, std::span<const std::uint8_t> bytes) {
        return device.write(key, start, bytes);
    }
};

// Offset is in bytes, while bit and bits are in bits, so 16 bits at byte 6 are written as 6, 0,
// 16.
template <class Key>
PollVariable<Key> var(std::string name, std::string type, Key key, std::uint64_t offset, std::uint8_t bit,
                      std::uint32_t bits) {
    PollVariable<Key> v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.key = key;
    v.offset = offset;
    v.bit = bit;
    v.size_in_bits = bits;
    return v;
}

inline Error error(int kind, std::string text, std::uint32_t code = 0, std::uint8_t ext = 0) {
    return Error{kind, std::move(text), code, ext};
}

// Keeps the order given and does not merge repeated names. Elements of an initializer list are
// const, so names and values are copied.
inline std::vector<WriteRequest> requests(std::initializer_list<std::pair<std::string, nlohmann::json>> list) {
    std::vector<WriteRequest> out;
    for (const auto& [name, value] : list) {
        WriteRequest r;
        r.name = name;
        r.value = value;
        out.push_back(std::move(r));
    }
    return out;
}

inline SpanResult bytes(std::vector<std::uint8_t> b) { return SpanResult(std::move(b)); }
// The std::unexpect tag builds the error side in place, so the text becomes the failure and not a
// value.
inline SpanResult failed(std::string text) { return SpanResult(std::unexpect, std::move(text)); }

}  // namespace wb::poller::fake
