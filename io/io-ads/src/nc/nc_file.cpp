// The axis file: an object {"axes": [...]}, or (when that reading fails) a bare array of axes;
// an axis is an object or an array of up to 22 values in key order.

#include "nc/nc.hpp"

#include "wirebench/core/json/messages.hpp"
#include "wirebench/core/settings.hpp"

#include <array>
#include <set>

namespace wb::io::ads {

namespace {

using json::TextReader;

constexpr std::string_view kSpec = "struct NcParamsSpec";
constexpr std::string_view kFile = "struct NcAxisFile";

enum class KeyKind : std::uint8_t { U32, Number, Text, Bool };
struct Key {
    std::string_view name;
    KeyKind kind;
};
// The order is the array form of an axis: value i is read as key i, so the third is the symbol.
// Keys that read_key() does not store are still checked for their type. The message in read_axis()
// repeats the count 22.
constexpr std::array<Key, 22> kKeys{{
    {"axisId", KeyKind::U32},          {"name", KeyKind::Text},           {"symbol", KeyKind::Text},
    {"axisType", KeyKind::U32},        {"acceleration", KeyKind::Number}, {"deceleration", KeyKind::Number},
    {"jerk", KeyKind::Number},         {"veloMaximum", KeyKind::Number},  {"veloManualSlow", KeyKind::Number},
    {"veloManualFast", KeyKind::Number}, {"moduloFactor", KeyKind::Number}, {"scaleFactor", KeyKind::Number},
    {"encoderOffset", KeyKind::Number}, {"inverse", KeyKind::Bool},        {"encType", KeyKind::U32},
    {"drvType", KeyKind::U32},         {"veloReferenz", KeyKind::Number}, {"posKp", KeyKind::Number},
    {"softLimitMin", KeyKind::Number}, {"softLimitMax", KeyKind::Number}, {"positionArea", KeyKind::Number},
    {"targetWindow", KeyKind::Number},
}};

// One key's value into the axis.
void read_key(TextReader& r, std::size_t key, NcAxis& axis) {
    const Key& k = kKeys[key];
    switch (k.kind) {
    case KeyKind::U32: {
        const json::Number n = r.number("u32");
        if (n.kind == json::Number::Kind::F64) json::fail(json::invalid_type(json::found(n), "u32"));
        // I64 is refused before n.u is looked at. 4294967295 is the largest value that passes.
        if (n.kind == json::Number::Kind::I64 || n.u > 0xFFFFFFFFu) json::fail(json::invalid_value(json::found(n), "u32"));
        if (k.name == "axisId") axis.axis_id = static_cast<std::uint32_t>(n.u);
        return;
    }
    case KeyKind::Number: {
        // Null counts as not given: positionArea stays 5 and a soft limit stays off.
        if (r.take_null()) return;
        const json::Number n = r.number("f64");
        const double v = n.kind == json::Number::Kind::F64 ? n.f
                         : n.kind == json::Number::Kind::I64 ? static_cast<double>(n.i)
                                                              : static_cast<double>(n.u);
        if (k.name == "moduloFactor") {
            // A factor of 0 or below leaves modulo off, and the image code divides by the factor
            // only when it is on.
            axis.modulo = v > 0;
            axis.modulo_factor = v;
        } else if (k.name == "softLimitMin") {
            // Only the presence of a limit is kept, so a limit of 0 switches the flag on as well.
            axis.soft_limit_min = true;
        } else if (k.name == "softLimitMax") {
            axis.soft_limit_max = true;
        } else if (k.name == "positionArea") {
            axis.position_area = v;
        } else if (k.name == "targetWindow") {
            axis.target_window = v;
        }
        return;
    }
    case KeyKind::Text: {
        const std::string_view s = r.string("a string");
        if (k.name == "symbol") axis.symbol = std::string(s);
        return;
    }
    case KeyKind::Bool:
        r.boolean();
        return;
    }
}

// No key is required: whatever the text leaves out, be it a key or the tail of an array, keeps the
// default from NcAxis. [7] is axis 7 with an empty symbol.
NcAxis read_axis(TextReader& r) {
    NcAxis axis;
    const int next = r.peek();
    if (next == '{') {
        r.read_object([&] {
            bool first = true;
            std::string_view key;
            std::set<std::string, std::less<>> seen;
            while (r.next_key(first, key)) {
                // Unknown keys are in the set too, so repeating one also fails.
                if (!seen.emplace(key).second) json::fail(json::duplicate_field(key));
                std::size_t index = kKeys.size();
                for (std::size_t i = 0; i < kKeys.size(); ++i)
                    if (kKeys[i].name == key) index = i;
                r.colon();
                if (index == kKeys.size()) {
                    r.skip();
                    continue;
                }
                read_key(r, index, axis);
            }
        });
    } else if (next == '[') {
        r.read_array([&] {
            bool first = true;
            std::size_t i = 0;
            while (r.next_element(first)) {
                // Tested before the read, since i indexes kKeys; a 23rd value is reported as
                // length 23.
                if (i == kKeys.size()) json::fail(json::invalid_length(i + 1, "struct NcParamsSpec with 22 elements"));
                read_key(r, i++, axis);
            }
        });
    } else {
        r.invalid_type(kSpec);
    }
    return axis;
}

std::vector<NcAxis> read_axis_list(TextReader& r) {
    std::vector<NcAxis> axes;
    if (r.peek() != '[') r.invalid_type("a sequence");
    r.read_array([&] {
        bool first = true;
        while (r.next_element(first)) {
            if (axes.size() == kNcMaxAxes) json::fail(json::invalid_length(axes.size() + 1, "at most 256 axes"));
            axes.push_back(read_axis(r));
        }
    });
    return axes;
}

std::vector<NcAxis> read_file(TextReader& r) {
    std::vector<NcAxis> axes;
    bool have_axes = false;
    const int next = r.peek();
    if (next == '{') {
        r.read_object([&] {
            bool first = true;
            std::string_view key;
            while (r.next_key(first, key)) {
                const bool is_axes = key == "axes";
                if (is_axes && have_axes) json::fail(json::duplicate_field("axes"));
                r.colon();
                if (!is_axes) {
                    r.skip();
                    continue;
                }
                axes = read_axis_list(r);
                have_axes = true;
            }
            if (!have_axes) json::fail(json::missing_field("axes"));
        });
    } else if (next == '[') {
        // The array form of the file object holds just the list, as in [[{...}]]. A bare list
        // [{...}] fails here because its first element is no array, and load_nc_axes() then reads
        // it as a list.
        r.read_array([&] {
            bool first = true;
            if (!r.next_element(first)) json::fail(json::invalid_length(0, "struct NcAxisFile with 1 element"));
            axes = read_axis_list(r);
            if (r.next_element(first)) json::fail(json::invalid_length(2, "struct NcAxisFile with 1 element"));
        });
    } else {
        r.invalid_type(kFile);
    }
    return axes;
}

// The readers leave from any depth by a json::Failure, which is turned here into text with line
// and column. finish() stands inside the try so that its failure is reported the same way, and
// place() runs before f.at is read.
template <class Read>
std::expected<std::vector<NcAxis>, std::string> read_whole(std::string_view text, Read read) {
    TextReader r(text);
    try {
        std::vector<NcAxis> axes = read(r);
        r.finish();
        return axes;
    } catch (json::Failure& f) {
        r.place(f);
        const auto [line, column] = r.position_of(f.at);
        return std::unexpected(json::ReadError{f.message, line, column}.text());
    }
}

}  // namespace

// Blank text means no axes and is no error. Otherwise the object form is tried first and the list
// form second, each with a fresh reader from the start; if both fail, the error of the second is
// returned. [] fails as a file for want of an element and then passes as an empty list.
std::expected<std::vector<NcAxis>, std::string> load_nc_axes(std::string_view text) {
    const std::string trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return std::vector<NcAxis>{};
    auto as_file = read_whole(trimmed, read_file);
    if (as_file) return as_file;
    auto as_list = read_whole(trimmed, read_axis_list);
    if (!as_list) return std::unexpected("ncAxes: " + as_list.error());
    return as_list;
}

// The names must match those NcAxesSource builds, as its updates and writes go by name. 1024 bits
// are the 128 bytes of kNcToPlcSize.
std::vector<VariableDef> nc_variables(const std::vector<NcAxis>& axes) {
    std::vector<VariableDef> out;
    for (const NcAxis& a : axes) {
        VariableDef in;
        in.name = a.symbol + ".PlcToNc";
        in.type_name = "bytes";
        in.size_in_bits = 1024;
        // Copied before in is moved away, so type and size are shared and only name and direction
        // differ.
        VariableDef back = in;
        back.name = a.symbol + ".NcToPlc";
        back.write = true;
        out.push_back(std::move(in));
        out.push_back(std::move(back));
    }
    return out;
}

}  // namespace wb::io::ads
