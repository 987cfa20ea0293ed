/*
 * Moves C++ values to and from JSON, either as streamed text or as a nlohmann tree, through tables
 * of function pointers called codecs. A Record ties keys to codecs and member addresses, so nested
 * types recurse from codec to codec. The entry points read_text and read_value turn a thrown
 * Failure into a ReadError. Values are written in place while reading, so a failed read can leave
 * the target partly filled. Codecs live in function-local statics, so references to them stay
 * valid after the getter returns.
 */
#include "wirebench/core/json/record.hpp"

#include "json/internal.hpp"

#include <cassert>
#include <cmath>
#include <limits>
#include <type_traits>

namespace wb::json {

namespace {

using Json = nlohmann::json;

// A record with a write-only member (one whose type has no reader) cannot be read.
std::string not_readable(const Record& record) { return record.expecting() + " cannot be read from JSON"; }

// Reads the members of an object whose '{' was consumed, up to (not including) its '}'.
void read_record_members(TextReader& r, void* out, const Record& record) {
    // One bit per field index records what has been read: after fields 0 and 2 it holds binary
    // 101. This serves both the duplicate test and the search for missing fields.
    std::uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    const auto fields = record.fields();
    while (r.next_key(first, key)) {
        int index = record.find(key);
        // An unknown key is ignored, but its colon and value must still be consumed so that
        // next_key finds the next member. Unknown keys may repeat without an error.
        if (index < 0) {
            r.colon();
            r.skip();
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        // A repeated known key is refused before its value is read, so the first value stays in
        // the target.
        if (seen & bit) fail(duplicate_field(key));
        r.colon();
        const Field& f = fields[static_cast<std::size_t>(index)];
        if (!f.codec->read_text) fail(not_readable(record));
        f.codec->read_text(r, f.member(out));
        seen |= bit;
    }
    // A field that is absent and not required is left alone, so it keeps whatever value the target
    // had before.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::Required)
            fail(missing_field(fields[i].key));
    }
}

// Reads the values of an array whose '[' was consumed, in declared order.
void read_record_elements(TextReader& r, void* out, const Record& record) {
    bool first = true;
    // Once the array has ended, next_element must not be asked again; the remaining fields are
    // only checked for being required.
    bool ended = false;
    std::size_t i = 0;
    for (const Field& f : record.fields()) {
        if (!ended && r.next_element(first)) {
            if (!f.codec->read_text) fail(not_readable(record));
            f.codec->read_text(r, f.member(out));
        } else {
            ended = true;
            // i is the number of elements read so far. With three required fields and two elements
            // the message reads "invalid length 2, expected struct X with 3 elements".
            if (f.presence == Presence::Required) fail(invalid_length(i, record.length_expecting()));
        }
        ++i;
    }
}

// ---------------------------------------------------------------------------------------------
// Scalars

const Json::object_t& object_of(const Json& v) { return v.get_ref<const Json::object_t&>(); }

// An integer member: only numbers without fraction and exponent inside [lo, hi].
struct IntRange {
    // A signed lower and an unsigned upper bound together cover every type used here, from the
    // minimum of i64 to the maximum of u64.
    std::int64_t lo;
    std::uint64_t hi;
    std::string_view name;
};

std::uint64_t check_unsigned(std::uint64_t v, const IntRange& range) {
    // The lower bound needs no test, because lo is zero or negative for every integer type.
    if (v > range.hi) fail(invalid_value("integer `" + std::to_string(v) + "`", range.name));
    return v;
}

std::int64_t check_signed(std::int64_t v, const IntRange& range) {
    // The sign is tested before the cast, since -1 as unsigned would become the largest 64-bit
    // value and fail the upper bound.
    if (v < range.lo || (v >= 0 && static_cast<std::uint64_t>(v) > range.hi))
        fail(invalid_value("integer `" + std::to_string(v) + "`", range.name));
    return v;
}

// The integer as its two's complement bits; callers cast it to their type.
std::uint64_t int_from_number(const Number& n, const IntRange& range) {
    switch (n.kind) {
    case Number::Kind::U64: return check_unsigned(n.u, range);
    // A negative value travels as its bits: -1 for an i8 becomes 64 one bits, and the cast in the
    // codec makes it -1 again. For a u8 the range check has already refused it.
    case Number::Kind::I64: return static_cast<std::uint64_t>(check_signed(n.i, range));
    case Number::Kind::F64: break;
    }
    fail(invalid_type(found_float(n.f), range.name));
}

std::uint64_t read_int_text(TextReader& r, const IntRange& range) {
    Number n = r.number(range.name);
    try {
        return int_from_number(n, range);
    } catch (Failure& f) {
        // The range check does not know the reader, so the position is added here. The failure is
        // caught by reference, so the bare throw passes on the changed object.
        r.place(f);
        throw;
    }
}

std::uint64_t read_int_value(const Json& v, const IntRange& range) {
    // The unsigned test has to come first: is_number_integer is also true for unsigned numbers,
    // and a value above the i64 maximum would not survive being fetched as signed.
    if (v.is_number_unsigned()) return check_unsigned(v.get<std::uint64_t>(), range);
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // A tree built in code may hold a positive number as signed, so it takes the same check as
        // an unsigned one.
        return i >= 0 ? check_unsigned(static_cast<std::uint64_t>(i), range)
                      : static_cast<std::uint64_t>(check_signed(i, range));
    }
    fail(invalid_type(found(v), range.name));
}

// One codec per integer type, named after it ("u32") in messages.
template <class I>
const Codec& int_codec_for(std::string_view name) {
    // Being static, the range can be used by the lambdas without a capture, which lets them
    // convert to plain function pointers. Each integer type has its own pair of statics, and for
    // i8 the range runs from -128 to 127.
    static const IntRange range{static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                                static_cast<std::uint64_t>(std::numeric_limits<I>::max()), name};
    static const Codec c{
        [](TextReader& r, void* o) { *static_cast<I*>(o) = static_cast<I>(read_int_text(r, range)); },
        [](const Json& v, void* o) { *static_cast<I*>(o) = static_cast<I>(read_int_value(v, range)); },
        [](TextWriter& w, const void* i) {
            I v = *static_cast<const I*>(i);
            if constexpr (std::is_signed_v<I>) {
                w.i64_value(v);
            } else {
                w.u64_value(v);
            }
        },
        [](const void* i, Json& o) { o = *static_cast<const I*>(i); },
        nullptr,
    };
    return c;
}

double read_f64_text(TextReader& r) {
    Number n = r.number("f64");
    // Whole numbers are accepted for a double, so 3 reads as 3.0. Integers beyond 2^53 may be
    // rounded.
    switch (n.kind) {
    case Number::Kind::U64: return static_cast<double>(n.u);
    case Number::Kind::I64: return static_cast<double>(n.i);
    case Number::Kind::F64: break;
    }
    return n.f;
}

void write_f64_value(double v, Json& o) {
    // JSON has no NaN or infinity, so they become null. Reading that null back as a double fails
    // with "invalid type: null, expected f64".
    if (std::isfinite(v)) {
        o = v;
    } else {
        o = nullptr;
    }
}

void read_text_map_body(TextReader& r, std::map<std::string, std::string>& out) {
    bool first = true;
    std::string_view key;
    while (r.next_key(first, key)) {
        // The key is just a view, so it is copied before the reader moves on to the value.
        std::string name(key);
        r.colon();
        // A repeated key is allowed here, unlike in a record, and the last value wins:
        // {"a":"1","a":"2"} yields "2".
        out.insert_or_assign(std::move(name), std::string(r.string("a string")));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records and enumerations

Record::Record(std::string_view name, std::initializer_list<Field> fields)
    : name_(name), fields_(fields) {
    // A field's index becomes a shift in a 64-bit set when reading, so a record may have at most
    // 64 fields.
    assert(fields_.size() <= 64);
    expecting_ = "struct " + std::string(name);
    length_expecting_ = expecting_ + " with " + std::to_string(fields_.size()) + " elements";
}

int Record::find(std::string_view key) const {
    // The scan takes the first field with the key, so a second field declared with the same key
    // would never be filled. The match is exact, including case.
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].key == key) return static_cast<int>(i);
    return -1;
}

namespace detail {

void read_record_text(TextReader& r, void* out, const Record& record) {
    // A record is accepted as an object with keys or as an array of values in declared order; the
    // first character decides which.
    int c = r.peek();
    if (c == '{') {
        r.read_object([&] { read_record_members(r, out, record); });
        return;
    }
    if (c == '[') {
        r.read_array([&] { read_record_elements(r, out, record); });
        return;
    }
    r.invalid_type(record.expecting());
}

void read_record_value(const Json& value, void* out, const Record& record) {
    const auto fields = record.fields();
    if (value.is_array()) {
        const auto& items = value.get_ref<const Json::array_t&>();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const Field& f = fields[i];
            if (i < items.size()) {
                // A codec without a reader marks a write-only member. The failure arises only when
                // the input really holds a value for it.
                if (!f.codec->read_value) fail(not_readable(record));
                f.codec->read_value(items[i], f.member(out));
            } else if (f.presence == Presence::Required) {
                fail(invalid_length(i, record.length_expecting()));
            }
        }
        // Extra elements are noticed after the fields were filled, so the target has already
        // changed when this fails.
        if (items.size() > fields.size()) fail(invalid_length(items.size(), "fewer elements in array"));
        return;
    }
    if (!value.is_object()) fail(invalid_type(found(value), record.expecting()));
    // No duplicate test is needed on this path, because a JSON tree holds each key once; the set
    // serves the search for missing fields.
    std::uint64_t seen = 0;
    for (const auto& [key, member] : object_of(value)) {
        int index = record.find(key);
        if (index < 0) continue;
        const Field& f = fields[static_cast<std::size_t>(index)];
        if (!f.codec->read_value) fail(not_readable(record));
        f.codec->read_value(member, f.member(out));
        seen |= std::uint64_t{1} << index;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!(seen & (std::uint64_t{1} << i)) && fields[i].presence == Presence::Required)
            fail(missing_field(fields[i].key));
    }
}

void write_record_text(TextWriter& w, const void* in, const Record& record) {
    w.begin_object();
    for (const Field& f : record.fields()) {
        const void* m = f.cmember(in);
        // A member is left out only if its field asks for that and its codec can tell what empty
        // means. Numbers and booleans have no such test, so 0 and false are written even with
        // omit_empty set.
        if (f.omit_empty && f.codec->is_empty && f.codec->is_empty(m)) continue;
        w.key(f.key);
        f.codec->write_text(w, m);
    }
    w.end_object();
}

void record_to_value(const void* in, Json& out, const Record& record) {
    // The value must become an object first, since get_ref throws when the stored type is a
    // different one. This also makes a record with all members omitted come out as {} and not
    // null.
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (const Field& f : record.fields()) {
        const void* m = f.cmember(in);
        if (f.omit_empty && f.codec->is_empty && f.codec->is_empty(m)) continue;
        Json v;
        f.codec->to_value(m, v);
        members.insert_or_assign(std::string(f.key), std::move(v));
    }
}

namespace {

std::size_t variant_index(std::string_view name, const Enum& e) {
    const auto names = e.names();
    // Names compare exactly, and the position found is the enumeration's index.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    fail(unknown_variant(name, names));
}

// A variant name read from text; an unknown one is reported right after it.
std::size_t variant_from_text(TextReader& r, const Enum& e, std::string_view expectation) {
    std::string_view name = r.string(expectation);
    try {
        return variant_index(name, e);
    } catch (Failure& f) {
        // As with integers, the lookup knows nothing of the text, so the reader adds the position
        // before the failure goes on.
        r.place(f);
        throw;
    }
}

}  // namespace

std::size_t read_enum_text(TextReader& r, const Enum& e) {
    // A variant is written either as "Name" or as an object whose single member has the value
    // null. peek returns a negative number at the end of the text.
    int c = r.peek();
    if (c == '"') return variant_from_text(r, e, "variant identifier");
    if (c < 0) r.fail_next("EOF while parsing a value");
    if (c != '{') r.fail_next("expected value");
    // {"Name": null}
    r.enter();
    r.eat();
    std::size_t index = variant_from_text(r, e, "variant identifier");
    r.colon();
    // The variants carry no data, so a value other than null is refused.
    if (!r.take_null()) r.invalid_type("unit");
    r.leave();
    // The closing brace must follow at once; a comma and a second member fail with "expected
    // value".
    int end = r.peek();
    if (end == '}') {
        r.eat();
        return index;
    }
    r.fail_here(end < 0 ? "EOF while parsing an object" : "expected value");
}

std::size_t read_enum_value(const Json& value, const Enum& e) {
    if (value.is_string()) return variant_index(value.get_ref<const std::string&>(), e);
    if (!value.is_object()) fail(invalid_type(found(value), "string or map"));
    const auto& members = object_of(value);
    // This check also guarantees that begin() below points at a member.
    if (members.size() != 1) fail(invalid_value("map", "map with a single key"));
    const auto& [name, unit] = *members.begin();
    std::size_t index = variant_index(name, e);
    if (!unit.is_null()) fail(invalid_type(found(unit), "unit"));
    return index;
}

void write_enum_text(TextWriter& w, std::size_t index, const Enum& e) {
    // A value outside the names is written as its code rather than lost.
    if (index < e.names().size()) {
        w.string_value(e.names()[index]);
    } else {
        w.u64_value(index);
    }
}

void enum_to_value(std::size_t index, Json& out, const Enum& e) {
    // With the names a and b, index 1 gives "b" and index 5 gives the number 5. read_enum_value
    // does not take numbers, so such a value cannot be read back.
    if (index < e.names().size()) {
        out = std::string(e.names()[index]);
    } else {
        out = index;
    }
}

// ---------------------------------------------------------------------------------------------
// Lists

void read_list_text(TextReader& r, void* out, const ListOps& ops) {
    int c = r.peek();
    // The type is tested before the list is cleared, so input that is no array leaves the old
    // content in place.
    if (c != '[') r.invalid_type("a sequence");
    // Reading replaces the list rather than adding to it. A failure in a later element leaves the
    // elements read up to then.
    ops.clear(out);
    const Codec& element = ops.element();
    if (!element.read_text) fail("this value cannot be read from JSON");
    r.read_array([&] {
        bool first = true;
        while (r.next_element(first)) element.read_text(r, ops.append(out));
    });
}

void read_list_value(const Json& value, void* out, const ListOps& ops) {
    if (!value.is_array()) fail(invalid_type(found(value), "a sequence"));
    ops.clear(out);
    const Codec& element = ops.element();
    if (!element.read_value) fail("this value cannot be read from JSON");
    // append supplies the place for a new element and the codec fills it, so an element that fails
    // to read has already been added.
    for (const auto& item : value.get_ref<const Json::array_t&>()) element.read_value(item, ops.append(out));
}

void write_list_text(TextWriter& w, const void* in, const ListOps& ops) {
    const Codec& element = ops.element();
    const std::size_t n = ops.size(in);
    w.begin_array();
    for (std::size_t i = 0; i < n; ++i) element.write_text(w, ops.at(in, i));
    w.end_array();
}

void list_to_value(const void* in, Json& out, const ListOps& ops) {
    const Codec& element = ops.element();
    const std::size_t n = ops.size(in);
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    // All slots are created first, as nulls, and then filled by index; the array does not grow
    // while its elements are written.
    items.resize(n);
    for (std::size_t i = 0; i < n; ++i) element.to_value(ops.at(in, i), items[i]);
}

// A fixed array has no clear or append: its count elements are overwritten in place, and all of
// them must be present.
void read_fixed_text(TextReader& r, void* out, const FixedOps& ops) {
    int c = r.peek();
    if (c != '[') r.invalid_type(ops.expecting());
    const Codec& element = ops.element();
    if (!element.read_text) fail("this value cannot be read from JSON");
    r.read_array([&] {
        bool first = true;
        for (std::size_t i = 0; i < ops.count; ++i) {
            // With a count of 3 and two elements given, this fails at i = 2 with "invalid length
            // 2".
            if (!r.next_element(first)) fail(invalid_length(i, ops.expecting()));
            element.read_text(r, ops.at(out, i));
        }
    });
}

void read_fixed_value(const Json& value, void* out, const FixedOps& ops) {
    if (!value.is_array()) fail(invalid_type(found(value), ops.expecting()));
    const auto& items = value.get_ref<const Json::array_t&>();
    const Codec& element = ops.element();
    if (!element.read_value) fail("this value cannot be read from JSON");
    for (std::size_t i = 0; i < ops.count; ++i) {
        if (i >= items.size()) fail(invalid_length(i, ops.expecting()));
        element.read_value(items[i], ops.at(out, i));
    }
    // Too many elements are an error as well, but it is raised after the first count elements have
    // been stored.
    if (items.size() > ops.count) fail(invalid_length(items.size(), "fewer elements in array"));
}

void write_fixed_text(TextWriter& w, const void* in, const FixedOps& ops) {
    const Codec& element = ops.element();
    w.begin_array();
    for (std::size_t i = 0; i < ops.count; ++i) element.write_text(w, ops.cat(in, i));
    w.end_array();
}

void fixed_to_value(const void* in, Json& out, const FixedOps& ops) {
    const Codec& element = ops.element();
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    // The tree always gets exactly count elements, which is what read_fixed_value demands when it
    // reads them back.
    items.resize(ops.count);
    for (std::size_t i = 0; i < ops.count; ++i) element.to_value(ops.cat(in, i), items[i]);
}

// ---------------------------------------------------------------------------------------------
// Entry points

std::optional<ReadError> read_text(std::string_view text, void* out, const Codec& codec) {
    // The reader stands outside the try block because the handler needs it to turn the failure's
    // offset into line and column.
    TextReader r(text);
    if (!codec.read_text) return ReadError{"this value cannot be read from JSON"};
    try {
        codec.read_text(r, out);
        // finish() runs once the value is complete and inside the try, so a failure it throws is
        // reported like any other. The target has been filled by then.
        r.finish();
        return std::nullopt;
    } catch (const Failure& f) {
        return to_read_error(r, f);
    }
}

std::optional<ReadError> read_value(const Json& value, void* out, const Codec& codec) {
    if (!codec.read_value) return ReadError{"this value cannot be read from JSON"};
    try {
        codec.read_value(value, out);
        return std::nullopt;
    } catch (const Failure& f) {
        // A tree carries no text positions, so the error has a message but no line or column.
        return ReadError{f.message};
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Codecs of the plain types

const Codec& CodecFor<std::string>::get() {
    // The entries stand in a fixed order: read from text, read from tree, write as text, convert
    // to tree, and the test for empty, which is null where a type has none.
    static const Codec c{
        [](TextReader& r, void* o) { static_cast<std::string*>(o)->assign(r.string("a string")); },
        [](const Json& v, void* o) {
            if (!v.is_string()) fail(invalid_type(found(v), "a string"));
            *static_cast<std::string*>(o) = v.get_ref<const std::string&>();
        },
        [](TextWriter& w, const void* i) { w.string_value(*static_cast<const std::string*>(i)); },
        [](const void* i, Json& o) { o = *static_cast<const std::string*>(i); },
        [](const void* i) { return static_cast<const std::string*>(i)->empty(); },
    };
    return c;
}

const Codec& CodecFor<bool>::get() {
    static const Codec c{
        [](TextReader& r, void* o) { *static_cast<bool*>(o) = r.boolean(); },
        [](const Json& v, void* o) {
            // Nothing is converted: the number 1 or the string "true" is refused.
            if (!v.is_boolean()) fail(invalid_type(found(v), "a boolean"));
            *static_cast<bool*>(o) = v.get<bool>();
        },
        [](TextWriter& w, const void* i) { w.bool_value(*static_cast<const bool*>(i)); },
        [](const void* i, Json& o) { o = *static_cast<const bool*>(i); },
        nullptr,
    };
    return c;
}

// The name given here is what messages show as the expected type, as in "invalid value: integer
// `300`, expected u8".
const Codec& CodecFor<std::uint8_t>::get() { return int_codec_for<std::uint8_t>("u8"); }
const Codec& CodecFor<std::uint16_t>::get() { return int_codec_for<std::uint16_t>("u16"); }
const Codec& CodecFor<std::uint32_t>::get() { return int_codec_for<std::uint32_t>("u32"); }
const Codec& CodecFor<std::uint64_t>::get() { return int_codec_for<std::uint64_t>("u64"); }
const Codec& CodecFor<std::int8_t>::get() { return int_codec_for<std::int8_t>("i8"); }
const Codec& CodecFor<std::int16_t>::get() { return int_codec_for<std::int16_t>("i16"); }
const Codec& CodecFor<std::int32_t>::get() { return int_codec_for<std::int32_t>("i32"); }
const Codec& CodecFor<std::int64_t>::get() { return int_codec_for<std::int64_t>("i64"); }

const Codec& CodecFor<double>::get() {
    static const Codec c{
        [](TextReader& r, void* o) { *static_cast<double*>(o) = read_f64_text(r); },
        [](const Json& v, void* o) {
            // is_number also covers integers, so this agrees with read_f64_text in accepting them.
            if (!v.is_number()) fail(invalid_type(found(v), "f64"));
            *static_cast<double*>(o) = v.get<double>();
        },
        [](TextWriter& w, const void* i) { w.f64_value(*static_cast<const double*>(i)); },
        [](const void* i, Json& o) { write_f64_value(*static_cast<const double*>(i), o); },
        nullptr,
    };
    return c;
}

const Codec& CodecFor<Json>::get() {
    // Any JSON is taken as it is. There is no test for empty, so a null or {} held here is written
    // even when the field has omit_empty.
    static const Codec c{
        [](TextReader& r, void* o) { *static_cast<Json*>(o) = r.any(); },
        [](const Json& v, void* o) { *static_cast<Json*>(o) = v; },
        [](TextWriter& w, const void* i) { w.json_value(*static_cast<const Json*>(i)); },
        [](const void* i, Json& o) { o = *static_cast<const Json*>(i); },
        nullptr,
    };
    return c;
}

TypedCodec<Json> object_codec() {
    // This differs from the plain Json codec in two ways: reading accepts objects alone, and an
    // empty object can be left out through omit_empty.
    static const Codec c{
        [](TextReader& r, void* o) { *static_cast<Json*>(o) = r.any_object(); },
        [](const Json& v, void* o) {
            if (!v.is_object()) fail(invalid_type(found(v), "a map"));
            *static_cast<Json*>(o) = v;
        },
        [](TextWriter& w, const void* i) { w.json_value(*static_cast<const Json*>(i)); },
        [](const void* i, Json& o) { o = *static_cast<const Json*>(i); },
        [](const void* i) { return static_cast<const Json*>(i)->empty(); },
    };
    // The result points at the static codec, so it can be copied and kept.
    return {&c};
}

const Codec& CodecFor<std::map<std::string, std::string>>::get() {
    using Map = std::map<std::string, std::string>;
    static const Codec c{
        [](TextReader& r, void* o) {
            auto& out = *static_cast<Map*>(o);
            int ch = r.peek();
            // The check comes before the clear, so input of the wrong type leaves the map as it
            // was.
            if (ch != '{') r.invalid_type("a map");
            out.clear();
            r.read_object([&] { read_text_map_body(r, out); });
        },
        [](const Json& v, void* o) {
            if (!v.is_object()) fail(invalid_type(found(v), "a map"));
            auto& out = *static_cast<Map*>(o);
            out.clear();
            for (const auto& [key, member] : object_of(v)) {
                // One value that is no string fails the whole read, and the entries before it stay
                // in the map.
                if (!member.is_string()) fail(invalid_type(found(member), "a string"));
                out.emplace(key, member.get_ref<const std::string&>());
            }
        },
        [](TextWriter& w, const void* i) {
            w.begin_object();
            for (const auto& [key, member] : *static_cast<const Map*>(i)) {
                w.key(key);
                w.string_value(member);
            }
            w.end_object();
        },
        [](const void* i, Json& o) {
            // Starting from an object makes an empty map come out as {}; without it the result
            // would be whatever o held before.
            o = Json::object();
            for (const auto& [key, member] : *static_cast<const Map*>(i)) o[key] = member;
        },
        [](const void* i) { return static_cast<const Map*>(i)->empty(); },
    };
    return c;
}

}  // namespace wb::json
