// Expiry seconds from a calendar date by the engine's own Gregorian arithmetic.
#include "miraveltoken/expiry.h"

#include <cstdint>
#include <cstdio>
#include <tuple>

namespace miraveltoken {
namespace {

constexpr int kDaysInMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

constexpr bool IsLeapYear(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Leap years in [1, year); counting them in closed form keeps the cost flat for any year.
constexpr std::int64_t LeapYearsBefore(std::int64_t year) {
    const std::int64_t y = year - 1;
    return y / 4 - y / 100 + y / 400;
}

bool IsCalendarDate(int year, int month, int day) {
    return month >= 1 && month <= 12 && day >= 1 &&
           day <= kDaysInMonth[IsLeapYear(year)][month - 1];
}

constexpr auto AsTuple(const CalendarDate& date) {
    return std::make_tuple(date.year, date.month, date.day);
}

}  // namespace

DateCheck CheckExpiryDate(CalendarDate date) noexcept {
    if (!IsCalendarDate(date.year, date.month, date.day)) {
        return DateCheck::Impossible;
    }
    if (AsTuple(date) < AsTuple(kFirstExpiryDate) || AsTuple(date) > AsTuple(kLastExpiryDate)) {
        return DateCheck::OutOfRange;
    }
    return DateCheck::Ok;
}

DateCheck ExpiryFromDate(CalendarDate date, std::uint32_t& et) noexcept {
    const DateCheck check = CheckExpiryDate(date);
    if (check != DateCheck::Ok) {
        return check;
    }
    const std::int64_t year = date.year;
    std::int64_t days = 365 * (year - 1970) + LeapYearsBefore(year) - LeapYearsBefore(1970);
    for (int m = 1; m < date.month; ++m) {
        days += kDaysInMonth[IsLeapYear(year)][m - 1];
    }
    days += date.day - 1;
    // Midnight at UTC+8 is eight hours before midnight UTC; the range check keeps it in 32 bits.
    et = static_cast<std::uint32_t>(days * 86400 - kExpiryZoneOffsetSeconds);
    return DateCheck::Ok;
}

std::string FormatDate(CalendarDate date) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
    return text;
}

std::optional<std::uint32_t> ParseExpirySeconds(std::string_view text) noexcept {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

DateTime DateTimeOfExpiry(std::uint32_t et, std::int32_t offsetSeconds) noexcept {
    const std::int64_t seconds = std::int64_t{et} + offsetSeconds;
    // Floor division keeps instants before the epoch on the right day.
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // Civil date from a day count, by 400-year eras starting on 1 March (H. Hinnant's method).
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t dayOfEra = shifted - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const int month =
        static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    return {{year, month, day},
            static_cast<int>(secondOfDay / 3600),
            static_cast<int>(secondOfDay / 60 % 60),
            static_cast<int>(secondOfDay % 60)};
}

}  // namespace miraveltoken
