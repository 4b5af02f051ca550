// Expiry seconds from a calendar date by the engine's own Gregorian arithmetic, and an expiry's
// decimal text read and written.
#include "miraveltoken/expiry.h"

#include "miraveltoken/token.h"

#include <cstdint>

#include "bytes.h"
#include "expiry_digits.h"

namespace miraveltoken {
namespace {

constexpr bool IsLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Months of 31 days are the odd ones up to July and the even ones from August.
constexpr int DaysInMonth(int year, int month) {
    return month == 2 ? 28 + IsLeapYear(year) : 30 + ((month + month / 8) & 1);
}

// Days from 1970-01-01 to a real date of year 1970 or later, by 400-year eras that start on
// 1 March (H. Hinnant's method), in 32-bit arithmetic: a microcontroller then needs no 64-bit
// division routine.
constexpr std::uint32_t DaysSinceEpoch(const CalendarDate& date) {
    const auto year = static_cast<std::uint32_t>(date.year - (date.month <= 2 ? 1 : 0));
    const auto month = static_cast<std::uint32_t>(date.month);
    const std::uint32_t era = year / 400;
    const std::uint32_t yearOfEra = year - era * 400;
    const std::uint32_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 +
                                    static_cast<std::uint32_t>(date.day) - 1;
    const std::uint32_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

constexpr std::uint32_t kFirstExpiryDay = DaysSinceEpoch(kFirstExpiryDate);
constexpr std::uint32_t kLastExpiryDay = DaysSinceEpoch(kLastExpiryDate);

}  // namespace

DateCheck CheckExpiryDate(CalendarDate date) noexcept {
    if (date.month < 1 || date.month > 12 || date.day < 1 ||
        date.day > DaysInMonth(date.year, date.month)) {
        return DateCheck::Impossible;
    }
    // The years first, so that the day count is only taken where 32 bits hold it.
    if (date.year < kFirstExpiryDate.year || date.year > kLastExpiryDate.year) {
        return DateCheck::OutOfRange;
    }
    const std::uint32_t days = DaysSinceEpoch(date);
    if (days < kFirstExpiryDay || days > kLastExpiryDay) {
        return DateCheck::OutOfRange;
    }
    return DateCheck::Ok;
}

DateCheck ExpiryFromDate(CalendarDate date, std::uint32_t& et) noexcept {
    const DateCheck check = CheckExpiryDate(date);
    if (check != DateCheck::Ok) {
        return check;
    }
    // Midnight at UTC+8 is eight hours before midnight UTC; the range check keeps it in 32 bits.
    et = DaysSinceEpoch(date) * 86400u - kExpiryZoneOffsetSeconds;
    return DateCheck::Ok;
}

std::optional<std::uint32_t> ParseExpirySeconds(std::string_view text) noexcept {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // Each digit times its power of ten, the products independent of one another: verifiers read
    // every token's et, and a multiplication waiting on the one before is most of the time.
    static constexpr std::uint64_t kPowersOfTen[] = {
        1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    bool digits = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto digit = static_cast<unsigned char>(text[i] - '0');
        digits &= digit <= 9;
        value += digit * kPowersOfTen[text.size() - 1 - i];
    }
    if (!digits) {
        return std::nullopt;
    }
    if (value > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

ExpiryText ExpiryFromDateText(std::string_view text, std::uint32_t& et) noexcept {
    const auto digits = [text](std::size_t from, std::size_t count, int& value) {
        value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    CalendarDate date{};
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(0, 4, date.year) ||
        !digits(5, 2, date.month) || !digits(8, 2, date.day)) {
        return ExpiryText::NotADate;
    }
    switch (ExpiryFromDate(date, et)) {
        case DateCheck::Impossible:
            return ExpiryText::Impossible;
        case DateCheck::OutOfRange:
            return ExpiryText::OutOfRange;
        case DateCheck::Ok:
            break;
    }
    return ExpiryText::Ok;
}

ExpiryText ExpiryFromLifetime(std::string_view text, std::int64_t now, std::uint32_t& et) noexcept {
    struct Unit {
        char suffix;
        std::uint32_t seconds;
    };
    constexpr Unit kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
    if (text.empty()) {
        return ExpiryText::NotALifetime;
    }
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
        if (candidate.suffix == text.back()) {
            unit = &candidate;
        }
    }
    const std::optional<std::uint32_t> count = ParseExpirySeconds(text.substr(0, text.size() - 1));
    if (unit == nullptr || !count) {
        return ExpiryText::NotALifetime;
    }
    const std::int64_t end = now + std::int64_t{*count} * unit->seconds;
    if (end > std::int64_t{0xFFFFFFFFu} || end < 0) {
        return ExpiryText::TooLate;
    }
    et = static_cast<std::uint32_t>(end);
    return ExpiryText::Ok;
}

ExpiryText ExpiryFromSecondsText(std::string_view text, std::uint32_t& et) noexcept {
    const std::optional<std::uint32_t> seconds = ParseExpirySeconds(text);
    if (!seconds) {
        return ExpiryText::NotSeconds;
    }
    et = *seconds;
    return ExpiryText::Ok;
}

ExpiryText ExpiryFromText(ExpiryForm form, std::string_view text, std::int64_t now,
                          std::uint32_t& et) noexcept {
    text = TrimText(text);
    switch (form) {
        case ExpiryForm::Lifetime:
            return ExpiryFromLifetime(text, now, et);
        case ExpiryForm::Seconds:
            return ExpiryFromSecondsText(text, et);
        case ExpiryForm::Date:
            break;
    }
    return ExpiryFromDateText(text, et);
}

CalendarDate DefaultExpiryDate(std::int64_t now, std::int32_t utcOffsetSeconds) noexcept {
    return DateTimeOf(now + kDefaultLifetimeSeconds, utcOffsetSeconds).date;
}

DateCheck DefaultExpiry(std::int64_t now, std::int32_t utcOffsetSeconds,
                        std::uint32_t& et) noexcept {
    // A year after any now outside et's range is out of it too; the check keeps the calendar
    // arithmetic far from overflow.
    if (now < 0 || now > std::int64_t{0xFFFFFFFFu}) {
        return DateCheck::OutOfRange;
    }
    return ExpiryFromDate(DefaultExpiryDate(now, utcOffsetSeconds), et);
}

std::int64_t SecondsOfDateTime(const DateTime& time) noexcept {
    return std::int64_t{DaysSinceEpoch(time.date)} * 86400 + time.hour * 3600 + time.minute * 60 +
           time.second;
}

DateTime DateTimeOf(std::int64_t instant, std::int32_t offsetSeconds) noexcept {
    const std::int64_t seconds = instant + offsetSeconds;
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

namespace detail {

std::string_view FormatExpiry(std::uint32_t et, char (&buffer)[11]) noexcept {
    char* end = buffer + sizeof buffer;
    char* start = end;
#if !MIRAVELTOKEN_SMALL_CODE
    // Two digits a division where size does not count: verifiers lay out every token's et, and
    // the divisions, one after another, are most of the time it takes.
    static constexpr char kPairs[] =
        "000102030405060708091011121314151617181920212223242526272829303132333435363738394041424344"
        "4546474849"
        "505152535455565758596061626364656667686970717273747576777879808182838485868788899091929394"
        "9596979899";
    for (; et >= 100; et /= 100) {
        start -= 2;
        CopyBytes(start, kPairs + 2 * (et % 100), 2);
    }
    if (et >= 10) {
        start -= 2;
        CopyBytes(start, kPairs + 2 * et, 2);
        return std::string_view(start, static_cast<std::size_t>(end - start));
    }
#endif
    do {
        *--start = static_cast<char>('0' + et % 10);
        et /= 10;
    } while (et > 0);
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

}  // namespace detail
}  // namespace miraveltoken
