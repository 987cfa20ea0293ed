/*
 * Describes the capture settings to the JSON layer and reads them from a connection's settings
 * object. Each description is a function-local static, built on first use and handed out by
 * reference from then on. The reader starts from the defaults in the structs and replaces a field
 * only when its key reads completely, so one bad key leaves the others untouched.
 */
#include "wirebench/io/capture/settings.hpp"

namespace wb::io::capture {

const wb::json::Enum& json_enum(wb::json::Tag<CaptureFormat>) {
    // The names stand in the order of the enumerators, 0 to 7; keep both lists in step.
    static const wb::json::Enum e{"RawText", "Csv", "Tsv", "Json", "Xml", "Ini", "Yaml", "RegExSplit"};
    return e;
}

const wb::json::Enum& json_enum(wb::json::Tag<SelectionPart>) {
    static const wb::json::Enum e{"Key", "Value", "Constant"};
    return e;
}

const wb::json::Record& json_record(wb::json::Tag<GrabberSelection>) {
    // The order of the members is also their order in the array form: [true, "Value", 2, 0, 4]
    // selects columns 0 to 4 of row 2 as the value.
    static const wb::json::Record r("GrabberSelection", {
        wb::json::defaulted<&GrabberSelection::is_enabled>("isEnabled"),
        wb::json::required<&GrabberSelection::part>("part"),
        wb::json::defaulted<&GrabberSelection::line>("line"),
        wb::json::defaulted<&GrabberSelection::left>("left"),
        wb::json::defaulted<&GrabberSelection::right>("right"),
    });
    return r;
}

const wb::json::Record& json_record(wb::json::Tag<GrabberItem>) {
    // Because missing trailing members take defaults, ["GrabSingleRegEx"] is a complete item in
    // array form.
    static const wb::json::Record r("GrabberItem", {
        wb::json::required<&GrabberItem::grabber>("grabber"),
        wb::json::defaulted<&GrabberItem::use_mapping>("useMapping"),
        wb::json::defaulted<&GrabberItem::map_prefix>("mapPrefix"),
        wb::json::defaulted<&GrabberItem::key>("key"),
        wb::json::defaulted<&GrabberItem::value>("value"),
        wb::json::defaulted<&GrabberItem::lines_skip>("linesSkip"),
        wb::json::defaulted<&GrabberItem::lines_take>("linesTake"),
        wb::json::defaulted<&GrabberItem::lines_nth>("linesNth"),
        wb::json::defaulted<&GrabberItem::selections>("selections"),
    });
    return r;
}

const wb::json::Record& json_record(wb::json::Tag<CaptureGridData>) {
    static const wb::json::Record r("CaptureGridData", {
        wb::json::defaulted<&CaptureGridData::auto_accept>("autoAccept"),
        wb::json::defaulted<&CaptureGridData::items>("items"),
    });
    return r;
}

const wb::json::Record& json_record(wb::json::Tag<KeyStringValue>) {
    // Both members are required, so a single row without a value makes the whole "keyMapping" list
    // fall back to empty.
    static const wb::json::Record r("KeyStringValue", {
        wb::json::required<&KeyStringValue::key>("key"),
        wb::json::required<&KeyStringValue::value>("value"),
    });
    return r;
}

namespace {

// The key's value read as T, or the fallback when it is absent or does not read.
template <class T>
void read_key(const nlohmann::json& settings, const char* key, T& target) {
    auto it = settings.find(key);
    if (it == settings.end()) return;
    auto value = wb::json::from_value<T>(*it);
    // The target is assigned only from a finished value, so a failed read never leaves it half
    // filled.
    if (value) target = std::move(*value);
}

}  // namespace

CaptureSettings read_capture_settings(const nlohmann::json& settings) {
    CaptureSettings out;
    // The array form the records accept does not apply at this level: anything but an object gives
    // the defaults throughout.
    if (!settings.is_object()) return out;
    read_key(settings, "format", out.format);
    read_key(settings, "hasColumnNames", out.has_column_names);
    read_key(settings, "splitRegex", out.split_regex);
    read_key(settings, "endRegex", out.end_regex);
    read_key(settings, "stream", out.stream);
    read_key(settings, "gridData", out.grid_data);
    read_key(settings, "keyMapping", out.key_mapping);
    return out;
}

}  // namespace wb::io::capture
