// Calendar date to token expiry: seconds since the epoch at 00:00 China Standard Time (UTC+8).
#pragma once

#include "miraveltoken/export.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace miraveltoken {

struct CalendarDate {
    int year;
    int month;
    int day;
};

// The dates whose midnight at UTC+8 lies within the unsigned 32-bit range of `et`.
inline constexpr CalendarDate kFirstExpiryDate{1970, 1, 2};
inline constexpr CalendarDate kLastExpiryDate{2106, 2, 7};

// The offset of China Standard Time, where an expiry date's midnight is taken.
inline constexpr std::int32_t kExpiryZoneOffsetSeconds = 8 * 3600;

enum class DateCheck {
    Ok,
    Impossible,  // not a day of the Gregorian calendar: month 13, 30 February and the like
    OutOfRange,  // a real day before kFirstExpiryDate or after kLastExpiryDate
};

MIRAVELTOKEN_API DateCheck CheckExpiryDate(CalendarDate date) noexcept;

// The seconds from 1970-01-01 00:00 UTC to 00:00 UTC+8 on the date, written to et when the date
// passes CheckExpiryDate; otherwise et is left as it was and the check's verdict returned.
MIRAVELTOKEN_API DateCheck ExpiryFromDate(CalendarDate date, std::uint32_t& et) noexcept;

// "YYYY-MM-DD".
MIRAVELTOKEN_API std::string FormatDate(CalendarDate date);

// The expiry of decimal text: one to ten digits with a value that fits 32 bits; nothing for
// any other text.
MIRAVELTOKEN_API std::optional<std::uint32_t> ParseExpirySeconds(std::string_view text) noexcept;

// Whether a token with this expiry has expired at now (seconds since 1970-01-01 00:00 UTC): from
// the second after et on.
constexpr bool HasExpired(std::uint32_t et, std::int64_t now) noexcept {
    return et < now;
}

struct DateTime {
    CalendarDate date;
    int hour;
    int minute;
    int second;
};

// The calendar date and time of day of an expiry, seen at UTC plus offsetSeconds.
MIRAVELTOKEN_API DateTime DateTimeOfExpiry(std::uint32_t et, std::int32_t offsetSeconds) noexcept;

}  // namespace miraveltoken
