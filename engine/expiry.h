// Calendar date to token expiry: seconds since the epoch at 00:00 China Standard Time (UTC+8).
#pragma once

#include <cstdint>

namespace miravel {

// The dates whose midnight at UTC+8 lies within the unsigned 32-bit range of `et`.
struct CalendarDate {
    int year;
    int month;
    int day;
};
inline constexpr CalendarDate kFirstExpiryDate{1970, 1, 2};
inline constexpr CalendarDate kLastExpiryDate{2106, 2, 7};

enum class ExpiryDateCheck {
    Ok,
    Impossible,  // not a day of the Gregorian calendar: month 13, 30 February and the like
    OutOfRange,  // a real day before kFirstExpiryDate or after kLastExpiryDate
};

// Front ends refuse every date that is not Ok before they compute an expiry.
ExpiryDateCheck CheckExpiryDate(int year, int month, int day);

// Returns the seconds from 1970-01-01 00:00 UTC to 00:00 UTC+8 on the given Gregorian date,
// modulo 2^32: dates outside [kFirstExpiryDate, kLastExpiryDate] wrap (1970-01-01 gives
// 4294938496, 2106-02-08 gives 34304). Years before 1970 count as 1970. An impossible date
// (see CheckExpiryDate) gives 0, which no real date produces.
std::uint32_t ExpiryFromDate(int year, int month, int day);

struct DateTime {
    CalendarDate date;
    int hour;
    int minute;
    int second;
};

// The calendar date and time of day of an expiry, seen at UTC plus offsetSeconds (28800 for
// China Standard Time).
DateTime DateTimeOfExpiry(std::uint32_t et, std::int32_t offsetSeconds);

}  // namespace miravel
