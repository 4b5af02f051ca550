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

// How far ahead a front end's expiry lies unless the user says otherwise: a year.
inline constexpr std::uint32_t kDefaultLifetimeSeconds = 365u * 24 * 60 * 60;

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

// How an expiry written as text reads.
enum class ExpiryText {
    Ok,
    NotADate,      // not in the form YYYY-MM-DD
    Impossible,    // in the form, but not a day of the Gregorian calendar
    OutOfRange,    // a real day outside kFirstExpiryDate to kLastExpiryDate
    NotALifetime,  // not a whole number and s, m, h, d or w
    TooLate,       // a lifetime that ends after the last second et holds
    NotSeconds,    // not one to ten digits with a value that fits 32 bits
};

// A date written strictly as YYYY-MM-DD (a looser form would let a typo pass as another date):
// et of its midnight at UTC+8, written to et when the text reads Ok.
MIRAVELTOKEN_API ExpiryText ExpiryFromDateText(std::string_view text, std::uint32_t& et) noexcept;
// A lifetime from now (seconds since 1970-01-01 00:00 UTC): a whole number of at most ten digits
// and a unit, s, m, h, d or w, such as 90d or 12h; et written when the text reads Ok.
MIRAVELTOKEN_API ExpiryText ExpiryFromLifetime(std::string_view text, std::int64_t now,
                                               std::uint32_t& et) noexcept;
// Seconds since 1970-01-01 00:00 UTC as ParseExpirySeconds reads them; et written when Ok.
MIRAVELTOKEN_API ExpiryText ExpiryFromSecondsText(std::string_view text,
                                                  std::uint32_t& et) noexcept;

// The forms an expiry is written in, each read by one of the three functions above.
enum class ExpiryForm { Date, Lifetime, Seconds };
// Reads text in a form, without white space at either end; et written when Ok.
MIRAVELTOKEN_API ExpiryText ExpiryFromText(ExpiryForm form, std::string_view text, std::int64_t now,
                                           std::uint32_t& et) noexcept;

// The expiry a front end starts with: midnight UTC+8 on the local calendar date a year
// (kDefaultLifetimeSeconds) after now. utcOffsetSeconds is the local time's offset from UTC at
// that instant, a year ahead, which differs from today's where clocks change between. For a now
// between 1970 and 2106.
MIRAVELTOKEN_API CalendarDate DefaultExpiryDate(std::int64_t now,
                                                std::int32_t utcOffsetSeconds) noexcept;
// ExpiryFromDate of DefaultExpiryDate: Ok, or OutOfRange for any now whose date a year ahead
// lies outside kFirstExpiryDate to kLastExpiryDate.
MIRAVELTOKEN_API DateCheck DefaultExpiry(std::int64_t now, std::int32_t utcOffsetSeconds,
                                         std::uint32_t& et) noexcept;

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

// The calendar date and time of day of an instant (seconds since 1970-01-01 00:00 UTC), seen at
// UTC plus offsetSeconds.
MIRAVELTOKEN_API DateTime DateTimeOf(std::int64_t seconds, std::int32_t offsetSeconds) noexcept;
inline DateTime DateTimeOfExpiry(std::uint32_t et, std::int32_t offsetSeconds) noexcept {
    return DateTimeOf(et, offsetSeconds);
}

// The seconds from 1970-01-01 00:00 to a date and time of day on the same clock, so that a front
// end can tell its local offset from the broken-down local time of an instant. For dates from
// 1970 on.
MIRAVELTOKEN_API std::int64_t SecondsOfDateTime(const DateTime& time) noexcept;

}  // namespace miraveltoken
