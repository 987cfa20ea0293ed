/*
 * Converts a signal program to and from JSON and decides whether a given program is worth running.
 * Segments, channels and the program itself use plain field tables, while Output and SignalPoint
 * need codecs of their own because their JSON shape differs from their C++ members. Output is read
 * as a tagged object or as an array, from text or from a parsed value, and is always written as an
 * object. Problems are raised through json::fail as exceptions, so an Output under construction is
 * assigned to its target only after it has been read completely.
 */
#include "wirebench/host/records/signal_program.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace wb {

namespace {

using Json = nlohmann::json;

// The position of a name is its Output::Type value, so the order must match the enumerators:
// "bool" stands at index 2 and is cast to the type with value 2. Reordering either side alone
// would silently change the meaning of stored programs.
constexpr std::array<std::string_view, 3> kOutputTypes = {"float", "integer", "bool"};
constexpr std::string_view kOutputExpecting = "internally tagged enum Output";
constexpr std::string_view kTypeExpecting = "variant identifier";
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kThresholdKey = "threshold";

Output::Type output_type(std::string_view name) {
    for (std::size_t i = 0; i < kOutputTypes.size(); ++i)
        if (kOutputTypes[i] == name) return static_cast<Output::Type>(i);
    // json::fail leaves by an exception, which is why no return follows.
    json::fail(json::unknown_variant(name, kOutputTypes));
}

std::string_view output_type_name(Output::Type type) {
    auto i = static_cast<std::size_t>(type);
    // A value outside the table is written as "float" instead of reading past the end of the
    // array.
    return i < kOutputTypes.size() ? kOutputTypes[i] : kOutputTypes[0];
}

// The type named by the string at the reader; an unknown name is reported right after it.
Output::Type output_type_from_text(json::TextReader& r) {
    std::string_view name = r.string(kTypeExpecting);
    try {
        return output_type(name);
    } catch (json::Failure& f) {
        // output_type knows nothing of the reader, so its failure is given a position here and the
        // same exception travels on.
        r.place(f);
        throw;
    }
}

Output::Type output_type_from_value(const Json& v) {
    if (!v.is_string()) json::fail(json::invalid_type(json::found(v), kTypeExpecting));
    return output_type(v.get_ref<const std::string&>());
}

// Uses the shared codec for double, so a threshold is held to the same rules as any other number
// field.
double f64_from_value(const Json& v) {
    double out = 0;
    json::codec_of<double>().read_value(v, &out);
    return out;
}

// The object form keeps what it needs until the whole object is read: the type may come last,
// and only the bool kind looks at "threshold" (the first one given; a second one is an error
// only for that kind).
struct TaggedMembers {
    std::optional<Output::Type> type;
    std::optional<Json> threshold;
    bool threshold_twice = false;
};

// Requires m.type to be set; both callers test it first. For kinds other than bool the kept
// threshold is ignored unread, even if it is no number or was given twice.
Output finish_tagged(const TaggedMembers& m) {
    Output out;
    out.type = *m.type;
    if (out.type != Output::Type::Bool) return out;
    // The value is converted before the duplicate is reported, so an unusable first threshold is
    // the error that is seen. Without a threshold, Output's own default stays.
    if (m.threshold) out.threshold = f64_from_value(*m.threshold);
    if (m.threshold_twice) json::fail(json::duplicate_field(kThresholdKey));
    return out;
}

Output read_output_object_text(json::TextReader& r) {
    TaggedMembers m;
    r.read_object([&] {
        bool first = true;
        std::string_view key;
        while (r.next_key(first, key)) {
            if (key == kTypeKey) {
                // A second type is an error for each kind, unlike a second threshold, and is
                // raised before its value is read.
                if (m.type) json::fail(json::duplicate_field(kTypeKey));
                r.colon();
                m.type = output_type_from_text(r);
            } else if (key == kThresholdKey) {
                r.colon();
                if (m.threshold) {
                    m.threshold_twice = true;
                    // The second value still has to be consumed, or the reader would stand in the
                    // middle of the member.
                    r.skip();
                } else {
                    // Kept as raw JSON because the type may not be known yet, and only the bool
                    // kind demands a number.
                    m.threshold = r.any();
                }
            } else {
                r.colon();
                // Unknown keys are passed over and do not fail the read.
                r.skip();
            }
        }
        // Tested only after the last key, since "type" may stand anywhere in the object.
        if (!m.type) json::fail(json::missing_field(kTypeKey));
    });
    // Failures about the kept members are placed by the enclosing record, as the object is done.
    return finish_tagged(m);
}

// [type] or, for bool, [type, threshold]; more elements are surplus.
Output read_output_array_text(json::TextReader& r) {
    Output out;
    r.read_array([&] {
        bool first = true;
        // An empty array is reported as a missing type, matching the object form.
        if (!r.next_element(first)) json::fail(json::missing_field(kTypeKey));
        out.type = output_type_from_text(r);
        // The second element is asked for only after "bool". The short-circuit matters: for other
        // kinds the reader is left before any surplus element, and ["bool"] keeps the default
        // threshold.
        if (out.type == Output::Type::Bool && r.next_element(first))
            json::codec_of<double>().read_text(r, &out.threshold);
    });
    return out;
}

void read_output_text(json::TextReader& r, void* o) {
    auto& out = *static_cast<Output*>(o);
    // Peeking leaves the bracket in place for read_object or read_array to consume.
    int c = r.peek();
    if (c == '{') {
        out = read_output_object_text(r);
        return;
    }
    if (c == '[') {
        out = read_output_array_text(r);
        return;
    }
    r.invalid_type(kOutputExpecting);
}

// The counterpart of read_output_text for JSON that is already parsed. It accepts the same two
// shapes and shares finish_tagged for the object form.
void read_output_value(const Json& v, void* o) {
    auto& out = *static_cast<Output*>(o);
    if (v.is_object()) {
        TaggedMembers m;
        // A parsed object holds each key once, so threshold_twice stays false here. Members are
        // still collected first, because the threshold can be visited before the type.
        for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
            if (key == kTypeKey) {
                m.type = output_type_from_value(member);
            } else if (key == kThresholdKey) {
                m.threshold = member;
            }
        }
        if (!m.type) json::fail(json::missing_field(kTypeKey));
        out = finish_tagged(m);
        return;
    }
    if (v.is_array()) {
        const auto& items = v.get_ref<const Json::array_t&>();
        if (items.empty()) json::fail(json::missing_field(kTypeKey));
        Output read;
        read.type = output_type_from_value(items[0]);
        // The permitted length depends on the kind: ["bool", 0.5] passes with two elements, while
        // ["float", 0.5] has 2 against a limit of 1 and fails. A bad threshold is reported ahead
        // of a surplus element.
        const std::size_t count = read.type == Output::Type::Bool ? 2 : 1;
        if (read.type == Output::Type::Bool && items.size() > 1) read.threshold = f64_from_value(items[1]);
        if (items.size() > count) json::fail(json::invalid_length(items.size(), "fewer elements in array"));
        out = read;
        return;
    }
    json::fail(json::invalid_type(json::found(v), kOutputExpecting));
}

void write_output_text(json::TextWriter& w, const void* i) {
    const auto& out = *static_cast<const Output*>(i);
    w.begin_object();
    w.key(kTypeKey);
    w.string_value(output_type_name(out.type));
    // The threshold is written for bool only. Any threshold held by another kind is lost in a
    // round trip, and output_to_value must follow the same rule.
    if (out.type == Output::Type::Bool) {
        w.key(kThresholdKey);
        w.f64_value(out.threshold);
    }
    w.end_object();
}

void output_to_value(const void* i, Json& o) {
    const auto& out = *static_cast<const Output*>(i);
    o = Json::object();
    o[std::string(kTypeKey)] = std::string(output_type_name(out.type));
    if (out.type == Output::Type::Bool) json::codec_of<double>().to_value(&out.threshold, o[std::string(kThresholdKey)]);
}

// A point travels as the two-element array [position, value].
using PointArray = std::array<double, 2>;

}  // namespace

const json::Codec& json_codec(json::Tag<Output>) {
    static const json::Codec c{&read_output_text, &read_output_value, &write_output_text, &output_to_value, nullptr};
    return c;
}

const json::Codec& json_codec(json::Tag<SignalPoint>) {
    // Each of the four functions goes through a temporary PointArray, so the array codec sets the
    // rules for length and number format. The point {2.5, 10} is written as [2.5, 10], and index 0
    // is the position in both directions.
    static const json::Codec c{
        [](json::TextReader& r, void* o) {
            PointArray a{};
            json::codec_of<PointArray>().read_text(r, &a);
            *static_cast<SignalPoint*>(o) = SignalPoint{a[0], a[1]};
        },
        [](const Json& v, void* o) {
            PointArray a{};
            json::codec_of<PointArray>().read_value(v, &a);
            *static_cast<SignalPoint*>(o) = SignalPoint{a[0], a[1]};
        },
        [](json::TextWriter& w, const void* i) {
            const auto& p = *static_cast<const SignalPoint*>(i);
            const PointArray a{p.position, p.value};
            json::codec_of<PointArray>().write_text(w, &a);
        },
        [](const void* i, Json& o) {
            const auto& p = *static_cast<const SignalPoint*>(i);
            const PointArray a{p.position, p.value};
            json::codec_of<PointArray>().to_value(&a, o);
        },
        nullptr,
    };
    return c;
}

const json::Enum& json_enum(json::Tag<Waveform>) {
    // Names are gathered by counting up from 0, so the index in the list equals the Waveform
    // value. The list holds views, so the text from waveform_name must remain valid after that
    // call returns.
    static const json::Enum names = [] {
        std::vector<std::string_view> list;
        for (std::size_t i = 0; i < kWaveformCount; ++i) list.push_back(waveform_name(static_cast<Waveform>(i)));
        return json::Enum(std::move(list));
    }();
    return names;
}

const json::Record& json_record(json::Tag<Segment>) {
    // Each field goes through defaulted, as in the two tables that follow, so no key is marked as
    // required at any level of a program.
    static const json::Record r("Segment", {
        json::defaulted<&Segment::start>("start"),
        json::defaulted<&Segment::length>("length"),
        json::defaulted<&Segment::wave>("wave"),
        json::defaulted<&Segment::period>("period"),
        json::defaulted<&Segment::amplitude>("amplitude"),
        json::defaulted<&Segment::offset>("offset"),
        json::defaulted<&Segment::phase>("phase"),
        json::defaulted<&Segment::duty>("duty"),
        json::defaulted<&Segment::seed>("seed"),
        json::defaulted<&Segment::points>("points"),
    });
    return r;
}

const json::Record& json_record(json::Tag<Channel>) {
    static const json::Record r("Channel", {
        json::defaulted<&Channel::variable>("variable"),
        json::defaulted<&Channel::output>("output"),
        json::defaulted<&Channel::enabled>("enabled"),
        json::defaulted<&Channel::segments>("segments"),
    });
    return r;
}

const json::Record& json_record(json::Tag<SignalProgram>) {
    static const json::Record r("SignalProgram", {
        json::defaulted<&SignalProgram::enabled>("enabled"),
        json::defaulted<&SignalProgram::start_delay>("startDelay"),
        json::defaulted<&SignalProgram::length>("length"),
        json::defaulted<&SignalProgram::loop>("loop"),
        json::defaulted<&SignalProgram::channels>("channels"),
    });
    return r;
}

}  // namespace wb

namespace wb::host {

// Returns the program only if it could drive something: it must be enabled and have at least one
// channel that is enabled, names a variable and has a segment. One usable channel among three is
// enough, and the whole program is then returned, with the other two still in it, so users of the
// result must check channels themselves.
std::optional<SignalProgram> active_signal_program(const std::optional<SignalProgram>& program) {
    if (!program || !program->enabled) return std::nullopt;
    const bool usable = std::ranges::any_of(program->channels, [](const Channel& c) {
        return c.enabled && !c.variable.empty() && !c.segments.empty();
    });
    if (!usable) return std::nullopt;
    return program;
}

nlohmann::json serialize(const SignalProgram& program) { return json::to_value(program); }

}  // namespace wb::host
