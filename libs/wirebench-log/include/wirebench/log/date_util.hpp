#pragma once
// UTC calendar helpers of the value log: time of day, calendar date and the reverse.

#include <cstdint>
#include <string>

namespace wb::log {

struct CivilDate {
    std::int32_t year = 1970;
    std::uint32_t month = 1;  // 1..12
    std::uint32_t day = 1;    // 1..31
    friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

inline constexpr std::int64_t kMsPerDay = 86'400'000;

// "HH:MM:SS.mmm" of the UTC time of day; negative timestamps count back from midnight.
std::string format_time_of_day(std::int64_t ms);

// The UTC calendar day holding the timestamp (negative timestamps fall before 1970-01-01).
CivilDate epoch_ms_to_date(std::int64_t ms);

// "YYYY-MM-DD", the year zero-padded to at least four digits.
std::string format_date(const CivilDate& date);

bool is_leap_year(std::int32_t year);

// 31, 30, 28 or 29; 30 for every number outside 1..12.
std::uint32_t days_in_month(std::int32_t year, std::uint32_t month);

// Milliseconds since 1970 of a calendar time taken as UTC. Day numbers beyond the month's length
// run on into the next month; years before 1970 count as 1970 for the whole years part.
std::int64_t to_epoch_ms(std::int32_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                         std::uint32_t minute, std::uint32_t second, std::uint32_t millisecond);

}  // namespace wb::log
