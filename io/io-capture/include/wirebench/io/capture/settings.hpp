#pragma once
// The protocol settings of a Capture connection: how the received text is cut into messages and
// parsed, and which grabbers pick values out of each message.
//
// Every record reads from a JSON object (members in any order, unknown members skipped) or from a
// JSON array holding the members in declared order (missing trailing members take their
// defaults). Enumerations read from their name or from {"Name": null}.

#include "wirebench/core/json/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace wb::io::capture {

// How a message is parsed into a grid; the names are the settings' texts.
enum class CaptureFormat : std::uint8_t {
    RawText = 0,    // one row per line, one cell per character
    Csv = 1,        // lines split at ","
    Tsv = 2,        // lines split at the tab character
    Json = 3,       // one JSON document, flattened to rows Path, Type, Value
    Xml = 4,        // as RawText
    Ini = 5,        // as RawText
    Yaml = 6,       // as RawText
    RegExSplit = 7, // lines split by splitRegex
};

// What a selection's cells hold; grabbers ask for Key and Value only.
enum class SelectionPart : std::uint8_t { Key = 0, Value = 1, Constant = 2 };

// A range of cells in one grid row.
struct GrabberSelection {
    bool is_enabled = false;             // "isEnabled"
    SelectionPart part = SelectionPart::Key;  // "part", required
    std::uint32_t line = 0;              // grid row, 0-based
    std::uint32_t left = 0;              // first column, inclusive
    std::uint32_t right = 0;             // last column, inclusive
    friend bool operator==(const GrabberSelection&, const GrabberSelection&) = default;
};

// One configured grabber run.
struct GrabberItem {
    std::string grabber;                 // the grabber's id, required
    bool use_mapping = false;            // "useMapping"
    std::string map_prefix;              // "mapPrefix"
    std::string key;
    std::string value;                   // the regular expression of the regex grabbers
    std::uint32_t lines_skip = 0;        // "linesSkip"
    std::uint32_t lines_take = 0;        // "linesTake"
    std::uint32_t lines_nth = 0;         // "linesNth"
    std::vector<GrabberSelection> selections;
    friend bool operator==(const GrabberItem&, const GrabberItem&) = default;
};

// The grabber configuration: the items run on every message, in order.
struct CaptureGridData {
    bool auto_accept = false;            // "autoAccept": kept, drives nothing
    std::vector<GrabberItem> items;
    friend bool operator==(const CaptureGridData&, const CaptureGridData&) = default;
};

// One row of the grabbers' translation table.
struct KeyStringValue {
    std::string key;
    std::string value;
    friend bool operator==(const KeyStringValue&, const KeyStringValue&) = default;
};

// The settings of one capture session, fixed while it runs.
struct CaptureSettings {
    CaptureFormat format = CaptureFormat::RawText;
    bool has_column_names = false;       // "hasColumnNames"
    std::string split_regex = ";";       // "splitRegex"
    std::string end_regex;               // "endRegex": empty cuts at line feeds
    bool stream = true;                  // false: the text of each poll is one message
    CaptureGridData grid_data;           // "gridData"
    std::vector<KeyStringValue> key_mapping;  // "keyMapping"
    friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};

const wb::json::Enum& json_enum(wb::json::Tag<CaptureFormat>);
const wb::json::Enum& json_enum(wb::json::Tag<SelectionPart>);
const wb::json::Record& json_record(wb::json::Tag<GrabberSelection>);
const wb::json::Record& json_record(wb::json::Tag<GrabberItem>);
const wb::json::Record& json_record(wb::json::Tag<CaptureGridData>);
const wb::json::Record& json_record(wb::json::Tag<KeyStringValue>);

// Reads the connection's protocol settings. Never fails: a key that is absent, of another JSON
// type or malformed anywhere inside takes its default, silently. "gridData" and "keyMapping" are
// read as a whole, so one bad element drops all of that key.
CaptureSettings read_capture_settings(const nlohmann::json& settings);

}  // namespace wb::io::capture
