// The plant system's contracts: bodies, readers and the PLC configuration calls.

#include "wirebench/wcf/manual_impls.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/guid.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace wb::wcf {

using K = XmlEvent::Kind;

// ---- GUIDs

std::expected<Guid, std::string> parse_guid(std::string_view text) { return parse_guid_strict(text); }

// Trims first, then drops the reason for a failed parse: missing text and malformed text both
// become nullopt.
std::optional<Guid> parse_guid_opt(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto g = parse_guid(trim_unicode_space(*text));
    if (!g) return std::nullopt;
    return *g;
}

// Bytes are written in index order with no swapping, the same order in which guid_of reads them.
// Sixteen bytes give 32 lower-case digits, and hyphens before bytes 4, 6, 8 and 10 bring the
// length to the reserved 36.
std::string guid_to_string(const Guid& g) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[g[i] >> 4];
        out += kHex[g[i] & 15];
    }
    return out;
}

// ---- Field readers

namespace {

using Children = std::vector<ChildElement>;

// Gives the field readers element_text's rule: joined text from any depth, or nullopt when there
// is none.
std::optional<std::string> text_of(Events e) { return element_text(e); }

// Sets a field from an element when the element yields a value: the last one that does wins.
template <class T>
void set(std::optional<T>& field, std::optional<T> value) {
    if (value) field = std::move(value);
}

// The first child of that (normalised) name.
const ChildElement* first_child(const Children& children, std::string_view name) {
    for (const auto& c : children) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// The integer of a Value__ child: unknown when missing or not a number.
CodeField value_code(Events e) {
    const auto kids = split_child_elements(e);
    const ChildElement* v = first_child(kids, "Value__");
    return CodeField{v ? parse_i32_text(text_of(v->events)) : std::nullopt};
}

// Every record is read the same way: each child element whose name is one of the record's
// fields is read into that field, by the field's type, and other children are passed over.
template <class R>
struct Field {
    // Compared exactly with names that split_child_elements has already capitalised, so an entry
    // here must begin with an upper-case letter or it can never match.
    std::string_view name;
    // A plain function pointer, so that a record's table can be built at compile time and hold
    // fields of different types side by side.
    void (*read)(R&, Events);
};
// Fields<R>::list: the fields of record R; Fields<R>::item: the element name of one R in a list.
template <class R>
struct Fields;

template <class R>
R read_record(Events e);

// Each child named as the record's list item, read.
template <class R>
std::vector<R> read_list(Events e) {
    std::vector<R> out;
    for (const auto& c : split_child_elements(e)) {
        // Children with another name are skipped, while a matching child with no known fields
        // still adds a record, so the list length follows the matching elements.
        if (c.name == Fields<R>::item) out.push_back(read_record<R>(c.events));
    }
    return out;
}

// Scalars keep their last value that parses; nested records and lists are read whole, the last
// element winning.
void read_into(std::optional<std::string>& f, Events e) { set(f, text_of(e)); }
// Text that does not parse leaves the field alone: with "5" followed by "abc" in two elements of
// the same name, the field stays 5.
void read_into(std::optional<std::int32_t>& f, Events e) { set(f, parse_i32_text(text_of(e))); }
void read_into(std::optional<std::int64_t>& f, Events e) { set(f, parse_i64_text(text_of(e))); }
void read_into(std::optional<bool>& f, Events e) { set(f, parse_bool_opt(text_of(e))); }
void read_into(std::optional<Guid>& f, Events e) { set(f, parse_guid_opt(text_of(e))); }
void read_into(std::optional<double>& f, Events e) { set(f, parse_f64_text(text_of(e))); }
// Assigned without set, unlike the scalars above: a later element whose code cannot be read
// replaces an earlier good one with an unknown code. Being a plain function, this overload is
// preferred to the nested record template below.
void read_into(std::optional<CodeField>& f, Events e) { f = value_code(e); }
template <class R>
void read_into(std::optional<R>& f, Events e) {
    // The whole record is replaced, not merged, so fields found only in an earlier element of the
    // same name are lost.
    f = read_record<R>(e);
}
template <class R>
void read_into(std::vector<R>& f, Events e) {
    // A repeated list element replaces the list instead of adding to it.
    f = read_list<R>(e);
}
template <class R>
void read_into(std::optional<std::vector<R>>& f, Events e) {
    // Here an element with no items gives an empty vector, while a missing element leaves nullopt,
    // so the two cases stay distinct. Overload resolution picks this template over the one for
    // optional<R> because it is more specialised.
    f = read_list<R>(e);
}

template <class R, auto Member>
constexpr Field<R> field(std::string_view name) {
    // Member is a template argument, so the lambda captures nothing and can convert to the
    // function pointer in Field. The member's type then selects the read_into overload, which
    // means that changing a field's type in the record also changes how it is parsed.
    return {name, [](R& r, Events e) { read_into(r.*Member, e); }};
}

// Walks the children in reply order and looks each one up in the record's table, so elements may
// come in any order and missing ones leave their field as R initialises it. Nested records come
// back here through read_into. A Fields specialisation must be declared before code that
// instantiates the reader for its record.
template <class R>
R read_record(Events e) {
    R r;
    for (const auto& c : split_child_elements(e)) {
        for (const auto& f : Fields<R>::list) {
            if (c.name == f.name) {
                f.read(r, c.events);
                // One child fills at most one field; if a table held the same name twice, the
                // second entry would never be reached.
                break;
            }
        }
    }
    return r;
}

template <>
struct Fields<SimPlc> {
    using R = SimPlc;
    // Only the first letter of an element name is normalised, so the rest of each name must match
    // the reply's case exactly, as in "PLCType" beside "PlcNo".
    static constexpr Field<R> list[] = {
        field<R, &R::designation>("Designation"),
        field<R, &R::plc_no>("PlcNo"),
        field<R, &R::plc_id>("PlcId"),
        field<R, &R::plc_type>("PLCType"),
        field<R, &R::s7300_plc>("S7300PLC"),
        field<R, &R::net_type>("NetType"),
        field<R, &R::dest_tsap_for_poll>("DestTSAPforPoll"),
        field<R, &R::source_tsap_a>("SourceTSAPA"),
        field<R, &R::ip_address_aa>("IPAddressAA"),
        field<R, &R::ip_address_ab>("IPAddressAB"),
        field<R, &R::ip_address_ba>("IPAddressBA"),
        field<R, &R::ip_address_bb>("IPAddressBB"),
        field<R, &R::mac_addr_a>("MACAddrA"),
        field<R, &R::mac_addr_b>("MACAddrB"),
        field<R, &R::rack>("Rack"),
        field<R, &R::slot>("Slot"),
        field<R, &R::rack_sec>("RackSec"),
        field<R, &R::slot_sec>("SlotSec"),
        field<R, &R::poll_time>("PollTime"),
        field<R, &R::active>("Active"),
    };
};

template <>
struct Fields<ModiconPlc> {
    using R = ModiconPlc;
    // The number and id are spelt "PLCNo" and "PLCId" here but "PlcNo" and "PlcId" in the SimPlc
    // table. The comparison is case-sensitive, so the two tables cannot share these entries.
    static constexpr Field<R> list[] = {
        field<R, &R::designation>("Designation"),   field<R, &R::plc_no>("PLCNo"),
        field<R, &R::plc_id>("PLCId"),              field<R, &R::plc_type>("PLCType"),
        field<R, &R::ip_address_a>("IPAddressA"),   field<R, &R::ip_address_b>("IPAddressB"),
        field<R, &R::poll_period>("PollPeriod"),    field<R, &R::active>("Active"),
        field<R, &R::system>("System"),
    };
};

template <>
struct Fields<SimAddress> {
    using R = SimAddress;
    static constexpr Field<R> list[] = {
        field<R, &R::address_type>("AddressType"),
        field<R, &R::address_block>("AddressBlock"),
        field<R, &R::address_word>("AddressWord"),
        field<R, &R::address_bit>("AddressBit"),
    };
};

template <>
struct Fields<ModiconAddress> {
    using R = ModiconAddress;
    static constexpr Field<R> list[] = {
        field<R, &R::address>("Address"),
        field<R, &R::address_type>("AddressType"),
        field<R, &R::converted_register>("AddressConvertedRegister"),
        field<R, &R::converted_offset>("AddressConvertedOffset"),
        field<R, &R::converted_size>("AddressConvertedSize"),
        field<R, &R::converted_bit_mask>("AddressConvertedBitMask"),
        field<R, &R::converted_type_id>("AddressConvertedTypeId"),
        field<R, &R::is_symbolic>("AddressIsSymbolic"),
    };
};

// The fields both kinds of PLC point have, then the kind's own.
template <class P>
constexpr std::array<Field<P>, 8> point_fields(Field<P> own) {
    // The array size is fixed at 8, seven shared fields and the kind's own. A new shared field
    // needs a larger size in the return type as well.
    return {field<P, &P::entity_id>("EntityId"),
            field<P, &P::plc_no>("PlcNo"),
            field<P, &P::is_analog>("IsAnalog"),
            field<P, &P::input_address>("InputAddress"),
            field<P, &P::output_address1>("OutputAddress1"),
            field<P, &P::output_address2>("OutputAddress2"),
            field<P, &P::block_address>("BlockAddress"),
            own};
}
template <>
struct Fields<SimPointAddresses> {
    using R = SimPointAddresses;
    // Deduced as a std::array rather than a C array; read_record only loops over the list, so
    // either form works.
    static constexpr auto list = point_fields<R>(field<R, &R::designation>("Designation"));
};
template <>
struct Fields<ModiconPointAddresses> {
    using R = ModiconPointAddresses;
    static constexpr auto list = point_fields<R>(field<R, &R::pointcode>("Pointcode"));
};

// Missing Body, response or result elements all end as an empty span, so the readers built on this
// return empty lists rather than an error.
Events reply_result(Events reply, std::string_view operation) { return find_op_result(find_body(reply), operation); }

// Every closed BEPlc at any depth of the result, not looking inside one that was taken.
template <class Record>
std::vector<Record> read_plcs(Events reply) {
    const Events result = reply_result(reply, "GetPlc");
    std::vector<Record> out;
    for (std::size_t i = 0; i < result.size(); ++i) {
        // Here the raw events are scanned instead of split children, so the first letter has to be
        // normalised by hand to accept "bEPlc" as well.
        if (result[i].kind != K::StartElement || capitalize_first(result[i].name) != "BEPlc") continue;
        auto end = matching_end(result, i);
        if (!end) continue;
        out.push_back(read_record<Record>(result.subspan(i + 1, *end - i - 1)));
        // Continues after the record's end, which keeps a BEPlc nested inside this one from being
        // read as a separate record.
        i = *end;
    }
    return out;
}

// Dictionary of PLC number to a dictionary of points. `on_point(entry_key, point_events)`.
template <class F>
void walk_address_dictionary(Events reply, std::span<const std::int32_t> plc_nos, F on_point) {
    for (const auto& entry : split_child_elements(reply_result(reply, "GetPlcAddresses"))) {
        // Only the start of the name is compared, so whatever follows "KeyValueOf" in the entry
        // name does not matter.
        if (!entry.name.starts_with("KeyValueOf")) continue;
        const auto kids = split_child_elements(entry.events);
        std::optional<std::int32_t> key;
        if (const ChildElement* k = first_child(kids, "Key")) key = parse_i32_text(text_of(k->events));
        // Filters out PLCs that were not asked for: with plc_nos {1, 2}, an entry with key 3 is
        // skipped. An entry whose key is missing or unreadable passes, and its points are handed
        // on with an empty key.
        if (key && std::find(plc_nos.begin(), plc_nos.end(), *key) == plc_nos.end()) continue;
        for (const auto& value : kids) {
            if (value.name != "Value") continue;
            for (const auto& addresses : split_child_elements(value.events)) {
                if (addresses.name != "Addresses") continue;
                for (const auto& point_entry : split_child_elements(addresses.events)) {
                    if (!point_entry.name.starts_with("KeyValueOf")) continue;
                    for (const auto& point : split_child_elements(point_entry.events)) {
                        // The key given is that of the outer entry, the PLC number; the point
                        // entry's own key is not read.
                        if (point.name == "Value") on_point(key, point.events);
                    }
                }
            }
        }
    }
}

// Every item declares the arrays namespace for itself, so the declaration ends with the item and
// the element around the array stays in the operation's namespace. An empty span writes nothing.
void write_array_items(Bytes& out, std::string_view item, std::span<const std::string> texts) {
    for (const auto& t : texts) {
        write_short_element(out, item);
        write_short_xmlns(out, kArraysNamespace);
        write_chars_text(out, t);
        write_end_element(out);
    }
}

}  // namespace

std::vector<SimPlc> read_sim_plcs(Events reply) { return read_plcs<SimPlc>(reply); }
std::vector<ModiconPlc> read_modicon_plcs(Events reply) { return read_plcs<ModiconPlc>(reply); }

std::vector<SimPointAddresses> read_sim_point_addresses(Events reply, std::span<const std::int32_t> plc_nos) {
    std::vector<SimPointAddresses> out;
    walk_address_dictionary(reply, plc_nos, [&](std::optional<std::int32_t> key, Events e) {
        auto p = read_record<SimPointAddresses>(e);
        // The number in the record wins; the dictionary key only fills the gap when the record has
        // none.
        if (!p.plc_no) p.plc_no = key;
        out.push_back(std::move(p));
    });
    return out;
}

std::vector<ModiconPointAddresses> read_modicon_point_addresses(Events reply, std::span<const std::int32_t> plc_nos) {
    std::vector<ModiconPointAddresses> out;
    // The dictionary key is ignored here, so plc_no is set only when the record itself carries
    // one.
    walk_address_dictionary(reply, plc_nos, [&](std::optional<std::int32_t>, Events e) { out.push_back(read_record<ModiconPointAddresses>(e)); });
    return out;
}

Bytes get_plc_body(std::string_view ns) {
    Bytes out;
    begin_operation_body(out, "GetPlc", ns);
    end_operation_body(out);
    return out;
}

// Produces a plcNos element with one "int" item per number, in the caller's order and with
// duplicates kept. With an empty span, plcNos is still written, without items.
Bytes get_plc_addresses_body(std::string_view ns, std::span<const std::int32_t> plc_nos) {
    Bytes out;
    begin_operation_body(out, "GetPlcAddresses", ns);
    write_short_element(out, "plcNos");
    std::vector<std::string> texts;
    for (auto n : plc_nos) texts.push_back(std::to_string(n));
    write_array_items(out, "int", texts);
    write_end_element(out);
    end_operation_body(out);
    return out;
}

// Writes the wrapper element even when there are no GUIDs; a caller that wants to send null
// instead has to write that itself, as get_block_algo_parameters_and_text_body does.
void write_guid_array(Bytes& out, std::string_view name, std::span<const Guid> guids) {
    write_short_element(out, name);
    std::vector<std::string> texts;
    for (const auto& g : guids) texts.push_back(guid_to_string(g));
    write_array_items(out, "guid", texts);
    write_end_element(out);
}

namespace {

struct PlcOperation {
    // Views of string literals, so the constants below can be constexpr and the text outlives
    // every use. The label goes into error messages, the dump_label into the debug output.
    std::string_view path, ns, interface_name, operation, dump_label, label;
};
constexpr PlcOperation kSimGetPlc{"Tav.Orb.Sim.DA.SD.Plc.PlcSvc/Tav.Orb.Sim.CP.DA.Plc.M1.IPlc",
                                  "Tav.Orb.Sim.CP.DA.Plc.M1.N1", "IPlc", "GetPlc", "Sim/GetPlc", "Sim GetPlc"};
constexpr PlcOperation kSimGetPlcAddresses{
    "Tav.Orb.Sim.DA.SD.Addresses.AddressSvc/Tav.Orb.Sim.CP.DA.Addresses.M1.IAddresses",
    "Tav.Orb.Sim.CP.DA.Addresses.M1.N1", "IAddresses", "GetPlcAddresses", "Sim/GetPlcAddresses",
    "Sim GetPlcAddresses"};
constexpr PlcOperation kGetPlc{"Tav.Orb.Modicon.DA.SD.Config.PlcSvc/Tav.Orb.Modicon.CP.DA.Plc.M1.IPlc",
                               "Tav.Orb.Modicon.CP.DA.Plc.M1.N1", "IPlc", "GetPlc", "GetPlc", "GetPlc"};
constexpr PlcOperation kGetPlcAddresses{
    "Tav.Orb.Modicon.DA.SD.Config.AddressesSvc/Tav.Orb.Modicon.CP.DA.Addresses.M1.IAddresses",
    "Tav.Orb.Modicon.CP.DA.Addresses.M1.N1", "IAddresses", "GetPlcAddresses", "GetPlcAddresses", "GetPlcAddresses"};

// Copies the literals into strings that the OneShot owns, since call_once takes it by value and
// uses it across waits. The timeout is not touched and stays as OneShot sets it up.
OneShot one_shot(const PlcOperation& op, std::string host, std::uint16_t port) {
    OneShot s;
    s.host = std::move(host);
    s.port = port;
    s.path = std::string(op.path);
    s.ns = std::string(op.ns);
    s.interface_name = std::string(op.interface_name);
    s.operation = std::string(op.operation);
    s.label = std::string(op.label);
    s.dump_label = std::string(op.dump_label);
    return s;
}

}  // namespace

Task<std::expected<std::vector<SimPlc>, std::string>> get_sim_plc(std::string host, std::uint16_t port) {
    // The body is built with the same ns that one_shot puts into the action, so the operation
    // element and the action agree.
    auto reply = co_await call_once(one_shot(kSimGetPlc, std::move(host), port), get_plc_body(kSimGetPlc.ns));
    if (!reply) co_return std::unexpected(reply.error());
    // Reading happens while the reply is still alive, because the events are passed as a view; the
    // records own the text they keep.
    co_return read_sim_plcs(reply->events);
}

Task<std::expected<std::vector<SimPointAddresses>, std::string>> get_sim_plc_addresses(std::string host,
                                                                                       std::uint16_t port,
                                                                                       std::vector<std::int32_t> plc_nos) {
    auto body = get_plc_addresses_body(kSimGetPlcAddresses.ns, plc_nos);
    auto reply = co_await call_once(one_shot(kSimGetPlcAddresses, std::move(host), port), std::move(body));
    if (!reply) co_return std::unexpected(reply.error());
    // The requested numbers are needed a second time, to filter the reply, which is why plc_nos is
    // copied into the body and not moved.
    co_return read_sim_point_addresses(reply->events, plc_nos);
}

Task<std::expected<std::vector<ModiconPlc>, std::string>> get_plc(std::string host, std::uint16_t port) {
    auto reply = co_await call_once(one_shot(kGetPlc, std::move(host), port), get_plc_body(kGetPlc.ns));
    if (!reply) co_return std::unexpected(reply.error());
    co_return read_modicon_plcs(reply->events);
}

Task<std::expected<std::vector<ModiconPointAddresses>, std::string>> get_plc_addresses(std::string host,
                                                                                       std::uint16_t port,
                                                                                       std::vector<std::int32_t> plc_nos) {
    auto body = get_plc_addresses_body(kGetPlcAddresses.ns, plc_nos);
    auto reply = co_await call_once(one_shot(kGetPlcAddresses, std::move(host), port), std::move(body));
    if (!reply) co_return std::unexpected(reply.error());
    // Uses the Modicon reader with the same number filter as the Sim call; only the operation
    // constants and the record type differ between the two.
    co_return read_modicon_point_addresses(reply->events, plc_nos);
}

// ---- Orb point and block contracts

namespace {

// Byte order of two keys; keys are short, so a loop beats a call to memcmp.
int compare_keys(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as unsigned so that bytes from 0x80 up sort after ASCII. This is the order
        // std::string_view uses, and the binary search in find depends on the two being the same.
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // With equal common bytes the shorter key comes first, so "A" sorts before "AB".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace

// Builds a list sorted by key with each key once. Duplicates keep the place of the first and the
// value of the last: the reply b=1, a=2, a=3 becomes a=3 with reply_index 1, then b=1 with
// reply_index 0. The entries passed in are moved from, so the caller must not read them
// afterwards.
BlockValues BlockValues::from_reply_order(std::span<Entry> entries) {
    // Sorted through a list of places, so each entry moves once, into the result.
    constexpr std::size_t kInline = 64;
    // Not initialised on purpose of speed or otherwise to be relied on: the loop further down
    // fills exactly the places that order covers. Up to 64 entries need no heap memory for the
    // sort.
    std::array<std::uint32_t, kInline> inline_order;
    std::vector<std::uint32_t> heap_order;
    std::span<std::uint32_t> order;
    if (entries.size() <= kInline) {
        order = std::span(inline_order).first(entries.size());
    } else {
        heap_order.resize(entries.size());
        order = heap_order;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    // By key, then by place in the reply, so a run of equal keys starts with the first one met.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = compare_keys(entries[a].key, entries[b].key);
        return c < 0 || (c == 0 && a < b);
    });
    BlockValues out;
    out.entries_.reserve(entries.size());
    for (std::size_t i = 0; i < order.size();) {
        // After the loop below, last is the final place of the run of equal keys that starts at i.
        // Because ties were sorted by place, it is also the latest of them in the reply.
        std::size_t last = i;
        while (last + 1 < order.size() && compare_keys(entries[order[last + 1]].key, entries[order[i]].key) == 0) ++last;
        // The comparisons for this run are finished, so the key can be moved out now. In a run of
        // one, first and last are the same entry, and its key and value are moved separately.
        Entry& first = entries[order[i]];
        out.entries_.push_back(Entry{std::move(first.key), std::move(entries[order[last]].value), order[i]});
        i = last + 1;
    }
    return out;
}

// Binary search, valid only because from_reply_order left the entries sorted by bytes. The match
// is case-sensitive, and the pointer refers into this object, so it lasts no longer than the
// entries do.
const BlockValue* BlockValues::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, std::string_view k) { return std::string_view(e.key) < k; });
    return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

// For keys the caller requires: a missing one throws std::out_of_range with the key in its
// message, where find returns null.
const BlockValue& BlockValues::at(std::string_view key) const {
    if (const BlockValue* v = find(key)) return *v;
    throw std::out_of_range(fmt::format("no block value for key {}", key));
}

// Has to scan everything, because the byte order does not group keys that differ only in case. If
// both "Gain" and "GAIN" are present, the one met first in the reply wins, not the one that sorts
// first.
const BlockValue* BlockValues::find_ignoring_ascii_case(std::string_view key) const {
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
        // The cheap index test comes first, so names are not compared for entries that could not
        // replace the best match anyway.
        if ((!best || e.reply_index < best->reply_index) && iequals_ascii(e.key, key)) best = &e;
    }
    return best ? &best->value : nullptr;
}

namespace {

// The GetBlockData walk runs over replies of megabytes, so it passes over the events once with a
// cursor: containers are read as their children come, leaves are cut out and read in place, and
// a text is copied only when a field keeps it. An element that never ends is dropped with what
// it held, so a reply that breaks off yields the records before the break.

using Pos = std::size_t;

// Moves `pos` (just after a StartElement) past the element's end; false when the list ends first.
bool skip_element(Events ev, Pos& pos) {
    // The start event is already behind pos, so the depth counts it from the beginning. An element
    // with no content is left after one step, past its end.
    std::size_t depth = 1;
    for (; pos < ev.size(); ++pos) {
        if (ev[pos].kind == K::StartElement) ++depth;
        else if (ev[pos].kind == K::EndElement && --depth == 0) {
            ++pos;
            return true;
        }
    }
    return false;
}

// Calls f(name, pos) at each child (pos just after its start; f consumes the child and answers
// false when it ended the list) until this element's end, which is consumed. False when the list
// ends first.
template <class F>
bool each_child(Events ev, Pos& pos, F f) {
    // The callback must consume the whole child, including its end. If it stopped short, the
    // child's end would be taken here for the end of this element, and everything after it would
    // be read at the wrong level.
    while (pos < ev.size()) {
        const auto kind = ev[pos].kind;
        if (kind == K::EndElement) {
            ++pos;
            return true;
        }
        if (kind == K::StartElement) {
            const std::string_view name = ev[pos++].name;
            // A false answer means the list ran out inside the child, so it is passed straight up
            // and every enclosing element is dropped as incomplete as well.
            if (!f(name, pos)) return false;
            continue;
        }
        ++pos;
    }
    return false;
}

char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The name equals `want` once its first letter is upper-cased. `want` is a literal, so the length
// is a constant and the comparison of the rest is expanded inline.
template <std::size_t N>
inline bool named(std::string_view raw, const char (&want)[N]) {
    constexpr std::size_t n = N - 1;
    // The length is tested first, which keeps raw[0] and the memcmp inside the name. An upper-case
    // first letter in the literal is required: "dataType" and "DataType" both match "DataType",
    // but "datatype" does not.
    return raw.size() == n && upper_ascii(raw[0]) == want[0] && std::memcmp(raw.data() + 1, want + 1, n - 1) == 0;
}
template <std::size_t N>
inline bool named_prefix(std::string_view raw, const char (&want)[N]) {
    constexpr std::size_t n = N - 1;
    // As in named, but a longer name is accepted too, so "KeyValue" also matches a name that goes
    // on after it.
    return raw.size() >= n && upper_ascii(raw[0]) == want[0] && std::memcmp(raw.data() + 1, want + 1, n - 1) == 0;
}

// Trimmed text: ASCII blanks are cut in place; anything else at an edge goes the Unicode way.
template <class Parse>
auto parse_trimmed(std::string_view v, Parse parse) {
    // Only bytes of 0x80 and above at an edge can belong to a non-ASCII space, so ordinary numbers
    // and GUIDs are parsed without making a string.
    auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    const bool unusual_edge =
        !v.empty() && (static_cast<unsigned char>(v.front()) >= 0x80 || static_cast<unsigned char>(v.back()) >= 0x80);
    if (!unusual_edge) return parse(v);
    // The trimmed copy dies on return, so parse must return a value of its own and not a view into
    // its argument.
    const std::string t = trim_unicode_space(v);
    return parse(std::string_view(t));
}

// Optional "+", then a decimal that fits; what parse_i32_text accepts after trimming.
std::optional<std::int32_t> i32_of(std::string_view v) {
    if (v.starts_with('+')) {
        v.remove_prefix(1);
        // A second sign is refused here because from_chars would accept the minus in "+-5" after
        // the plus is gone.
        if (v.starts_with('-') || v.starts_with('+')) return std::nullopt;
    }
    std::int32_t out = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    // The whole text has to be used up: "12" is accepted, "12.0" stops at the point and is
    // refused, and 2147483648 is out of range.
    if (v.empty() || r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
    return out;
}

// A leaf element consumed in one pass: its inside and its texts joined. Empty texts count as
// none, so an empty `text` means the element has no text. A single text is viewed in place;
// several are joined into the caller's scratch, which the view then shows until it is reused.
struct Leaf {
    Events inside;
    std::string_view text;
};
// Moves pos past the element's end and fills leaf; false means the list ended first. The two short
// cases give the same result as the general loop, which joins texts at any depth. The view in leaf
// may point into scratch, so it has to be used before the next call with the same scratch.
bool take_text_leaf(Events ev, Pos& pos, Leaf& leaf, std::string& scratch) {
    const Pos start = pos;
    // Most leaves are one text and the end, or just the end.
    if (pos < ev.size() && ev[pos].kind == K::EndElement) {
        leaf = Leaf{ev.subspan(pos, 0), {}};
        ++pos;
        return true;
    }
    if (pos + 1 < ev.size() && ev[pos].kind == K::Text && ev[pos + 1].kind == K::EndElement) {
        leaf = Leaf{ev.subspan(pos, 1), ev[pos].value};
        pos += 2;
        return true;
    }
    std::string_view first;
    bool joined = false;
    std::size_t depth = 1;
    for (; pos < ev.size(); ++pos) {
        const auto& e = ev[pos];
        if (e.kind == K::Text) {
            // Empty texts are passed over, so that one beside a real text does not force a copy.
            if (e.value.empty()) continue;
            if (first.empty()) {
                first = e.value;
                continue;
            }
            if (!joined) {
                // Copying begins only with the second non-empty text: "12" followed by "34" puts
                // "12" into scratch and then appends "34", while a lone text remains a view of its
                // event.
                scratch.assign(first);
                joined = true;
            }
            scratch += e.value;
        } else if (e.kind == K::StartElement) {
            ++depth;
        } else if (e.kind == K::EndElement && --depth == 0) {
            leaf = Leaf{ev.subspan(start, pos - start), joined ? std::string_view(scratch) : first};
            ++pos;
            return true;
        }
    }
    return false;
}

// The check for empty text comes first, so an element without text counts as missing before any
// parsing.
std::optional<std::int32_t> fast_i32(const Leaf& leaf) {
    if (leaf.text.empty()) return std::nullopt;
    return parse_trimmed(leaf.text, i32_of);
}

// Covers all 256 byte values, so any character can index it without a range check once cast to
// unsigned char. Non-digits hold -1, whose sign bit is what guid_of tests for.
constexpr std::array<std::int8_t, 256> kHexDigits = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
    return t;
}();

// The hyphenated form is what replies carry, so it is read here directly; any other form goes
// through parse_guid.
std::optional<Guid> guid_of(std::string_view v) {
    if (v.size() == 36 && v[8] == '-' && v[13] == '-' && v[18] == '-' && v[23] == '-') {
        // Where each byte's two digits begin. The offsets go up by 2 and by 3 where a hyphen is
        // stepped over, as from 6 to 9 across the hyphen at 8.
        static constexpr std::uint8_t kStarts[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
        Guid out{};
        int bad = 0;
        for (std::size_t i = 0; i < 16; ++i) {
            const int hi = kHexDigits[static_cast<unsigned char>(v[kStarts[i]])];
            const int lo = kHexDigits[static_cast<unsigned char>(v[kStarts[i] + 1])];
            // Errors are gathered instead of tested per digit: a single -1 makes bad negative for
            // good, while valid digits, 0 to 15, keep it non-negative. For "1f", hi is 1 and lo is
            // 15, giving the byte 0x1f.
            bad |= hi | lo;
            out[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 15));
        }
        if (bad >= 0) return out;
        // A text of this shape with a bad digit is refused at once and is not tried again through
        // parse_guid.
        return std::nullopt;
    }
    auto g = parse_guid(v);
    return g ? std::optional<Guid>(*g) : std::nullopt;
}

std::optional<Guid> fast_guid(const Leaf& leaf) {
    if (leaf.text.empty()) return std::nullopt;
    return parse_trimmed(leaf.text, guid_of);
}

// Copies the text into an owned string, because the view may point into scratch that the next leaf
// overwrites. Nothing is trimmed.
std::optional<std::string> fast_text(const Leaf& leaf) {
    return leaf.text.empty() ? std::nullopt : std::optional<std::string>(std::in_place, leaf.text);
}

// Digits, a point and digits, at most 15 digits in all: the whole of them and the power of ten
// are both exact doubles, so one division gives the correctly rounded value from_chars would.
std::optional<double> plain_decimal(std::string_view v) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::uint64_t digits = 0;
    std::size_t count = 0, point = v.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c >= '0' && c <= '9') {
            // A very long input can wrap this unsigned value, which does no harm because the digit
            // count then exceeds 15 and the result is thrown away.
            digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
            ++count;
        } else if (c == '.' && point == v.size() && i > 0 && i + 1 < v.size()) {
            point = i;
        } else {
            return std::nullopt;
        }
    }
    // Fifteen digits stay below 2^53, so the cast to double is exact. Leading zeros count as well;
    // longer numbers take the slower path in f64_of.
    if (count == 0 || count > 15) return std::nullopt;
    // For "12.5" the point is at 1 + 1 = 2 and the size is 4, so there is one decimal and the
    // result is 125 / 10. At least one digit precedes the point, so the index stays inside
    // kPowers.
    const std::size_t decimals = point == v.size() ? 0 : v.size() - point - 1;
    return static_cast<double>(digits) / kPowers[decimals];
}

// Takes the sign off first, so plain_decimal sees digits only and "-0" still gives negative zero.
// What that function declines, such as "1e3" or ".5", goes to from_chars.
std::optional<double> f64_of(std::string_view v) {
    bool negative = false;
    if (v.starts_with('+') || v.starts_with('-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    // Without this test, from_chars would accept the second minus of "--5" and the result would be
    // 5.
    if (v.empty() || v.front() == '+' || v.front() == '-') return std::nullopt;
    if (auto plain = plain_decimal(v)) return negative ? -*plain : *plain;
    double out = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    if (r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
    return negative ? -out : out;
}

}  // namespace

// Both the table-driven records and the block values parse doubles with f64_of, so a number reads
// the same in either path.
std::optional<double> parse_f64_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_trimmed(*text, f64_of);
}

namespace {

// Accepts a name or a number: "Double" gives 1, the name's place in the list, and "2" gives 2.
// Text inside a Value__ child arrives here as well, since a leaf joins text from any depth. Any
// other text gives an unknown code.
CodeField fast_data_type(const Leaf& leaf) {
    if (leaf.text.empty()) return value_code(leaf.inside);
    return parse_trimmed(leaf.text, [](std::string_view v) {
        static constexpr std::string_view kNames[] = {"None", "Double", "Binary", "Text"};
        for (std::int32_t i = 0; i < 4; ++i) {
            if (v == kNames[i]) return CodeField{i};
        }
        return CodeField{i32_of(v)};
    });
}

// What one walk reuses from record to record.
struct BlockScratch {
    // Separate buffers, because the key's view must survive while the texts of the value are read.
    // One shared buffer would let a value overwrite the key before it is stored.
    std::string text, key;
    std::vector<BlockValues::Entry> entries;
};

// After the start of a BlockValue element; false when the list ends first.
bool read_block_value(Events ev, Pos& pos, BlockValue& b, BlockScratch& s) {
    return each_child(ev, pos, [&](std::string_view n, Pos& p) {
        Leaf leaf;
        // Every child is consumed before its name is looked at, so unknown ones are passed over
        // with no further step.
        if (!take_text_leaf(ev, p, leaf, s.text)) return false;
        if (named(n, "DataType")) {
            b.data_type = fast_data_type(leaf);
        } else if (named(n, "DoubleValue")) {
            // Goes through set like the fields below, so a repeated element that does not parse
            // keeps the earlier value. DataType above is overwritten each time instead.
            if (!leaf.text.empty()) set(b.double_value, parse_trimmed(leaf.text, f64_of));
        } else if (named(n, "BinaryValue")) {
            set(b.binary_value, fast_i32(leaf));
        } else if (named(n, "TextValue")) {
            set(b.text_value, fast_text(leaf));
        } else if (named(n, "WriteRights")) {
            set(b.write_rights, fast_i32(leaf));
        }
        return true;
    });
}

// After the start of a BlockInValues element.
std::optional<BlockValues> read_block_in_values(Events ev, Pos& pos, BlockScratch& s) {
    // Clearing keeps the capacity, so later records reuse the memory of earlier ones.
    s.entries.clear();
    const bool closed = each_child(ev, pos, [&](std::string_view entry, Pos& p) {
        if (!named_prefix(entry, "KeyValue")) return skip_element(ev, p);
        std::string_view key;  // the first Key's text; empty when it has none
        bool have_key = false, have_value = false;
        // Read in place; taken back when the entry has no key or no value.
        BlockValue& value = s.entries.emplace_back().value;
        const bool entry_closed = each_child(ev, p, [&](std::string_view n, Pos& q) {
            // Only the first Key and the first Value of an entry count; later ones fall through to
            // skip_element. This differs from repeated fields, where the last usable one wins.
            if (!have_key && named(n, "Key")) {
                have_key = true;
                Leaf leaf;
                if (!take_text_leaf(ev, q, leaf, s.key)) return false;
                key = leaf.text;
                return true;
            }
            if (!have_value && named(n, "Value")) {
                have_value = true;
                // Adds nothing to s.entries, so the reference to the new entry's value stays valid
                // throughout the read.
                return read_block_value(ev, q, value, s);
            }
            return skip_element(ev, q);
        });
        if (!entry_closed) return false;
        if (!key.empty() && have_value) {
            // The key is copied only now, when the entry is known to be complete, and so no string
            // is built for entries that are taken back.
            s.entries.back().key.assign(key);
        } else {
            s.entries.pop_back();
        }
        return true;
    });
    // An unfinished element yields nothing at all, even if some entries were complete; the caller
    // then drops the whole record.
    if (!closed) return std::nullopt;
    return BlockValues::from_reply_order(s.entries);
}

// After the start of a BlockAlgInValues element; false when the list ends first.
bool read_block_alg_in_values(Events ev, Pos& pos, BlockAlgInValues& r, BlockScratch& s) {
    return each_child(ev, pos, [&](std::string_view n, Pos& p) {
        if (named(n, "BlockInValues")) {
            auto values = read_block_in_values(ev, p, s);
            if (!values) return false;
            // A repeated BlockInValues replaces the earlier values and is not merged with them.
            r.block_in_values = std::move(*values);
            return true;
        }
        Leaf leaf;
        if (!take_text_leaf(ev, p, leaf, s.text)) return false;
        if (named(n, "EntityId")) set(r.entity_id, fast_guid(leaf));
        else if (named(n, "BlockIdOfPoint")) set(r.block_id_of_point, fast_guid(leaf));
        else if (named(n, "IOSystem")) set(r.io_system, fast_text(leaf));
        else if (named(n, "LastUpdated")) set(r.last_updated, fast_text(leaf));
        return true;
    });
}

// The position just after the start of {operation}Result inside the first {operation}Response
// inside the first Body, found without looking for their ends.
std::optional<Pos> result_start(Events ev, std::string_view operation) {
    const std::string response = std::string(operation) + "Response";
    const std::string result = std::string(operation) + "Result";
    Pos pos = 0;
    // All three searches share pos, so each one starts inside the element found before it. A name
    // matches at any depth. With top set, ends are ignored, because the first search has no
    // enclosing element to stay within.
    auto find_inside = [&](std::string_view name, bool top) -> bool {
        std::size_t depth = 0;
        for (; pos < ev.size(); ++pos) {
            const auto kind = ev[pos].kind;
            if (kind == K::StartElement) {
                if (ev[pos].name == name) {
                    ++pos;
                    return true;
                }
                ++depth;
            } else if (kind == K::EndElement && !top) {
                // An end at depth 0 closes the element being searched, so the name is not in it.
                // The search stops there and does not try a later element of the same name.
                if (depth == 0) return false;
                --depth;
            }
        }
        return false;
    };
    if (!find_inside("Body", true)) return std::nullopt;
    if (!find_inside(response, false)) return std::nullopt;
    if (!find_inside(result, false)) return std::nullopt;
    return pos;
}

template <>
struct Fields<AlgorithmRef> {
    using R = AlgorithmRef;
    // These tables serve the smaller configuration replies through read_record; the GetBlockData
    // records are read by the cursor functions above and have no table.
    static constexpr Field<R> list[] = {
        field<R, &R::name>("Name"),       field<R, &R::version>("Version"),
        field<R, &R::build_number>("BuildNumber"), field<R, &R::ref_id>("RefId"),
        field<R, &R::description_id>("DescriptionId"),
    };
};

template <>
struct Fields<RefType> {
    using R = RefType;
    // The name read_list looks for. Only records read as list items need it; AlgorithmRef, for
    // one, has none.
    static constexpr std::string_view item = "RefType";
    static constexpr Field<R> list[] = {
        field<R, &R::reference_entity>("ReferenceEntity"),
        field<R, &R::reference_type>("ReferenceType"),
        field<R, &R::reference_name>("ReferenceName"),
    };
};

template <>
struct Fields<TextElement> {
    using R = TextElement;
    static constexpr std::string_view item = "TextElement";
    static constexpr Field<R> list[] = {field<R, &R::text_id>("TextId"), field<R, &R::text_no>("TextNo")};
};

template <>
struct Fields<PointConf> {
    using R = PointConf;
    static constexpr std::string_view item = "PointConf";
    // The order of the entries does not affect the result, since the names are distinct and each
    // child is looked up by name.
    static constexpr Field<R> list[] = {
        field<R, &R::owner_entity_id>("OwnerEntityId"),
        field<R, &R::reference_list>("ReferenceList"),
        field<R, &R::status_alg>("StatusAlg"),
        field<R, &R::block_alg>("BlockAlg"),
        field<R, &R::point_type_def>("PointTypeDef"),
        field<R, &R::point_function_block_type>("PointFunctionBlockType"),
        field<R, &R::point_function_block_subtype>("PointFunctionBlockSubtype"),
        field<R, &R::gain>("Gain"),
        field<R, &R::offset>("Offset"),
        field<R, &R::internal_high_low_warning>("InternalHighLowWarning"),
        field<R, &R::op_alarm_suppressed>("OpAlarmSuppressed"),
        field<R, &R::text_list>("TextList"),
        field<R, &R::op_ins>("OpIns"),
        field<R, &R::block_poll_on>("BlockPollOn"),
    };
};

template <>
struct Fields<ValueTextParameterItem> {
    using R = ValueTextParameterItem;
    static constexpr std::string_view item = "ValueTextParameterItem";
    // A child without a row here is ignored silently, so supporting another element takes both a
    // member in the record and a row in the table.
    static constexpr Field<R> list[] = {
        field<R, &R::ref>("Ref"),
        field<R, &R::owner_id>("OwnerId"),
        field<R, &R::value>("Value"),
        field<R, &R::value_text_id>("ValueTextId"),
    };
};

template <>
struct Fields<BlockAlgoParameter> {
    using R = BlockAlgoParameter;
    static constexpr std::string_view item = "BlockAlgoParameter";
    // How each value is parsed is not visible here: the type of the member decides, through field
    // and read_into.
    static constexpr Field<R> list[] = {
        field<R, &R::parameter_ref>("ParameterRef"),
        field<R, &R::parameter_type>("ParameterType"),
        field<R, &R::parameter_key>("ParameterKey"),
        field<R, &R::parameter_name_id>("ParameterNameId"),
        field<R, &R::write_access>("WriteAccess"),
        field<R, &R::size>("Size"),
        field<R, &R::normalize>("Normalize"),
        field<R, &R::conversion>("Conversion"),
        field<R, &R::gain>("Gain"),
        field<R, &R::offset>("Offset"),
        field<R, &R::format>("Format"),
        field<R, &R::unit_id>("UnitId"),
        field<R, &R::min_write_value>("MinWriteValue"),
        field<R, &R::max_write_value>("MaxWriteValue"),
        field<R, &R::sort_order_no>("SortOrderNo"),
        field<R, &R::grouping_text>("GroupingText"),
        field<R, &R::address_ref>("AddressRef"),
        field<R, &R::read_offset>("ReadOffset"),
        field<R, &R::read_bit_no>("ReadBitNo"),
        field<R, &R::write_offset>("WriteOffset"),
        field<R, &R::write_bit_no>("WriteBitNo"),
        field<R, &R::read_item>("ReadItem"),
        field<R, &R::write_item>("WriteItem"),
        field<R, &R::value_text_ref>("ValueTextRef"),
        field<R, &R::value_text_list>("ValueTextList"),
        field<R, &R::text2_index>("Text2Index"),
    };
};

template <>
struct Fields<BlockAlgorithm> {
    using R = BlockAlgorithm;
    static constexpr std::string_view item = "BlockAlgorithm";
    static constexpr Field<R> list[] = {
        field<R, &R::algoid>("Algoid"),   field<R, &R::name>("Name"),
        field<R, &R::version>("Version"), field<R, &R::build_number>("BuildNumber"),
        field<R, &R::parameter_list>("ParameterList"),
    };
};

// Gives the direct children of the result with capitalised names, for replies whose entries sit
// straight under it.
Children result_children(Events reply, std::string_view operation) {
    return split_child_elements(reply_result(reply, operation));
}

}  // namespace

std::vector<BlockAlgInValues> read_block_data(Events reply) {
    std::vector<BlockAlgInValues> out;
    auto start = result_start(reply, "GetBlockData");
    if (!start) return out;
    Pos pos = *start;
    BlockScratch scratch;
    // The answer of each_child is not needed: whether the result closed or the reply broke off,
    // out holds the records completed up to that point.
    each_child(reply, pos, [&](std::string_view n, Pos& p) {
        if (!named(n, "BlockAlgInValues")) return skip_element(reply, p);
        BlockAlgInValues record;
        // Returning false here ends the walk before push_back, so a half-read record never reaches
        // the caller.
        if (!read_block_alg_in_values(reply, p, record, scratch)) return false;
        out.push_back(std::move(record));
        return true;
    });
    return out;
}

std::vector<PointConf> read_point_confs(Events reply) {
    std::vector<PointConf> out;
    for (const auto& c : result_children(reply, "PointStaticConfig")) {
        // The records sit one level further down, inside TheList. If it occurs more than once, the
        // last one replaces what was read before.
        if (c.name == "TheList") out = read_list<PointConf>(c.events);
    }
    return out;
}

std::vector<BlockAlgorithm> read_block_algorithms(Events reply) {
    // In this reply the BlockAlgorithm elements are direct children of the result, so the list is
    // read without a wrapper.
    return read_list<BlockAlgorithm>(reply_result(reply, "GetBlockAlgoParametersAndText"));
}

std::vector<std::string> read_sub_products(Events reply) {
    std::vector<std::string> out;
    for (const auto& entry : result_children(reply, "GetAllSubProducts")) {
        if (!entry.name.starts_with("KeyValueOf")) continue;
        for (const auto& c : split_child_elements(entry.events)) {
            if (c.name != "Value") continue;
            // Values without text are left out, and the rest keep the reply's order, duplicates
            // included.
            if (auto t = text_of(c.events)) out.push_back(std::move(*t));
        }
    }
    return out;
}

std::vector<std::pair<Guid, std::string>> read_language_values(Events reply) {
    std::vector<std::pair<Guid, std::string>> out;
    for (const auto& entry : result_children(reply, "GetAllLanguageValues")) {
        if (!entry.name.starts_with("KeyValueOf")) continue;
        const auto kids = split_child_elements(entry.events);
        std::optional<Guid> key;
        std::optional<std::string> text;
        if (const ChildElement* k = first_child(kids, "Key")) key = parse_guid_opt(text_of(k->events));
        if (const ChildElement* v = first_child(kids, "Value")) {
            for (const auto& d : split_child_elements(v->events)) {
                // Assigned directly, so the last DefaultText decides even when it is empty; the
                // entry then has no text and is dropped below.
                if (d.name == "DefaultText") text = text_of(d.events);
            }
        }
        // Both halves are required: an entry with an unreadable GUID or no default text is
        // skipped, and the others are unaffected.
        if (key && text) out.emplace_back(*key, std::move(*text));
    }
    return out;
}

Bytes get_block_data_body(std::span<const Guid> entities) {
    Bytes out;
    begin_operation_body(out, "GetBlockData", kBlockAlgoManager.ns);
    write_short_element(out, "listOfCommands");
    // One command per entity, in the order given. Each declares its own namespace and holds a
    // single entityId; with no entities, listOfCommands is written empty.
    for (const auto& g : entities) {
        write_short_element(out, "BlockAlgReadAllParams");
        write_short_xmlns(out, "Tav.Orb.Ios.CI.M1");
        write_parameter(out, "entityId", guid_to_string(g));
        write_end_element(out);
    }
    write_end_element(out);
    end_operation_body(out);
    return out;
}

Bytes point_static_config_body(std::span<const Guid> entities) {
    Bytes out;
    begin_operation_body(out, "PointStaticConfig", kPointParameter.ns);
    write_guid_array(out, "entities", entities);
    end_operation_body(out);
    return out;
}

Bytes get_block_algo_parameters_and_text_body(std::string_view io_system, std::span<const Guid> algorithms) {
    Bytes out;
    begin_operation_body(out, "GetBlockAlgoParametersAndText", kBlockAlgo.ns);
    write_parameter(out, "ioSystem", io_system);
    // An empty list of algorithms is sent as null and not as an empty array: the element gets the
    // attribute i:nil="true", with the prefix i bound to the schema instance namespace, and no
    // content.
    if (!algorithms.empty()) {
        write_guid_array(out, "blockAlgoIds", algorithms);
    } else {
        write_short_element(out, "blockAlgoIds");
        write_xmlns_attribute(out, "i", kSchemaInstanceNamespace);
        write_prefix_attribute(out, 'i', "nil", "true");
        write_end_element(out);
    }
    end_operation_body(out);
    return out;
}

Bytes get_all_sub_products_body() {
    Bytes out;
    begin_operation_body(out, "GetAllSubProducts", kLanguage.ns);
    end_operation_body(out);
    return out;
}

Bytes get_all_language_values_body(std::string_view sub_product) {
    Bytes out;
    begin_operation_body(out, "GetAllLanguageValues", kLanguage.ns);
    write_parameter(out, "subProductName", sub_product);
    end_operation_body(out);
    return out;
}

// Runs on a client the caller already has, so no session is opened or terminated here, unlike the
// calls through call_once. The client is held by reference and must outlive the task. Errors stay
// typed as WcfError, not turned into text.
Task<std::expected<std::vector<BlockAlgInValues>, WcfError>> get_block_data(ContractClient& client,
                                                                             std::vector<Guid> entities) {
    auto reply = co_await client.call(std::string(kBlockAlgoManager.interface_name), "GetBlockData",
                                      get_block_data_body(entities), "GetBlockData");
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return read_block_data(reply->events);
}

}  // namespace wb::wcf
