/*
 * Converts between milliseconds since 1970-01-01 and calendar dates or times of day with integer
 * arithmetic alone, applying no time zone. to_epoch_ms builds the timestamps that epoch_ms_to_date
 * and format_time_of_day take apart again, and the latter two also accept negative values.
 */
#include "wirebench/log/date_util.hpp"

#include <array>

#include <fmt/format.h>

namespace wb::log {

namespace {

// Leap years in 1..n (n >= 0).
std::int64_t leaps_through(std::int64_t n) { return n / 4 - n / 100 + n / 400; }

constexpr std::array<std::uint32_t, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

std::string format_time_of_day(std::int64_t ms) {
    std::int64_t r = ms % kMsPerDay;
    // The remainder keeps the sign of ms: -1 becomes 86,399,999 here and prints as 23:59:59.999.
    if (r < 0) r += kMsPerDay;
    const std::int64_t hours = r / 3'600'000;
    const std::int64_t minutes = ((r / 1000) % 3600) / 60;
    const std::int64_t seconds = (r / 1000) % 60;
    const std::int64_t millis = r % 1000;
    return fmt::format("{:02}:{:02}:{:02}.{:03}", hours, minutes, seconds, millis);
}

CivilDate epoch_ms_to_date(std::int64_t ms) {
    std::int64_t days = ms / kMsPerDay;
    if (ms % kMsPerDay < 0) --days;  // towards minus infinity
    // Proleptic Gregorian calendar from a day count (400-year eras of 146097 days); the same
    // result as walking years and months one by one, without the walk.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March (0) to February (11), which puts the leap day last; January and
    // February therefore belong to the next calendar year below. Day 0 gives era 4, yoe 369, doy
    // 306 and mp 10, hence 1970-01-01.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(month),
                     static_cast<std::uint32_t>(day)};
}

std::string format_date(const CivilDate& date) {
    return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

bool is_leap_year(std::int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::uint32_t days_in_month(std::int32_t year, std::uint32_t month) {
    if (month == 2) return is_leap_year(year) ? 29 : 28;
    if (month >= 1 && month <= 12) return kMonthDays[month - 1];
    return 30;
}

// The day counts from 1 and is added whole, so one day comes off at the end: 1970-01-02 gives 2 -
// 1 = 1 day, or 86,400,000. Fields are not range-checked; an hour of 24 runs into the next day.
std::int64_t to_epoch_ms(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                         std::uint32_t minute, std::uint32_t second, std::uint32_t millisecond) {
    std::int64_t years_days = 0;
    if (year > 1970) {
        // For 1973 this is 3 * 365 plus the one leap day of 1972, 1096 days.
        years_days = 365 * std::int64_t{year - 1970} + leaps_through(year - 1) - leaps_through(1969);
    }
    std::int64_t month_days = 0;
    const std::uint32_t full_months = month > 0 ? month - 1 : 0;
    for (std::uint32_t m = 1; m <= full_months && m <= 12; ++m) month_days += days_in_month(year, m);
    if (full_months > 12) month_days += std::int64_t{30} * (full_months - 12);  // months past December count 30
    const std::int64_t secs = (years_days + month_days + day) * 86400 + std::int64_t{hour} * 3600 +
                              std::int64_t{minute} * 60 + second;
    return secs * 1000 + millisecond - kMsPerDay;
}

}  // namespace wb::log
