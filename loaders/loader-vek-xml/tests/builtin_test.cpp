/*
 * Checks the built-in tables through their three lookups: block algorithms by id, point types by
 * key and display texts by key. The algorithm tests pin row counts, the first and last key and the
 * columns of selected rows, so a row lost, added or moved at either end shows up. The last test
 * covers which spellings of a key are accepted and which find nothing.
 */
#include "wirebench/loaders/vek/builtin.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>

namespace wb::loaders::vek {
namespace {

TEST(VekBuiltin, AlgorithmsKeepTheirRowCountsAndKeyOrder) {
    struct Case {
        const char* id;
        std::size_t rows;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"Veksys.Common.Motor.BlockAlgo.RemHMI8.0.0", 97, "cmdBtnStop", "pmoMLAMP2"},
        {"Veksys.Common.Motor.BlockAlgo.RemHMI8.1", 115, "cmdBtnStop", "pmoMLAMP2"},
        {"Veksys.Common.OnOff.BlockAlgo.RemHMI8.0.0", 57, "cmdBtnDeact", "pmoVLAMP"},
        {"Veksys.Common.OnOff.BlockAlgo.RemHMI8.1", 70, "cmdBtnDeact", "pmoVLAMP"},
        {"Veksys.Common.PneuCyl.BlockAlgo.RemHMI8.0.0", 97, "cmdBtnStop", "pmoVLAMP2"},
        {"Veksys.Common.PneuCyl.BlockAlgo.RemHMI8.1", 130, "cmdBtnStop", "pmoVLAMP2"},
    };
    std::size_t total = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto rows = builtin_block_algo(c.id);
        // Stops the test here if an id is unknown, because the lines below dereference `rows`.
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rows->size(), c.rows);
        EXPECT_EQ(rows->front().parameter_key, c.first);
        EXPECT_EQ(rows->back().parameter_key, c.last);
        total += rows->size();
    }
    EXPECT_EQ(total, 566u);
    // An unknown version finds nothing: the algorithm lookup itself does not fall back on 8.1.
    EXPECT_FALSE(builtin_block_algo("Veksys.Common.Motor.BlockAlgo.RemHMI9.0"));
}

TEST(VekBuiltin, KnownRowsCarryTheirColumns) {
    const auto motor81 = *builtin_block_algo("Veksys.Common.Motor.BlockAlgo.RemHMI8.1");
    std::size_t known = 0;
    // Each `has_value()` adds 0 or 1. Of the 115 rows 5 carry details; the other 110 have none, so
    // `detail` must be checked before use.
    for (const auto& row : motor81) known += row.detail.has_value();
    EXPECT_EQ(known, 5u);
    const auto& stop = motor81.front();
    ASSERT_TRUE(stop.detail);
    EXPECT_EQ(stop.detail->parameter_name_id, "Tav.Veksys.Common::StdDevice.ParName.Command.BtnStop");
    EXPECT_EQ(stop.detail->address.io_system, "Modicon");
    EXPECT_EQ(stop.detail->max_write_value, 1.0);
    EXPECT_EQ(stop.detail->type, 3);
    EXPECT_EQ(stop.detail->size, 1);
    EXPECT_EQ(stop.detail->write_access, 1);

    const auto motor800 = *builtin_block_algo("Veksys.Common.Motor.BlockAlgo.RemHMI8.0.0");
    const auto alarm = std::ranges::find(motor800, std::string_view("stsAlarm"), &BuiltinParamRow::parameter_key);
    ASSERT_NE(alarm, motor800.end());
    ASSERT_TRUE(alarm->detail);
    EXPECT_EQ(alarm->detail->address.read_offset, 4);
    EXPECT_EQ(alarm->detail->address.read_bit_no, 16);
}

TEST(VekBuiltin, LookupsAreExact) {
    struct Case {
        std::string key;
        std::optional<std::string> point_type;
    };
    // Case and trailing spaces count: the last two keys differ from the first only in these and
    // must find nothing.
    const Case point_types[] = {
        {"PointType.Veksys.Common.Motor.RemHMI", "Veksys.Common.Motor.BlockAlgo.RemHMI8.0.0"},
        {"PointType.Veksys.Common.PneuCyl.RemHMI8.1", "Veksys.Common.PneuCyl.BlockAlgo.RemHMI8.1"},
        {"pointtype.veksys.common.motor.remhmi", std::nullopt},
        {"PointType.Veksys.Common.Motor.RemHMI ", std::nullopt},
    };
    for (const auto& c : point_types) {
        const auto got = builtin_point_type(c.key);
        // Both sides are turned into an optional of `std::string`, so that a missing entry and a
        // wrong text are compared in the same way.
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.point_type) << c.key;
    }

    // A text answers to its bare key and to the key with its section in front, but not to a
    // shortened one: "Unit.Runhours" finds nothing. Two keys may share one text, as both spellings
    // of "ms" do.
    const std::pair<const char*, std::optional<std::string>> texts[] = {
        {"Veksys.Common.Unit.Runhours", "hhh:mm:ss"},
        {"Tav.Orb.Pnt.Config::Veksys.Common.Unit.Runhours", "hhh:mm:ss"},
        {"Unit.Runhours", std::nullopt},
        {"Tav.Orb.Pnt.Config::Veksys.Common.DisplayUnits", "%"},
        {"Tav.Veksys.Common::StdDevice.ParName.Status.Speed", "Actual speed"},
        {"StdDevice.ParName.Status.Speed", "Actual speed"},
        {"StdDevice.StateName.Undefined", "Undefined"},
        {"Veksys.Common.Unit.ms", "ms"},
        {"Veksys.Common.Unit.MilliSecond", "ms"},
    };
    for (const auto& [key, text] : texts) {
        const auto got = builtin_text(key);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, text) << key;
    }
}

}  // namespace
}  // namespace wb::loaders::vek
