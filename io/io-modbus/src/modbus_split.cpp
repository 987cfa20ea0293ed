/*
 * Turns Modbus variables into byte spans per slave and area, and a span back into the start and
 * quantity of a request. modbus_plan groups the variables by key and hands each group to one of
 * three planners: one that bridges small gaps, one for plain bit areas and one for plain register
 * areas. They pass their spans to the sink, together with indexes into the variable list.
 * modbus_plan_reads runs the same planning on its own and must take the builder's result last,
 * after every span has gone through the sink.
 */
#include "modbus_split.hpp"

#include "wirebench/core/varcontroller/drivers.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace wb::io::modbus {

namespace {

using poller::SpanItem;
using poller::SpanPurpose;
using poller::SpanSink;

// Both bounds are exclusive: a value equal to the limit already starts a new span.
struct Limits {
    std::int64_t extent = 0;  // bits for the bit areas, bytes for the register areas
    std::int64_t gap = 0;     // bytes
};

// Indexed by [write mode][area code].
constexpr Limits kLimits[2][4] = {
    {{2000, 100}, {2000, 100}, {250, 10}, {250, 10}},
    {{250, 10}, {1000, 8}, {250, 10}, {100, 2}},
};

// A register variable that cannot share a span with others is read on its own.
constexpr std::uint64_t kShareRegisters = 125;

// Orders by byte and then by bit; the stable sort keeps variables at the same position in input
// order.
void sort_items(std::vector<SpanItem>& items) {
    std::stable_sort(items.begin(), items.end(), [](const SpanItem& a, const SpanItem& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.bit < b.bit;
    });
}

// Walks the sorted items and closes the span when the next one starts too far from the span's
// first item or leaves too wide a hole after the previous one. The loop relies on close_span
// leaving `current` empty, since the next item is pushed into the same vector.
void plan_optimized(const ModbusKey& key, std::vector<SpanItem>& items, std::span<const ModbusVariable> vars,
                    SpanPurpose purpose, SpanSink<ModbusKey>& sink) {
    sort_items(items);
    const bool bits = is_bit_area(key.area);
    const Limits limits = kLimits[purpose == SpanPurpose::Write][static_cast<int>(key.area)];
    std::vector<SpanItem> current;
    for (const auto& it : items) {
        if (!current.empty()) {
            // Measured from start to start, in bits for bit areas: items 250 bytes apart give
            // 2000, which closes a span whose extent is 2000.
            std::int64_t reach = static_cast<std::int64_t>(it.offset - current.front().offset);
            if (bits) reach *= 8;
            const SpanItem& last = current.back();
            // A 32-bit variable at byte 10 ends at 14, so one at byte 24 has distance 10 and no
            // longer joins under a gap of 10.
            const auto last_end = static_cast<std::int64_t>(last.offset + vars[last.var_index].size_in_bits / 8);
            // Signed, because an item may start before the previous one ends; a negative distance
            // counts as no gap.
            const std::int64_t distance = static_cast<std::int64_t>(it.offset) - last_end;
            if (reach >= limits.extent || distance >= limits.gap) sink.close_span(key, current);
        }
        current.push_back(it);
    }
    sink.close_span(key, current);
}

// Bit areas without gap merging: runs of the bytes that variables occupy (every byte from a
// variable's first bit to its last, so a value wider than one byte is read whole), each run at
// most one request long. A variable too large for one request goes through close_span, which
// reports it.
void plan_plain_bits(const ModbusKey& key, std::vector<SpanItem>& items, std::span<const ModbusVariable> vars,
                     SpanPurpose purpose, SpanSink<ModbusKey>& sink) {
    sort_items(items);
    const std::uint64_t max = modbus_max_span_length(purpose);
    // First byte after the variable. With offset 3, bit 6 and 4 bits this is 3 + (6 + 4 + 7) / 8 =
    // 5, so bytes 3 and 4 are read; the lower bound of 1 gives even an empty variable a byte.
    auto end_of = [&](const SpanItem& it) {
        return it.offset + std::max<std::uint64_t>((std::uint64_t{it.bit} + vars[it.var_index].size_in_bits + 7) / 8, 1);
    };
    std::vector<SpanItem> chunk;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    auto flush = [&] {
        if (chunk.empty()) return;
        sink.add_span(key, chunk, poller::SpanRange{first, end - first});
        chunk.clear();
    };
    for (const auto& it : items) {
        const std::uint64_t it_end = end_of(it);
        // An item starting exactly at `end` continues the run, while one unused byte between them
        // splits it. The second test looks ahead, so a span may reach `max` bytes but not pass it.
        if (!chunk.empty() && (it.offset > end || std::max(end, it_end) - first > max)) flush();
        if (chunk.empty()) {
            first = it.offset;
            end = it_end;
        }
        // A later item can end earlier than one before it, so the end must not move back.
        end = std::max(end, it_end);
        chunk.push_back(it);
    }
    flush();
}

// Register areas without gap merging: runs of registers that variables use, each cut into spans
// of at most 124 registers starting at the lowest register still to read.
void plan_plain_registers(const ModbusKey& key, const std::vector<SpanItem>& items,
                          std::span<const ModbusVariable> vars, SpanSink<ModbusKey>& sink) {
    struct Reg {
        std::uint64_t first = 0;
        std::uint64_t count = 0;
    };
    // Both tables are indexed by var_index and therefore cover all variables, though only the
    // slots of this group are filled.
    std::vector<Reg> regs(vars.size());
    std::vector<SpanItem> item_of(vars.size());
    // register -> items using it, in input order
    std::map<std::uint64_t, std::vector<std::uint32_t>> users;
    for (const auto& it : items) {
        const ModbusVariable& v = vars[it.var_index];
        item_of[it.var_index] = it;
        // Byte 6, bit 3 with 16 bits starts at bit 51 and ends at bit 66, so it uses registers 3
        // and 4.
        const std::uint64_t first_bit = 8 * v.offset + v.bit;
        const std::uint64_t f = first_bit / 16;
        const std::uint64_t last = (first_bit + v.size_in_bits - 1) / 16;
        regs[it.var_index] = Reg{f, last - f + 1};
        if (last - f + 1 >= kShareRegisters) {
            // Too large to share: a span of its own (or, beyond one request, the reason why not).
            std::vector<SpanItem> alone{it};
            sink.close_span(key, alone);
            // Leaving `users` untouched keeps the large variable from joining neighbouring
            // registers into one run.
            continue;
        }
        for (std::uint64_t r = f; r <= last; ++r) users[r].push_back(it.var_index);
    }
    auto run_begin = users.begin();
    while (run_begin != users.end()) {
        // The map is ordered by register, so registers 3, 4, 5 and 9 give the runs 3 to 5 and 9.
        auto run_end = std::next(run_begin);
        while (run_end != users.end() && run_end->first == std::prev(run_end)->first + 1) ++run_end;
        // The run's items in order of first use.
        std::vector<std::uint32_t> pending;
        // A variable is listed under each register it uses, but must be planned once.
        std::set<std::uint32_t> seen;
        for (auto r = run_begin; r != run_end; ++r)
            for (auto v : r->second)
                if (seen.insert(v).second) pending.push_back(v);
        while (!pending.empty()) {
            std::uint64_t base = regs[pending.front()].first;
            for (auto v : pending) base = std::min(base, regs[v].first);
            std::vector<SpanItem> taken;
            std::vector<std::uint32_t> rest;
            for (auto v : pending) {
                // With base 100, a single register at 223 gives 124 and fits, while one at 224
                // gives 125 and waits for the next pass. A long item may be put off while a
                // shorter one that starts later is taken.
                if (regs[v].first + regs[v].count - base < kShareRegisters) {
                    taken.push_back(item_of[v]);
                } else {
                    rest.push_back(v);
                }
            }
            pending = std::move(rest);
            if (taken.empty()) break;  // cannot happen: the item at the base always fits
            // Variables within one register are still in input order here, not in order of byte
            // and bit.
            sort_items(taken);
            sink.close_span(key, taken);
        }
        run_begin = run_end;
    }
}

}  // namespace

ModbusVariable modbus_poll_variable(const ModbusVarAddr& addr, bool ignore_slave_id) {
    ModbusVariable v;
    v.name = addr.name;
    v.type_name = addr.type_name;
    v.key.slave = ignore_slave_id ? 0 : addr.slave;
    v.key.area = addr.area;
    v.size_in_bits = addr.size_in_bits;
    if (is_bit_area(addr.area)) {
        // Bit address 19 becomes byte 2, bit 3.
        v.offset = addr.address / 8;
        v.bit = static_cast<std::uint8_t>(addr.address % 8);
    } else {
        // Register 5 with bit 9 starts at bit 89, which is byte 11, bit 1.
        const std::uint64_t first_bit = 16 * std::uint64_t{addr.address} + addr.bit;
        v.offset = first_bit / 8;
        v.bit = static_cast<std::uint8_t>(first_bit % 8);
    }
    return v;
}

std::uint64_t modbus_max_span_length(SpanPurpose purpose) {
    return purpose == SpanPurpose::Read ? kMaxReadRegisters * 2 : kMaxWriteRegisters * 2;
}

// Keeps `keys` and `groups` parallel, so index g means the same group in both. With optimize_gaps
// both kinds of area take the same planner; without it they part by area.
void modbus_plan(std::span<const ModbusVariable> vars, bool optimize_gaps, bool ignore_slave_id, SpanPurpose purpose,
                 SpanSink<ModbusKey>& sink) {
    std::vector<ModbusKey> keys;
    std::vector<std::vector<SpanItem>> groups;
    for (std::uint32_t i = 0; i < vars.size(); ++i) {
        ModbusKey k = vars[i].key;
        // Variables of different slaves then share a group, even if the caller left the slave in
        // their keys.
        if (ignore_slave_id) k.slave = 0;
        auto it = std::find(keys.begin(), keys.end(), k);
        // Taken before the push_back, which may invalidate the iterator. For a new key it equals
        // the old size, which is the index the new group is about to get.
        std::size_t g = static_cast<std::size_t>(it - keys.begin());
        if (it == keys.end()) {
            keys.push_back(k);
            groups.emplace_back();
        }
        SpanItem item;
        item.var_index = i;
        item.offset = vars[i].offset;
        item.bit = vars[i].bit;
        groups[g].push_back(item);
    }
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const ModbusKey& key = keys[g];
        if (optimize_gaps) {
            plan_optimized(key, groups[g], vars, purpose, sink);
        } else if (is_bit_area(key.area)) {
            plan_plain_bits(key, groups[g], vars, purpose, sink);
        } else {
            plan_plain_registers(key, groups[g], vars, sink);
        }
    }
}

namespace {

// Rules for the standalone planner. A KeyId is an index into the key list, so ids must come from
// PlanOwner::intern on the same vector.
class PlanRules final : public poller::SpanRules {
public:
    explicit PlanRules(const std::vector<ModbusKey>& keys) : keys_(keys) {}
    poller::SplitLimits limits(poller::KeyId) const override { return {}; }
    poller::SpanRange finish(poller::KeyId k, poller::SpanRange r) const override {
        return poller::align_span_even(static_cast<std::uint8_t>(keys_[k].area), r);
    }
    std::uint64_t max_length(poller::KeyId, SpanPurpose purpose) const override {
        return modbus_max_span_length(purpose);
    }

private:
    // Held by reference, so the vector must outlive the rules; keys added later are visible here
    // too.
    const std::vector<ModbusKey>& keys_;
};

// Gives each distinct key its position in `keys` as id. Keys are only appended, so an id once
// given stays valid. The function is static and takes `self` as a void pointer so that it can be
// passed as a plain function pointer.
struct PlanOwner {
    std::vector<ModbusKey>* keys;
    static poller::KeyId intern(void* self, const ModbusKey& key) {
        auto& keys = *static_cast<PlanOwner*>(self)->keys;
        auto it = std::find(keys.begin(), keys.end(), key);
        if (it != keys.end()) return static_cast<poller::KeyId>(it - keys.begin());
        keys.push_back(key);
        return static_cast<poller::KeyId>(keys.size() - 1);
    }
};

}  // namespace

ModbusPlan modbus_plan_reads(std::span<const ModbusVarAddr> addresses, bool optimize_gaps, bool ignore_slave_id,
                             bool write_mode) {
    ModbusPlan plan;
    std::vector<ModbusVariable> vars;
    vars.reserve(addresses.size());
    for (const auto& a : addresses) vars.push_back(modbus_poll_variable(a, ignore_slave_id));
    // The splitter's view uses key ids of its own; the planner only reads their offsets and sizes.
    std::vector<poller::SpanVar> span_vars;
    span_vars.reserve(vars.size());
    PlanOwner owner{&plan.keys};
    // One entry per variable in the same order, so a var_index from modbus_plan fits both lists.
    // This loop also interns the keys, and planning then finds the same ids again.
    for (const auto& v : vars) {
        poller::SpanVar s;
        s.key = PlanOwner::intern(&owner, v.key);
        s.offset = v.offset;
        s.bit = v.bit;
        s.size_in_bits = v.size_in_bits;
        span_vars.push_back(s);
    }
    const PlanRules rules(plan.keys);
    const SpanPurpose purpose = write_mode ? SpanPurpose::Write : SpanPurpose::Read;
    poller::SpanBuilder builder(span_vars, rules, purpose);
    SpanSink<ModbusKey> sink(builder, &PlanOwner::intern, &owner);
    modbus_plan(vars, optimize_gaps, ignore_slave_id, purpose, sink);
    plan.split = builder.take();
    return plan;
}

ModbusRequest modbus_span_request(const ModbusKey& key, std::uint64_t start, std::uint64_t length) {
    ModbusRequest r;
    r.key = key;
    if (is_bit_area(key.area)) {
        // Bytes 3 and 4 of a bit area become start 24 and quantity 16.
        r.start = static_cast<std::uint16_t>(start * 8);
        r.quantity = static_cast<std::uint16_t>(length * 8);
    } else {
        // Bytes 10 to 13 become register 5 and quantity 2. Start and length should be even, as the
        // division drops an odd byte.
        r.start = static_cast<std::uint16_t>(start / 2);
        r.quantity = static_cast<std::uint16_t>(length / 2);
    }
    return r;
}

}  // namespace wb::io::modbus
