/*
 * Answers three lookups by exact, case-sensitive name from constant tables: point type to block
 * algorithm id, algorithm id to parameter rows, and text key to display text. The id found by the
 * first lookup is the argument for the second, and the name and unit ids in a row's detail are
 * keys to try with the third. Row and text tables are built once, on first use, by joining the key
 * lists of the detail namespace with the few fully known rows and by expanding each text into two
 * keys. Every lookup is a binary search followed by an equality check, so each table must stay
 * sorted by its key.
 */
#include "wirebench/loaders/vek/builtin.hpp"

#include "builtin_keys.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace wb::loaders::vek {
namespace {

// These ids must equal, character for character, the ids in detail::kAlgoKeys. A difference raises
// no error: the known rows below would match nothing and their parameters would be left without
// detail.
constexpr std::string_view kMotor800 = "Veksys.Common.Motor.BlockAlgo.RemHMI8.0.0";
constexpr std::string_view kMotor81 = "Veksys.Common.Motor.BlockAlgo.RemHMI8.1";

// A key with its answer, used both for point types (name to algorithm id) and for display texts
// (text key to text).
struct NamedPair {
    std::string_view key;
    std::string_view value;
};

// Sorted by name.
constexpr std::array<NamedPair, 6> kPointTypes{{
    {"PointType.Veksys.Common.Motor.RemHMI", "Veksys.Common.Motor.BlockAlgo.RemHMI8.0.0"},
    {"PointType.Veksys.Common.Motor.RemHMI8.1", "Veksys.Common.Motor.BlockAlgo.RemHMI8.1"},
    {"PointType.Veksys.Common.OnOff.RemHMI", "Veksys.Common.OnOff.BlockAlgo.RemHMI8.0.0"},
    {"PointType.Veksys.Common.OnOff.RemHMI8.1", "Veksys.Common.OnOff.BlockAlgo.RemHMI8.1"},
    {"PointType.Veksys.Common.PneuCyl.RemHMI", "Veksys.Common.PneuCyl.BlockAlgo.RemHMI8.0.0"},
    {"PointType.Veksys.Common.PneuCyl.RemHMI8.1", "Veksys.Common.PneuCyl.BlockAlgo.RemHMI8.1"},
}};

// Column data for one parameter, joined to the key lists in algos() by algorithm and key together.
// The key alone is not enough: cmdBtnStop occurs in both motor algorithms, with a maximum of
// 100000 and sort order 3 in one, and a maximum of 1 and sort order 1 in the other.
struct KnownRow {
    std::string_view algo;
    std::string_view key;
    // Filled by position, so the order of the values must follow the field order of
    // BuiltinParamDetail; two swapped integers would still compile. Rows may share an offset and
    // differ only in the bit: stsState is at offset 4 bit 0, stsAlarm at offset 4 bit 16.
    BuiltinParamDetail detail;
};

// The rows whose every column is known. Column order: name id, unit id, group, address, min, max,
// sort order, type, size, write access, format.
const std::array<KnownRow, 8> kKnownRows{{
    {kMotor800, "cmdBtnStop",
     {"Veksys.Common.Motor.ParName.Command.BtnStop", "", "Command", {"Modicon", 0, 0}, 0.0, 100000.0, 3, 3, 1, 1, 2}},
    {kMotor800, "stsState",
     {"Veksys.Common.Motor.ParName.Status.State", "", "Status", {"Modicon", 4, 0}, 0.0, 100000.0, 1, 3, 5, 0, 2}},
    {kMotor800, "stsAlarm",
     {"Veksys.Common.Motor.ParName.Status.Alarm", "", "Status", {"Modicon", 4, 16}, 0.0, 100000.0, 8, 3, 4, 0, 2}},
    {kMotor81, "cmdBtnStop",
     {"Tav.Veksys.Common::StdDevice.ParName.Command.BtnStop", "", "Command", {"Modicon", 0, 0}, 0.0, 1.0, 1, 3, 1, 1,
      2}},
    {kMotor81, "simMtncSwitchOff",
     {"Tav.Veksys.Common::StdDevice.ParName.Simulation.MtncSwitchOff", "", "Simulation", {"Modicon", 2, 0}, 0.0, 3.0,
      1, 3, 2, 2, 2}},
    {kMotor81, "stsSpeed",
     {"Tav.Veksys.Common::StdDevice.ParName.Status.Speed", "", "NumberInfo", {"Modicon", 8, 0}, 0.0, 100000.0, 1, 4,
      32, 0, 2}},
    {kMotor81, "cfgStartTime",
     {"Tav.Veksys.Common::StdDevice.ParName.Config.StartTime", "Veksys.Common.Unit.MilliSecond", "Config",
      {"Modicon", 20, 0}, 0.0, 100000.0, 18, 1, 32, 0, 0}},
    {kMotor81, "mtnModuleID",
     {"Tav.Veksys.Common::StdDevice.ParName.Maintenance.ModuleID", "", "Maintenance", {"Modicon", 36, 0}, 0.0,
      100000.0, 1, 8, 15, 0, 2}},
}};

// The display texts this build knows, by section; each is answered under its bare name and under
// "<section>::<name>", as a project's own texts are.
struct SectionTexts {
    // Goes in front of "::" when texts() builds the qualified form of each key.
    std::string_view section;
    // The size is fixed for all sections, so a section with fewer texts is padded with empty
    // pairs, which texts() skips. A ninth text in a section needs a larger size here.
    std::array<NamedPair, 8> texts;
};

// Order does not matter here, because texts() sorts after expanding. Bare names should be unique
// across sections: with two equal keys the unstable sort leaves open which text is found.
constexpr std::array<SectionTexts, 2> kSectionTexts{{
    {"Tav.Orb.Pnt.Config",
     {{{"Veksys.Common.DisplayUnits", "%"},
       {"Veksys.Common.Motor.ParName.Command.BtnStop", "Stop"},
       {"Veksys.Common.Unit.ms", "ms"},
       {"Veksys.Common.Unit.MilliSecond", "ms"},
       {"Veksys.Common.Unit.Second", "s"},
       {"Veksys.Common.Unit.RPM", "rpm"},
       {"Veksys.Common.Unit.Runhours", "hhh:mm:ss"},
       {}}}},
    {"Tav.Veksys.Common",
     {{{"StdDevice.ParName.Command.BtnStop", "Stop"},
       {"StdDevice.ParName.Status.Speed", "Actual speed"},
       {"StdDevice.ParName.Config.StartTime", "Expected start time"},
       {"StdDevice.StateName.Undefined", "Undefined"},
       {},
       {},
       {},
       {}}}},
}};

// One algorithm with its joined rows. The keys and details are views of constant data, while the
// vector itself lives in the static table for the rest of the program.
struct Algo {
    std::string_view id;
    std::vector<BuiltinParamRow> rows;
};

// Joins each algorithm's key list with kKnownRows. The result has one row per listed key, in the
// listed order, whether or not its columns are known; for the 8.1 motor that is 115 rows, five of
// them with detail.
const std::vector<Algo>& algos() {
    // Built by the first caller; initialisation of a local static is thread-safe, and the table is
    // not changed afterwards, so later calls can read it without a lock.
    static const std::vector<Algo> table = [] {
        std::vector<Algo> out;
        // Algorithms are copied in their source order and not sorted here, so kAlgoKeys must
        // already be sorted by id for the search in builtin_block_algo().
        for (const auto& a : detail::kAlgoKeys) {
            Algo algo{a.id, {}};
            algo.rows.reserve(a.keys.size());
            for (std::string_view key : a.keys) {
                // Starts without detail, which is how a row stays when no known row matches.
                BuiltinParamRow row{key, std::nullopt};
                // A plain scan over eight entries per key is cheap enough for a table built once.
                // It does not stop at a match, so if a pair of algorithm and key were listed twice
                // the later entry would win.
                for (const auto& known : kKnownRows)
                    if (known.algo == a.id && known.key == key) row.detail = known.detail;
                algo.rows.push_back(row);
            }
            out.push_back(std::move(algo));
        }
        return out;
    }();
    return table;
}

// The key is an owned string because the qualified form is put together at run time; the value can
// stay a view, since it points to a string literal.
struct Text {
    std::string key;
    std::string_view value;
};

// Sorted by key in byte order, for the binary search.
const std::vector<Text>& texts() {
    // Each filled pair gives two entries, so the seven texts of the first section and the four of
    // the second make 22. As an example, "StdDevice.ParName.Status.Speed" and
    // "Tav.Veksys.Common::StdDevice.ParName.Status.Speed" both give "Actual speed".
    static const std::vector<Text> table = [] {
        std::vector<Text> out;
        for (const auto& s : kSectionTexts) {
            for (const auto& t : s.texts) {
                // Without this check the padding would add an empty key and a bare "<section>::"
                // key, and looking these up would give an empty text instead of none.
                if (t.key.empty()) continue;
                out.push_back({std::string(t.key), t.value});
                out.push_back({std::string(s.section) + "::" + std::string(t.key), t.value});
            }
        }
        // Needed because bare and qualified keys are added alternately, while builtin_text()
        // searches by halving.
        std::ranges::sort(out, {}, &Text::key);
        return out;
    }();
    return table;
}

}  // namespace

// The search gives the first key not less than the name, which may be a different key, hence the
// equality check. "PointType.Veksys.Common.Motor.RemHMI8" lands on the entry ending in
// "RemHMI8.1", differs from it and gives none.
std::optional<std::string_view> builtin_point_type(std::string_view name) {
    const auto it = std::ranges::lower_bound(kPointTypes, name, {}, &NamedPair::key);
    if (it == kPointTypes.end() || it->key != name) return std::nullopt;
    return it->value;
}

// The span points into the static table, so callers may keep it. Its rows can lack detail, so
// check that before reading any column.
std::optional<std::span<const BuiltinParamRow>> builtin_block_algo(std::string_view id) {
    const auto& table = algos();
    const auto it = std::ranges::lower_bound(table, id, {}, &Algo::id);
    if (it == table.end() || it->id != id) return std::nullopt;
    return std::span<const BuiltinParamRow>(it->rows);
}

// Accepts the bare and the qualified form alike, since both are entries of the table. The name id
// of cfgStartTime is stored qualified and gives "Expected start time"; its unit id is stored bare
// and gives "ms". Some ids in the known rows, such as the one for stsState, have no text here and
// give none.
std::optional<std::string_view> builtin_text(std::string_view key) {
    const auto& table = texts();
    const auto it = std::ranges::lower_bound(table, key, {}, [](const Text& t) { return std::string_view(t.key); });
    if (it == table.end() || it->key != key) return std::nullopt;
    return it->value;
}

}  // namespace wb::loaders::vek
