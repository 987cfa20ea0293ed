#pragma once
// The record kit: say once how a C++ type maps to a JSON record, then read it from JSON text,
// bytes or a parsed value and write it as text (compact or pretty) or as a JSON value.
//
// Declaring a record (in a .cpp, in the record's own namespace, with the declaration of
// json_record in a header):
//
//   struct Point { std::string name; std::uint32_t x = 0; std::optional<std::string> note; };
//
//   const json::Record& json_record(json::Tag<Point>) {
//       static const json::Record r("Point", {
//           json::required<&Point::name>("name"),
//           json::required<&Point::x>("x"),
//           json::defaulted<&Point::note>("note"),  // absent or null: none
//       });
//       return r;
//   }
//
// Using it:
//
//   std::expected<Point, json::ReadError> p = json::from_text<Point>(text);  // or from_bytes, from_value
//   std::string s = json::to_text(*p, json::Style::Pretty);                 // keys in declared order
//   nlohmann::json v = json::to_value(*p);                                   // keys ordered by bytes
//
// Reading follows one set of rules for every record: an object with its keys in any order
// (unknown keys skipped, a key given twice "duplicate field `k`", the first missing required key in
// declared order "missing field `k`", a missing defaulted key keeps the member's initial value),
// or an array of the values in declared order. Members are std::string, bool, the fixed-width
// integers, double, nlohmann::json (any value), TextMap, std::optional, std::vector, std::array,
// other records, enumerations (json_enum) and types with a codec of their own (json_codec).
// Enumerations are written as their name and read from the name or from {"name": null}; their
// values are the index of the name.
//
// Variations: a JSON value that must be an object (a settings object) is declared
// defaulted<&C::settings>("settings", json::object_codec()); a member left out of the output
// while empty is declared defaulted<&C::list>("list").omitted_when_empty(). In namespace wb,
// `json::` names this kit: do not also bring nlohmann::json in as `json`.

#include "wirebench/core/json/messages.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace wb::json {

template <class T>
struct Tag {};

// How one C++ type is read and written; the pointers take the address of a value of that type.
// A type that is only ever written leaves the two readers null.
struct Codec {
    void (*read_text)(TextReader& r, void* out) = nullptr;
    void (*read_value)(const nlohmann::json& value, void* out) = nullptr;
    void (*write_text)(TextWriter& w, const void* in) = nullptr;
    void (*to_value)(const void* in, nlohmann::json& out) = nullptr;
    // For members written only when not empty; null when the type has no notion of empty.
    bool (*is_empty)(const void* in) = nullptr;
};

// A codec for values of type T (see object_codec()).
template <class T>
struct TypedCodec {
    const Codec* codec;
};

// A free JSON value that must be an object ("expected a map"), such as a settings object.
TypedCodec<nlohmann::json> object_codec();

enum class Presence : std::uint8_t { Required, Defaulted };

// One member of a record.
struct Field {
    std::string_view key;
    Presence presence = Presence::Required;
    bool omit_empty = false;
    void* (*member)(void*) = nullptr;
    const void* (*cmember)(const void*) = nullptr;
    const Codec* codec = nullptr;

    // Left out when written while empty (an empty list, an unset optional).
    Field omitted_when_empty() const {
        Field f = *this;
        f.omit_empty = true;
        return f;
    }
};

// A record: its name (for "struct <Name>") and its members in declared order. The name and the
// keys are kept as views: give string literals. At most 64 members.
class Record {
public:
    Record(std::string_view name, std::initializer_list<Field> fields);

    std::string_view name() const { return name_; }
    std::span<const Field> fields() const { return fields_; }
    // The member with this key, or -1.
    int find(std::string_view key) const;
    const std::string& expecting() const { return expecting_; }             // "struct Name"
    const std::string& length_expecting() const { return length_expecting_; }  // "struct Name with N elements"

private:
    std::string_view name_;
    std::vector<Field> fields_;
    std::string expecting_;
    std::string length_expecting_;
};

// An enumeration's names; a value is the index of its name.
class Enum {
public:
    Enum(std::initializer_list<std::string_view> names) : names_(names) {}
    explicit Enum(std::vector<std::string_view> names) : names_(std::move(names)) {}
    std::span<const std::string_view> names() const { return names_; }

private:
    std::vector<std::string_view> names_;
};

// The three ways a type gets its codec, found by argument-dependent lookup in the type's namespace.
template <class T>
concept JsonRecord = requires { { json_record(Tag<T>{}) } -> std::same_as<const Record&>; };
template <class T>
concept JsonEnum = requires { { json_enum(Tag<T>{}) } -> std::same_as<const Enum&>; };
template <class T>
concept JsonCustom = requires { { json_codec(Tag<T>{}) } -> std::same_as<const Codec&>; };

template <class T>
struct CodecFor;

template <class T>
const Codec& codec_of() {
    return CodecFor<T>::get();
}

// ---------------------------------------------------------------------------------------------
// Member declarations

namespace detail {
template <class P>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
    using Owner = R;
    using Type = M;
};
template <auto P>
void* member(void* r) {
    return &(static_cast<typename MemberOf<decltype(P)>::Owner*>(r)->*P);
}
template <auto P>
const void* cmember(const void* r) {
    return &(static_cast<const typename MemberOf<decltype(P)>::Owner*>(r)->*P);
}
template <auto P>
using MemberType = typename MemberOf<decltype(P)>::Type;
}  // namespace detail

// A member that must be present.
template <auto P>
Field required(std::string_view key, TypedCodec<detail::MemberType<P>> codec = {&codec_of<detail::MemberType<P>>()}) {
    return Field{key, Presence::Required, false, &detail::member<P>, &detail::cmember<P>, codec.codec};
}

// A member that may be absent: it then keeps the value it was initialised with (std::optional
// members: none, and null reads as none too).
template <auto P>
Field defaulted(std::string_view key, TypedCodec<detail::MemberType<P>> codec = {&codec_of<detail::MemberType<P>>()}) {
    return Field{key, Presence::Defaulted, false, &detail::member<P>, &detail::cmember<P>, codec.codec};
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

namespace detail {
std::optional<ReadError> read_text(std::string_view text, void* out, const Codec& codec);
std::optional<ReadError> read_value(const nlohmann::json& value, void* out, const Codec& codec);
}  // namespace detail

// Reads one T from JSON text (UTF-8). Messages end with " at line L column C".
template <class T>
std::expected<T, ReadError> from_text(std::string_view text) {
    T out{};
    if (auto e = detail::read_text(text, &out, codec_of<T>())) return std::unexpected(std::move(*e));
    return out;
}

// Reads one T from the bytes of a JSON text; the same as from_text.
template <class T>
std::expected<T, ReadError> from_bytes(std::span<const std::uint8_t> bytes) {
    return from_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads one T from a parsed JSON value. Messages carry no position.
template <class T>
std::expected<T, ReadError> from_value(const nlohmann::json& value) {
    T out{};
    if (auto e = detail::read_value(value, &out, codec_of<T>())) return std::unexpected(std::move(*e));
    return out;
}

// Writes a value as JSON text; record keys in declared order. Cannot fail.
template <class T>
std::string to_text(const T& value, Style style = Style::Compact) {
    std::string out;
    TextWriter w(out, style);
    codec_of<T>().write_text(w, &value);
    return out;
}

// Writes a value into an existing text writer (inside a larger document).
template <class T>
void write(TextWriter& w, const T& value) {
    codec_of<T>().write_text(w, &value);
}

// A value as a JSON value; record keys end up ordered by bytes, like every JSON value's.
template <class T>
nlohmann::json to_value(const T& value) {
    nlohmann::json out;
    codec_of<T>().to_value(&value, out);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Codecs. The generic parts live in the library; the templates below only adapt types to them.

template <> struct CodecFor<std::string> { static const Codec& get(); };
template <> struct CodecFor<bool> { static const Codec& get(); };
template <> struct CodecFor<std::uint8_t> { static const Codec& get(); };
template <> struct CodecFor<std::uint16_t> { static const Codec& get(); };
template <> struct CodecFor<std::uint32_t> { static const Codec& get(); };
template <> struct CodecFor<std::uint64_t> { static const Codec& get(); };
template <> struct CodecFor<std::int8_t> { static const Codec& get(); };
template <> struct CodecFor<std::int16_t> { static const Codec& get(); };
template <> struct CodecFor<std::int32_t> { static const Codec& get(); };
template <> struct CodecFor<std::int64_t> { static const Codec& get(); };
template <> struct CodecFor<double> { static const Codec& get(); };
template <> struct CodecFor<nlohmann::json> { static const Codec& get(); };
// A map of texts ("a map" whose member values are all strings), kept in key order.
template <> struct CodecFor<std::map<std::string, std::string>> { static const Codec& get(); };

namespace detail {

// How the generic list code reaches into one container type.
struct ListOps {
    void (*clear)(void* list);
    void* (*append)(void* list);  // a new default element at the end
    std::size_t (*size)(const void* list);
    const void* (*at)(const void* list, std::size_t i);
    const Codec& (*element)();
};

void read_list_text(TextReader& r, void* out, const ListOps& ops);
void read_list_value(const nlohmann::json& value, void* out, const ListOps& ops);
void write_list_text(TextWriter& w, const void* in, const ListOps& ops);
void list_to_value(const void* in, nlohmann::json& out, const ListOps& ops);

// A fixed number of elements ("an array of length N").
struct FixedOps {
    std::size_t count;
    void* (*at)(void* array, std::size_t i);
    const void* (*cat)(const void* array, std::size_t i);
    const Codec& (*element)();
    const std::string& (*expecting)();
};

void read_fixed_text(TextReader& r, void* out, const FixedOps& ops);
void read_fixed_value(const nlohmann::json& value, void* out, const FixedOps& ops);
void write_fixed_text(TextWriter& w, const void* in, const FixedOps& ops);
void fixed_to_value(const void* in, nlohmann::json& out, const FixedOps& ops);

void read_record_text(TextReader& r, void* out, const Record& record);
void read_record_value(const nlohmann::json& value, void* out, const Record& record);
void write_record_text(TextWriter& w, const void* in, const Record& record);
void record_to_value(const void* in, nlohmann::json& out, const Record& record);

std::size_t read_enum_text(TextReader& r, const Enum& e);
std::size_t read_enum_value(const nlohmann::json& value, const Enum& e);
void write_enum_text(TextWriter& w, std::size_t index, const Enum& e);
void enum_to_value(std::size_t index, nlohmann::json& out, const Enum& e);

}  // namespace detail

template <class T>
struct CodecFor<std::vector<T>> {
    using List = std::vector<T>;
    static constexpr detail::ListOps kOps{
        [](void* l) { static_cast<List*>(l)->clear(); },
        [](void* l) -> void* {
            if constexpr (std::is_default_constructible_v<T>) {
                return &static_cast<List*>(l)->emplace_back();
            } else {
                return nullptr;  // never called: such lists have no readers
            }
        },
        [](const void* l) { return static_cast<const List*>(l)->size(); },
        [](const void* l, std::size_t i) -> const void* { return &(*static_cast<const List*>(l))[i]; },
        &codec_of<T>,
    };
    static const Codec& get() {
        static const Codec c = [] {
            Codec out{
                nullptr,
                nullptr,
                [](TextWriter& w, const void* i) { detail::write_list_text(w, i, kOps); },
                [](const void* i, nlohmann::json& o) { detail::list_to_value(i, o, kOps); },
                [](const void* i) { return static_cast<const List*>(i)->empty(); },
            };
            // Lists of write-only types (no default value to read into) have no readers.
            if constexpr (std::is_default_constructible_v<T>) {
                out.read_text = [](TextReader& r, void* o) { detail::read_list_text(r, o, kOps); };
                out.read_value = [](const nlohmann::json& v, void* o) { detail::read_list_value(v, o, kOps); };
            }
            return out;
        }();
        return c;
    }
};

template <class T, std::size_t N>
struct CodecFor<std::array<T, N>> {
    using Array = std::array<T, N>;
    static constexpr detail::FixedOps kOps{
        N,
        [](void* a, std::size_t i) -> void* { return &(*static_cast<Array*>(a))[i]; },
        [](const void* a, std::size_t i) -> const void* { return &(*static_cast<const Array*>(a))[i]; },
        &codec_of<T>,
        []() -> const std::string& {
            static const std::string text = "an array of length " + std::to_string(N);
            return text;
        },
    };
    static const Codec& get() {
        static const Codec c{
            [](TextReader& r, void* o) { detail::read_fixed_text(r, o, kOps); },
            [](const nlohmann::json& v, void* o) { detail::read_fixed_value(v, o, kOps); },
            [](TextWriter& w, const void* i) { detail::write_fixed_text(w, i, kOps); },
            [](const void* i, nlohmann::json& o) { detail::fixed_to_value(i, o, kOps); },
            nullptr,
        };
        return c;
    }
};

template <class T>
struct CodecFor<std::optional<T>> {
    using Opt = std::optional<T>;
    static const Codec& get() {
        static const Codec c{
            [](TextReader& r, void* o) {
                auto& opt = *static_cast<Opt*>(o);
                if (r.take_null()) {
                    opt.reset();
                } else {
                    codec_of<T>().read_text(r, &opt.emplace());
                }
            },
            [](const nlohmann::json& v, void* o) {
                auto& opt = *static_cast<Opt*>(o);
                if (v.is_null()) {
                    opt.reset();
                } else {
                    codec_of<T>().read_value(v, &opt.emplace());
                }
            },
            [](TextWriter& w, const void* i) {
                const auto& opt = *static_cast<const Opt*>(i);
                if (opt) {
                    codec_of<T>().write_text(w, &*opt);
                } else {
                    w.null_value();
                }
            },
            [](const void* i, nlohmann::json& o) {
                const auto& opt = *static_cast<const Opt*>(i);
                if (opt) {
                    codec_of<T>().to_value(&*opt, o);
                } else {
                    o = nullptr;
                }
            },
            [](const void* i) { return !static_cast<const Opt*>(i)->has_value(); },
        };
        return c;
    }
};

template <class T>
    requires JsonRecord<T>
struct CodecFor<T> {
    static const Codec& get() {
        static const Codec c{
            [](TextReader& r, void* o) { detail::read_record_text(r, o, json_record(Tag<T>{})); },
            [](const nlohmann::json& v, void* o) { detail::read_record_value(v, o, json_record(Tag<T>{})); },
            [](TextWriter& w, const void* i) { detail::write_record_text(w, i, json_record(Tag<T>{})); },
            [](const void* i, nlohmann::json& o) { detail::record_to_value(i, o, json_record(Tag<T>{})); },
            nullptr,
        };
        return c;
    }
};

template <class T>
    requires JsonEnum<T>
struct CodecFor<T> {
    static const Codec& get() {
        static const Codec c{
            [](TextReader& r, void* o) {
                *static_cast<T*>(o) = static_cast<T>(detail::read_enum_text(r, json_enum(Tag<T>{})));
            },
            [](const nlohmann::json& v, void* o) {
                *static_cast<T*>(o) = static_cast<T>(detail::read_enum_value(v, json_enum(Tag<T>{})));
            },
            [](TextWriter& w, const void* i) {
                detail::write_enum_text(w, static_cast<std::size_t>(*static_cast<const T*>(i)), json_enum(Tag<T>{}));
            },
            [](const void* i, nlohmann::json& o) {
                detail::enum_to_value(static_cast<std::size_t>(*static_cast<const T*>(i)), o, json_enum(Tag<T>{}));
            },
            nullptr,
        };
        return c;
    }
};

template <class T>
    requires JsonCustom<T>
struct CodecFor<T> {
    static const Codec& get() { return json_codec(Tag<T>{}); }
};

}  // namespace wb::json
