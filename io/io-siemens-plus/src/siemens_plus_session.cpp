/*
 * Sets up an S7 Plus session over a link, then polls and writes tags through it in batches.
 * s7plus_connect opens the link, s7plus_setup creates the session and asks the PLC for its batch
 * limits, and SiemensPlusSession keeps the resulting PlusConnection. That connection holds what
 * the requests share: the sequence number, separate integrity counters for reads and writes, the
 * limits and the addresses whose values could not be decoded. A tag must be read once before it
 * can be written, since the poll learns the datatype the write needs. An item refused by the PLC
 * fails by itself, while a link or decoding error can fail the whole call.
 */
#include "wirebench/io/siemens_plus/session.hpp"

#include "wirebench/core/settings.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/typed_value.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

namespace wb::io::siemens_plus {

namespace {

constexpr std::string_view kAccessField = "SimPlusAccessString";
// The text each address starts with in s7plus_read; it stays if the reply names neither a value
// nor an error for the item.
constexpr std::string_view kNoValue = "no value in the PLC's reply";
// Unlike the text for an undecodable value this one is not remembered, so the item is requested
// again in the next cycle.
constexpr std::string_view kNotReadThisCycle =
    "not read this cycle: a value before it in the same request could not be decoded";

std::string refused_text(std::string_view what, std::uint64_t code) {
    return fmt::format("the PLC refused the {} (error 0x{:X})", what, code);
}

// The result is a view into s and must not outlive the text behind it.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Takes one leading '+', then hex digits only; an "0x" prefix fails at the 'x'.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(d);
        // Checked after each digit, so v stays far below 64 bits however long the text is.
        // "100000000" fails at its ninth digit, while leading zeros do no harm.
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

void write_address_list(ByteWriter& w, const ItemAddress* const* items, std::size_t n) {
    std::uint32_t fields = 0;
    // Besides its lids an address has four numbers: symbol_crc, area, the lid count and sub_area.
    // Two addresses with one lid each give 2 items and 10 fields. The sum must match what
    // s7p_write_item_address writes.
    for (std::size_t i = 0; i < n; ++i) fields += static_cast<std::uint32_t>(items[i]->lids.size() + 4);
    vlq_write_u32(w, static_cast<std::uint32_t>(n));
    vlq_write_u32(w, fields);
    for (std::size_t i = 0; i < n; ++i) s7p_write_item_address(w, *items[i]);
}

// The minimum is signed and the maximum unsigned, so that the limits of both int64 and uint64 fit.
// A negative minimum marks a signed type.
struct IntRange {
    std::int64_t min;
    std::uint64_t max;
};

// None for types that are not integers, which s7plus_write_scalar turns into a refusal.
std::optional<IntRange> integer_range(std::uint8_t type) {
    using T = EDataType;
    switch (static_cast<T>(type)) {
    case T::SInt: return IntRange{-128, 127};
    case T::Int: return IntRange{-32768, 32767};
    case T::DInt: return IntRange{std::numeric_limits<std::int32_t>::min(), 2147483647u};
    case T::LInt: case T::Timespan: return IntRange{std::numeric_limits<std::int64_t>::min(), 9223372036854775807u};
    case T::USInt: case T::Byte: return IntRange{0, 255};
    case T::UInt: case T::Word: return IntRange{0, 65535};
    case T::UDInt: case T::DWord: case T::Rid: case T::Aid: return IntRange{0, 4294967295u};
    case T::ULInt: case T::LWord: case T::Timestamp: return IntRange{0, std::numeric_limits<std::uint64_t>::max()};
    default: return std::nullopt;
    }
}

PlusError cannot_write_as(const nlohmann::json& value, std::string_view what) {
    return PlusError::protocol(fmt::format("cannot write {} as {}", value.dump(), what));
}

}  // namespace

std::uint16_t PlusConnection::next_sequence() {
    // After 65535 comes 1, so 0 is skipped on wrap-around.
    sequence = sequence == 0xFFFF ? 1 : static_cast<std::uint16_t>(sequence + 1);
    return sequence;
}

// Splits dotted hex fields: the first is the area, the rest are the lids. "52.A" gives area 0x52,
// sub_area 0xE98 and the lid 10. One field alone is accepted and leaves the lids empty.
std::expected<ItemAddress, std::string> plus_parse_access_string(const std::string& text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::unexpected(fmt::format("no {} (addressing by symbol name is not supported yet)", kAccessField));
    std::vector<std::uint32_t> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = trimmed.find('.', start);
        const std::string_view piece = trimmed.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty piece does not parse, so "52..A" and a trailing dot are refused instead of
        // yielding a shorter address.
        auto v = parse_hex_u32(trim(piece));
        if (!v)
            return std::unexpected(fmt::format("{} {}: {}", kAccessField, trimmed,
                                               to_string(PlusError::protocol(fmt::format("invalid hex field '{}' in access string", piece)))));
        fields.push_back(*v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    ItemAddress a;
    a.area = fields.front();
    // The text does not contain the sub-area; it follows from the area.
    a.sub_area = (a.area >= 0x50 && a.area <= 0x54) ? 0xE98 : 0x9F6;
    a.lids.assign(fields.begin() + 1, fields.end());
    return a;
}

// The item order matters to the caller: the reply refers to items by their place in this list,
// counted from 1.
Bytes s7plus_read_request(std::uint16_t sequence, std::uint32_t session_id, std::uint32_t integrity,
                          const std::vector<const ItemAddress*>& items) {
    ByteWriter w(64 + items.size() * 12);
    s7p_write_request_header(w, kFunctionGetMultiVariables, sequence, session_id, 0x34);
    // Zero for item requests; the write in s7plus_setup puts the session id in this place.
    w.u32be(0);
    write_address_list(w, items.data(), items.size());
    s7p_write_object_qualifier(w);
    // Comes after the qualifier, and the caller must have advanced its counter for this request.
    vlq_write_u32(w, integrity);
    w.u32be(0);
    return w.take();
}

Bytes s7plus_write_request(std::uint16_t sequence, std::uint32_t session_id, std::uint32_t integrity,
                           std::span<const PlusWriteItem> items) {
    ByteWriter w(64 + items.size() * 16);
    s7p_write_request_header(w, kFunctionSetMultiVariables, sequence, session_id, 0x34);
    w.u32be(0);
    // Pointers into items, used before the function returns, so that the list can be written
    // without copying addresses.
    std::vector<const ItemAddress*> addresses;
    addresses.reserve(items.size());
    for (const auto& item : items) addresses.push_back(&item.address);
    write_address_list(w, addresses.data(), addresses.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The addresses come first as a block, then the values, tied to them by number. Numbers
        // start at 1 because 0 ends the list: two items give 1, value, 2, value, 0.
        vlq_write_u32(w, static_cast<std::uint32_t>(i + 1));
        s7p_write_pvalue(w, items[i].value);
    }
    w.u8(0);
    s7p_write_object_qualifier(w);
    vlq_write_u32(w, integrity);
    w.u32be(0);
    return w.take();
}

// Spreads one batch's reply over the full result list. Item numbers count from 1 within the batch,
// and positions maps them to indexes in results: with positions {0, 3}, item 2 belongs to
// results[3]. A value that cannot be decoded is no error of the whole call; it marks the affected
// items and the call succeeds.
PlusResult<void> s7plus_apply_read_reply(std::span<const std::uint8_t> reply, std::span<const std::size_t> positions,
                                         const std::vector<ItemAddress>& addresses, std::vector<ReadResult>& results,
                                         std::unordered_map<ItemAddress, std::string, ItemAddressHash>& undecodable) {
    PlusReader r(reply);
    if (auto h = s7p_read_response_header(r); !h) return std::unexpected(h.error());
    if (auto seq = r.u16(); !seq) return std::unexpected(seq.error());
    if (auto flags = r.u8(); !flags) return std::unexpected(flags.error());
    if (auto rv = vlq_read_u64(r); !rv) return std::unexpected(rv.error());
    const std::size_t batch = positions.size();
    for (;;) {
        auto item = vlq_read_u32(r);
        if (!item) return std::unexpected(item.error());
        if (*item == 0) break;
        const std::uint32_t k = *item;
        auto value = s7p_read_pvalue(r);
        if (!value) {
            // An item number outside the batch has no slot in positions, so it must not be used as
            // an index.
            if (k >= 1 && k <= batch) {
                const std::string text = fmt::format("the value cannot be decoded, so it is not read again: {}", to_string(value.error()));
                results[positions[k - 1]] = text;
                // k counts from 1, so as an index it already means the item after the failed one.
                // For k = 2 in a batch of 4 the loop covers indexes 2 and 3.
                for (std::size_t j = k; j < batch; ++j) {
                    // A value that has already arrived is kept, in case the reply did not list the
                    // items in order.
                    if (!std::holds_alternative<PValue>(results[positions[j]])) results[positions[j]] = std::string(kNotReadThisCycle);
                }
                // s7plus_read leaves remembered addresses out of later requests. Otherwise this
                // one value would cost the items behind it their values in every cycle.
                undecodable[addresses[positions[k - 1]]] = text;
            }
            // The end of the failed value is unknown, so the error list and the integrity number
            // cannot be found. The next request is unaffected, as each exchange starts afresh.
            return {};
        }
        if (k >= 1 && k <= batch) results[positions[k - 1]] = std::move(*value);
    }
    // The error list follows the values, so a code for an item replaces whatever its slot held.
    for (;;) {
        auto item = vlq_read_u32(r);
        if (!item) return std::unexpected(item.error());
        if (*item == 0) break;
        auto code = vlq_read_u64(r);
        if (!code) return std::unexpected(code.error());
        if (*item >= 1 && *item <= batch) results[positions[*item - 1]] = refused_text("item", *code);
    }
    if (auto integrity = vlq_read_u32(r); !integrity) return std::unexpected(integrity.error());
    return {};
}

// The datatype decides how the JSON is read, and the result holds the alternative that
// s7p_write_scalar looks for under that type. A mismatch here would be written as zero or empty
// without an error.
PlusResult<ScalarValue> s7plus_write_scalar(const nlohmann::json& value, std::uint8_t type) {
    using T = EDataType;
    switch (static_cast<T>(type)) {
    case T::Bool: {
        auto b = value_truthy(value);
        if (!b) return std::unexpected(cannot_write_as(value, "a bool"));
        return ScalarValue(*b);
    }
    case T::Real: {
        auto f = value_as_f64(value);
        if (!f) return std::unexpected(cannot_write_as(value, "a number"));
        // Rounds to the nearest float, so 0.1 is not sent exactly.
        return ScalarValue(static_cast<float>(*f));
    }
    case T::LReal: {
        auto f = value_as_f64(value);
        if (!f) return std::unexpected(cannot_write_as(value, "a number"));
        return ScalarValue(*f);
    }
    case T::WString:
        if (value.is_string()) return ScalarValue(value.get<std::string>());
        // Anything but a string is sent as its JSON text: the number 12 becomes "12".
        return ScalarValue(value.dump());
    default: break;
    }
    auto range = integer_range(type);
    if (!range) return std::unexpected(PlusError::protocol(fmt::format("cannot build write value of type {} from JSON", edatatype_name(type))));
    auto i = value_as_i64(value);
    if (!i) return std::unexpected(cannot_write_as(value, "an integer"));
    const bool is_signed = range->min < 0;
    // value_as_i64 keeps the bits of a JSON integer above the signed range: that is its value.
    if (value.is_number_unsigned() && !is_signed) {
        // Compared as uint64 so that the upper half of the range works: 18446744073709551615 fits
        // ULInt, while 256 for a Byte is refused.
        const auto u = value.get<std::uint64_t>();
        if (u > range->max)
            return std::unexpected(PlusError::protocol(
                fmt::format("value {} is out of range for {} ({} to {})", u, edatatype_name(type), range->min, range->max)));
        return ScalarValue(u);
    }
    // Converted to unsigned only when it is not negative; -1 would otherwise turn into a huge
    // number and count as above the maximum.
    const bool above = *i >= 0 && static_cast<std::uint64_t>(*i) > range->max;
    // The last condition catches JSON integers above the int64 range, which arrive here as
    // negative numbers. 9223372036854775808 for an LInt looks like the int64 minimum and would
    // pass the other two checks.
    if (*i < range->min || above || (value.is_number_unsigned() && is_signed && *i < 0))
        return std::unexpected(PlusError::protocol(fmt::format("value {} is out of range for {} ({} to {})",
                                                               value.is_number_unsigned() ? value.dump() : std::to_string(*i),
                                                               edatatype_name(type), range->min, range->max)));
    if (is_signed) return ScalarValue(*i);
    return ScalarValue(static_cast<std::uint64_t>(*i));
}

// ---------------------------------------------------------------------------------------------

Task<PlusResult<std::vector<ReadResult>>> s7plus_read(PlusConnection& conn, const std::vector<ItemAddress>& addresses) {
    // One slot per address, in the caller's order, whichever batch it falls in.
    std::vector<ReadResult> results(addresses.size(), ReadResult(std::string(kNoValue)));
    std::vector<std::size_t> wanted;
    wanted.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // An address known to be undecodable gets its stored text and takes no place in a request.
        if (auto it = conn.undecodable.find(addresses[i]); it != conn.undecodable.end()) {
            results[i] = it->second;
        } else {
            wanted.push_back(i);
        }
    }
    // At least 1: with a limit of 0 the loop below would never move on.
    const std::size_t limit = std::max<std::uint32_t>(conn.read_limit, 1);
    std::vector<const ItemAddress*> batch_addresses;
    // 45 wanted addresses with a limit of 20 go out as batches of 20, 20 and 5, one after the
    // other.
    for (std::size_t start = 0; start < wanted.size(); start += limit) {
        const std::size_t n = std::min(limit, wanted.size() - start);
        // A view into wanted, which must not change while the batches run.
        std::span<const std::size_t> positions(wanted.data() + start, n);
        batch_addresses.clear();
        for (auto p : positions) batch_addresses.push_back(&addresses[p]);
        // Both counters move before the exchange and are not taken back if it fails. Reads and
        // writes share the sequence number but count integrity separately.
        const std::uint16_t seq = conn.next_sequence();
        const std::uint32_t integrity = ++conn.read_integrity;
        const Bytes body = s7plus_read_request(seq, conn.session_id, integrity, batch_addresses);
        auto reply = co_await conn.link->exchange(2, body);
        // Gives up the whole read, including values that earlier batches delivered.
        if (!reply) co_return std::unexpected(reply.error());
        auto applied = s7plus_apply_read_reply(*reply, positions, addresses, results, conn.undecodable);
        if (!applied) co_return std::unexpected(applied.error());
    }
    co_return results;
}

// Creates the session object, sends its ServerSessionVersion back and then reads the batch limits;
// later steps need the session id from the first. The connection owns the link from the start, so
// any early return also destroys the link.
Task<PlusResult<PlusConnection>> s7plus_setup(PlusTransportPtr link) {
    PlusConnection conn;
    conn.link = std::move(link);

    const Bytes create = plus_create_object_body();
    // The create request travels in a version 1 frame; the requests after it use version 2.
    auto created = co_await conn.link->exchange(1, create);
    if (!created) co_return std::unexpected(created.error());
    PlusReader r(*created);
    if (auto h = s7p_read_response_header(r); !h) co_return std::unexpected(h.error());
    if (auto seq = r.u16(); !seq) co_return std::unexpected(seq.error());
    if (auto flags = r.u8(); !flags) co_return std::unexpected(flags.error());
    auto rv = vlq_read_u64(r);
    if (!rv) co_return std::unexpected(rv.error());
    // A refused session would only show as failing reads later: say so now.
    if (*rv != 0) co_return std::unexpected(PlusError::protocol(refused_text("session", *rv)));
    auto count = r.u8();
    if (!count) co_return std::unexpected(count.error());
    std::vector<std::uint32_t> ids;
    for (std::uint8_t i = 0; i < *count; ++i) {
        auto id = vlq_read_u32(r);
        if (!id) co_return std::unexpected(id.error());
        ids.push_back(*id);
    }
    // Taken here because s7p_read_object starts behind the start tag.
    auto tag = r.u8();
    if (!tag) co_return std::unexpected(tag.error());
    if (*tag != 0xA1) co_return std::unexpected(PlusError::protocol(fmt::format("expected StartOfObject (0xA1), got 0x{:02x}", *tag)));
    auto object = s7p_read_object(r);
    if (!object) co_return std::unexpected(object.error());
    if (ids.empty()) co_return std::unexpected(PlusError::protocol("CreateObject response had no object ids"));
    // The first id names the session and goes into the header of each later request.
    conn.session_id = ids.front();
    // Points into object, which has to stay alive and unchanged until the value is written below.
    const PValue* version = nullptr;
    for (const auto& [id, v] : object->attributes) {
        if (id == kServerSessionVersion) {
            version = &v;
            break;
        }
    }
    if (!version) co_return std::unexpected(PlusError::protocol("missing ServerSessionVersion attribute"));

    ByteWriter w;
    s7p_write_request_header(w, kFunctionSetMultiVariables, conn.next_sequence(), conn.session_id, 0x34);
    // The session id stands here instead of the zero used by item requests.
    w.u32be(conn.session_id);
    // One item made of one field, then that field; the 1 after it numbers the value, as in
    // s7plus_write_request.
    vlq_write_u32(w, 1);
    vlq_write_u32(w, 1);
    vlq_write_u32(w, kServerSessionVersion);
    vlq_write_u32(w, 1);
    // Sends the bytes exactly as received, since the decoded value carries them in raw. This works
    // even for a struct, whose members are never parsed into fields.
    s7p_write_pvalue(w, *version);
    w.u8(0);
    s7p_write_object_qualifier(w);
    // This write carries no integrity number and leaves write_integrity as it was.
    w.u32be(0);
    auto written = co_await conn.link->exchange(2, w.data());
    if (!written) co_return std::unexpected(written.error());
    PlusReader wr(*written);
    auto set = s7p_read_set_response(wr);
    if (!set) co_return std::unexpected(set.error());
    if (set->return_value != 0) co_return std::unexpected(PlusError::protocol(refused_text("session", set->return_value)));

    // The first address yields the read limit, the second the write limit. They are read with the
    // limit the connection starts with.
    const std::vector<ItemAddress> limits = {{0, 0xC9, 0x40D, {1000}}, {0, 0xC9, 0x40D, {1001}}};
    auto read = co_await s7plus_read(conn, limits);
    if (!read) co_return std::unexpected(read.error());
    for (std::size_t i = 0; i < 2; ++i) {
        const auto* v = std::get_if<PValue>(&(*read)[i]);
        // Without a value the limit keeps its initial setting; a refused item does not fail the
        // setup.
        if (!v) continue;
        const nlohmann::json j = pvalue_to_json(*v);
        std::uint64_t n = 0;
        if (j.is_number_unsigned()) n = j.get<std::uint64_t>();
        else if (j.is_number_integer() && j.get<std::int64_t>() > 0) n = static_cast<std::uint64_t>(j.get<std::int64_t>());
        else if (j.is_number_float()) {
            const double d = j.get<double>();
            // A float counts only if it is a positive whole number in the 32-bit range: 20.0 gives
            // 20, while 20.5 leaves n at 0 and the limit unchanged.
            if (d > 0 && d == std::floor(d) && d <= 4294967295.0) n = static_cast<std::uint64_t>(d);
        }
        if (n == 0) continue;
        // Larger numbers are capped, because a plain cast would turn 2^32 into 0.
        const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
        (i == 0 ? conn.read_limit : conn.write_limit) = limit;
    }
    co_return conn;
}

// ---------------------------------------------------------------------------------------------

namespace {

// names_, addresses_ and the results of s7plus_read run in parallel: position i means the same tag
// in all three, and index_ finds that position by name.
class SiemensPlusSession final : public IoSession {
public:
    SiemensPlusSession(PlusConnection conn, const std::vector<VariableDef>& variables) : conn_(std::move(conn)) {
        for (const auto& v : variables) {
            auto it = v.parameters.find(std::string(kAccessField));
            auto address = plus_parse_access_string(it == v.parameters.end() ? std::string() : it->second);
            if (!address) {
                // Such a variable is never requested. Its fixed error is reported with each poll
                // and explains a refused write.
                unaddressable_.push_back(ValueUpdate{v.name, nullptr, false, std::move(address.error())});
                continue;
            }
            // Must come before the name is added: the size is then the position the name is about
            // to take.
            index_[v.name] = names_.size();
            names_.push_back(v.name);
            addresses_.push_back(std::move(*address));
        }
    }

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    bool is_connected() const override { return conn_.link && conn_.link->is_connected(); }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = SessionStats{}; }

    // Returns one update for each variable, whether the read worked or not; a failed one carries
    // null and a text.
    Task<std::vector<ValueUpdate>> poll() override {
        const auto started = std::chrono::steady_clock::now();
        auto read = co_await s7plus_read(conn_, addresses_);
        std::vector<ValueUpdate> out;
        out.reserve(names_.size() + unaddressable_.size());
        if (read) {
            bool all_ok = true;
            for (std::size_t i = 0; i < names_.size(); ++i) {
                if (auto* v = std::get_if<PValue>(&(*read)[i])) {
                    // The type stays known after later failed reads, so the tag remains writable.
                    types_[names_[i]] = v->type;
                    out.push_back(ValueUpdate{names_[i], pvalue_to_json(*v), true, {}});
                } else {
                    // A single tag without a value makes the whole cycle count as not ok.
                    all_ok = false;
                    out.push_back(ValueUpdate{names_[i], nullptr, false, std::get<std::string>((*read)[i])});
                }
            }
            kpi_record_read(stats_, elapsed_ms(started), all_ok);
        } else {
            kpi_record_read(stats_, elapsed_ms(started), false);
            const std::string text = to_string(read.error());
            // When the read as a whole fails, the polled tags all get the same text.
            for (const auto& name : names_) out.push_back(ValueUpdate{name, nullptr, false, text});
        }
        out.insert(out.end(), unaddressable_.begin(), unaddressable_.end());
        co_return out;
    }

    // Sorts each request into items to send or failures, so one bad request does not hold back the
    // others.
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override {
        std::vector<WriteFailure> failures;
        std::vector<PlusWriteItem> items;
        for (const auto& req : writes) {
            auto at = index_.find(req.name);
            if (at == index_.end()) {
                std::string text = "not a polled variable";
                for (const auto& u : unaddressable_) {
                    if (u.name == req.name) text = fmt::format("not a polled variable: {}", u.error);
                }
                // Trying again cannot help: the set of polled names is fixed when the session is
                // built.
                failures.emplace_back(std::vector<std::string>{req.name}, WriteErrorClass::GiveUp, std::move(text));
                continue;
            }
            auto type = types_.find(req.name);
            if (type == types_.end()) {
                // Worth another try, because a later poll may fill in the type.
                failures.emplace_back(std::vector<std::string>{req.name}, WriteErrorClass::Retry,
                                      "the tag's datatype is not known until it has been read once");
                continue;
            }
            auto scalar = s7plus_write_scalar(req.value, type->second);
            if (!scalar) {
                failures.emplace_back(std::vector<std::string>{req.name}, WriteErrorClass::GiveUp, to_string(scalar.error()));
                continue;
            }
            // No raw bytes are given, so s7p_write_pvalue encodes the new scalar.
            items.push_back(PlusWriteItem{addresses_[at->second],
                                          PValue{std::nullopt, std::move(*scalar), EDataTypeFlags::None, type->second}, req.name});
        }
        // send_writes takes both lists by reference; they stay alive because this coroutine waits
        // for it to finish.
        if (!items.empty()) co_await send_writes(items, failures);
        if (failures.empty()) co_return SessionResult<void>{};
        co_return fail(SessionError::multiple(std::move(failures)));
    }

private:
    Task<void> send_writes(const std::vector<PlusWriteItem>& items, std::vector<WriteFailure>& failures) {
        const auto started = std::chrono::steady_clock::now();
        const std::size_t before = failures.size();
        // Held back until the batches are through. If the link fails midway they are dropped,
        // since the link failure then names these tags too and each should be reported once.
        std::vector<WriteFailure> refusals;
        const std::size_t limit = std::max<std::uint32_t>(conn_.write_limit, 1);
        for (std::size_t start = 0; start < items.size(); start += limit) {
            const std::size_t n = std::min(limit, items.size() - start);
            std::span<const PlusWriteItem> batch(items.data() + start, n);
            const std::uint16_t seq = conn_.next_sequence();
            const std::uint32_t integrity = ++conn_.write_integrity;
            const Bytes body = s7plus_write_request(seq, conn_.session_id, integrity, batch);
            auto reply = co_await conn_.link->exchange(2, body);
            // A failed exchange and a reply that cannot be decoded end up in the same result, so
            // both are handled as a link fault below.
            PlusResult<SetResponse> set = reply ? [&] {
                PlusReader r(*reply);
                return s7p_read_set_response(r);
            }()
                                                : PlusResult<SetResponse>(std::unexpected(reply.error()));
            if (!set) {
                std::vector<std::string> names;
                // Names the items of all batches, also those sent earlier in this call, and the
                // remaining batches are not sent.
                for (const auto& item : items) names.push_back(item.name);
                failures.emplace_back(std::move(names), WriteErrorClass::LinkFault, to_string(set.error()));
                kpi_record_write(stats_, elapsed_ms(started), false);
                co_return;
            }
            std::vector<std::optional<std::uint64_t>> codes(n);
            for (const auto& [k, code] : set->errors) {
                // Item numbers count from 1. Item 0 ends the list in the reply and should not turn
                // up here; the test keeps k - 1 from wrapping.
                const std::size_t at = k == 0 ? 0 : k - 1;
                if (at < n) codes[at] = code;
            }
            // A refusal that names no item applies to the whole batch. Once items are named, only
            // those fail and the others count as written.
            if (set->errors.empty() && set->return_value != 0) {
                for (auto& c : codes) c = set->return_value;
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (!codes[i]) continue;
                WriteFailure f({batch[i].name}, WriteErrorClass::GiveUp, refused_text("write", *codes[i]));
                // The field takes 32 bits; a larger code appears in the text only.
                if (*codes[i] <= 0xFFFFFFFFu) f.code = static_cast<std::uint32_t>(*codes[i]);
                refusals.push_back(std::move(f));
            }
        }
        failures.insert(failures.end(), refusals.begin(), refusals.end());
        // Counts as a success only if nothing failed, including requests that write_values had
        // turned down before sending.
        kpi_record_write(stats_, elapsed_ms(started), failures.size() == before && before == 0);
    }

    PlusConnection conn_;
    std::vector<std::string> names_;
    std::vector<ItemAddress> addresses_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<ValueUpdate> unaddressable_;
    // Filled by poll and used by write_values; a tag with no entry here has not been read yet.
    std::unordered_map<std::string, std::uint8_t> types_;
    SessionStats stats_;
};

}  // namespace

// config is a reference and is used after the setup has finished, so the caller must keep it alive
// until this task is done.
Task<SessionResult<IoSessionPtr>> s7plus_connect_over(PlusTransportPtr link, const IoConfig& config) {
    auto conn = co_await s7plus_setup(std::move(link));
    if (!conn) co_return fail_message(to_string(conn.error()));
    co_return std::make_unique<SiemensPlusSession>(std::move(*conn), config.variables);
}

// Takes config by value, so it lives in this coroutine while s7plus_connect_over refers to it.
Task<SessionResult<IoSessionPtr>> s7plus_connect(CommPtr comm, IoConfig config) {
    auto link = co_await plus_open_link(std::move(comm), config.connection);
    if (!link) co_return fail_message(to_string(link.error()));
    co_return co_await s7plus_connect_over(std::move(*link), config);
}

}  // namespace wb::io::siemens_plus
