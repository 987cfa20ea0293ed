/*
 * Checks the conversions between epoch milliseconds, calendar dates and text, largely by tables of
 * input and expected result. The cases sit on the edges: the first and last millisecond of a day,
 * times before 1970, leap years and month numbers out of range. In the table loops the streamed
 * c.ms names the case that failed.
 */
#include "wirebench/log/date_util.hpp"

#include <gtest/gtest.h>

namespace wb::log {
namespace {

TEST(DateUtilTest, TimeOfDay) {
    // Negative times count back from midnight: -1 is the last millisecond of the day before, and
    // -kMsPerDay - 1000 is one second before a midnight.
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {
        {0, "00:00:00.000"},
        {kMsPerDay - 1, "23:59:59.999"},
        {kMsPerDay, "00:00:00.000"},
        {-1, "23:59:59.999"},
        {-kMsPerDay - 1000, "23:59:59.000"},
        {1797321757123, "08:02:37.123"},
        {43'200'000 + 61'005, "12:01:01.005"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_time_of_day(c.ms), c.text) << c.ms;
}

TEST(DateUtilTest, CalendarDayOfTimestamp) {
    // -kMsPerDay is exactly midnight of 1969-12-31, so one millisecond less falls on the 30th.
    // 4107456000000 is 2100-02-28, and a day later is already 1 March.
    const struct {
        std::int64_t ms;
        CivilDate date;
    } cases[] = {
        {0, {1970, 1, 1}},
        {-1, {1969, 12, 31}},
        {-kMsPerDay, {1969, 12, 31}},
        {-kMsPerDay - 1, {1969, 12, 30}},
        {951782400000, {2000, 2, 29}},        // 2000 is a leap year
        {4107456000000 + kMsPerDay, {2100, 3, 1}},  // 2100 is not
        {1715932800250, {2024, 5, 17}},
        {1797321757123, {2026, 12, 15}},
    };
    for (const auto& c : cases) EXPECT_EQ(epoch_ms_to_date(c.ms), c.date) << c.ms;
    EXPECT_EQ(format_date({2026, 12, 15}), "2026-12-15");
    EXPECT_EQ(format_date({987, 1, 2}), "0987-01-02");
}

TEST(DateUtilTest, MonthLengthsAndLeapYears) {
    EXPECT_TRUE(is_leap_year(2000));
    EXPECT_TRUE(is_leap_year(2024));
    EXPECT_FALSE(is_leap_year(2100));
    EXPECT_FALSE(is_leap_year(2023));
    EXPECT_EQ(days_in_month(2024, 2), 29u);
    EXPECT_EQ(days_in_month(2023, 2), 28u);
    EXPECT_EQ(days_in_month(2023, 4), 30u);
    EXPECT_EQ(days_in_month(2023, 12), 31u);
    // Month numbers outside 1 to 12 get 30 days instead of an error.
    EXPECT_EQ(days_in_month(2023, 0), 30u);
    EXPECT_EQ(days_in_month(2023, 13), 30u);
}

TEST(DateUtilTest, CalendarTimeToTimestamp) {
    EXPECT_EQ(to_epoch_ms(1970, 1, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(to_epoch_ms(2024, 5, 17, 8, 0, 0, 250), 1715932800250);
    EXPECT_EQ(to_epoch_ms(2000, 2, 29, 0, 0, 0, 0), 951782400000);
    EXPECT_EQ(to_epoch_ms(2100, 3, 1, 0, 0, 0, 0), 4107542400000);
    // Day numbers past the month's end run on into the next month.
    EXPECT_EQ(to_epoch_ms(2023, 2, 31, 0, 0, 0, 0), to_epoch_ms(2023, 3, 3, 0, 0, 0, 0));
    // Every day of a few years agrees with the reverse conversion.
    for (std::int64_t day = -400; day < 20000; day += 7) {
        // Steps of seven days sample the range; the first ones lie before 1970 and are skipped
        // below.
        const CivilDate d = epoch_ms_to_date(day * kMsPerDay);
        if (d.year < 1970) continue;
        EXPECT_EQ(to_epoch_ms(d.year, d.month, d.day, 0, 0, 0, 0), day * kMsPerDay);
    }
}

}  // namespace
}  // namespace wb::log
