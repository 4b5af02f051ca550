// Expiry seconds of dates at midnight UTC+8 and the range that fits 32 bits.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <tuple>

#include <miraveltoken/expiry.h>

namespace miraveltoken {
namespace {

// Checks the conversions between expiry seconds and dates, where a date stands for its midnight at
// UTC+8, and the readers that turn typed text into an expiry. Expiry wraps ExpiryFromDate for the
// tests: it returns the seconds or nothing, and confirms that a refusal leaves the output as it
// was. Later tests use it as the reference for the inverse conversion and for default expiries.
// The remaining tests pin the limits of an unsigned 32-bit et and the reason given for each
// refusal.
std::optional<std::uint32_t> Expiry(int year, int month, int day) {
    std::uint32_t et = 12345;
    const DateCheck check = ExpiryFromDate({year, month, day}, et);
    if (check != DateCheck::Ok) {
        EXPECT_EQ(et, 12345u) << "a refused date must leave et as it was";
        return std::nullopt;
    }
    return et;
}

TEST(ExpiryFromDate, GivesMidnightChinaStandardTime) {
    struct Case {
        int year, month, day;
        std::uint32_t et;
    };
    // A date gives its day number times 86400, less 28800 for UTC+8. 1970-01-02 is day 1, hence
    // 57600; 2106-02-07 is day 49710, hence 4294944000 - 28800 = 4294915200.
    const Case cases[] = {
        {1970, 1, 2, 57600u},        {2000, 3, 1, 951840000u},
        {2024, 2, 29, 1709136000u},  {2023, 10, 23, 1697990400u},
        {2023, 12, 31, 1703952000u}, {2100, 3, 1, 4107513600u},  // 2100 is not a leap year
        {2106, 2, 7, 4294915200u},                               // the last date below 2^32
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Expiry(c.year, c.month, c.day), c.et) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(ExpiryFromDate, RefusesExactlyTheDatesThatDoNotFitIn32Bits) {
    struct Case {
        int year, month, day;
        DateCheck check;
    };
    // 1970-01-01 would be -28800 and 2106-02-08 would be 4295001600, both outside 32 bits. A date
    // that does not exist is Impossible whatever its year, so 1900-02-29 is not reported as
    // OutOfRange. The INT_MAX and INT_MIN rows demand an answer for extreme input too.
    const Case cases[] = {
        {1970, 1, 2, DateCheck::Ok},          {2106, 2, 7, DateCheck::Ok},
        {2024, 2, 29, DateCheck::Ok},         {1970, 1, 1, DateCheck::OutOfRange},
        {2106, 2, 8, DateCheck::OutOfRange},  {1950, 6, 1, DateCheck::OutOfRange},
        {9999, 1, 1, DateCheck::OutOfRange},  {INT_MAX, 12, 31, DateCheck::OutOfRange},
        {2023, 2, 29, DateCheck::Impossible}, {2023, 13, 1, DateCheck::Impossible},
        {1900, 2, 29, DateCheck::Impossible}, {2023, 0, 1, DateCheck::Impossible},
        {2023, 1, 0, DateCheck::Impossible},  {2023, 1, 32, DateCheck::Impossible},
        {2024, 4, 31, DateCheck::Impossible}, {2023, INT_MIN, INT_MIN, DateCheck::Impossible},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckExpiryDate({c.year, c.month, c.day}), c.check)
            << c.year << "-" << c.month << "-" << c.day;
        // Ties the two functions together: ExpiryFromDate must succeed for just those dates that
        // CheckExpiryDate calls Ok.
        EXPECT_EQ(Expiry(c.year, c.month, c.day).has_value(), c.check == DateCheck::Ok);
    }
}

}  // namespace
}  // namespace miraveltoken

namespace miraveltoken {
namespace {

TEST(DateTimeOfExpiry, ReadsExpiriesBackAsDatesAndTimes) {
    struct Case {
        std::uint32_t et;
        std::int32_t offset;
        int year, month, day, hour, minute, second;
    };
    // The offset is added before the split into date and time: 1697990400 is 16:00 on the 22nd at
    // UTC and midnight on the 23rd at 28800. The last row falls in 1969, so the sum has to be
    // signed although et is not.
    const Case cases[] = {
        {0, 0, 1970, 1, 1, 0, 0, 0},
        {1697990400, 0, 2023, 10, 22, 16, 0, 0},
        {1697990400, 28800, 2023, 10, 23, 0, 0, 0},
        {4294967295u, 0, 2106, 2, 7, 6, 28, 15},
        {0, -3600, 1969, 12, 31, 23, 0, 0},
    };
    for (const Case& c : cases) {
        const DateTime t = DateTimeOfExpiry(c.et, c.offset);
        EXPECT_EQ(
            std::make_tuple(t.date.year, t.date.month, t.date.day, t.hour, t.minute, t.second),
            std::make_tuple(c.year, c.month, c.day, c.hour, c.minute, c.second))
            << c.et << " at " << c.offset;
    }
}

TEST(DateTimeOfExpiry, IsTheInverseOfExpiryFromDateAtUtcPlus8) {
    // Starts at 1 because day 0 less 28800 would wrap around in unsigned arithmetic. The step of 7
    // keeps the run short and still passes through every year of the range.
    for (std::uint32_t day = 1; day < 49710; day += 7) {  // 1970-01-02 to 2106-02-07
        const DateTime t = DateTimeOfExpiry(day * 86400u - 28800u, 28800);
        EXPECT_EQ(Expiry(t.date.year, t.date.month, t.date.day), day * 86400u - 28800u);
        // A sum of zero stands for midnight, the only time of day that ExpiryFromDate produces.
        EXPECT_EQ(t.hour + t.minute + t.second, 0);
    }
}

TEST(ExpiryText, ReadsDatesLifetimesAndSecondsAndNamesWhatIsWrong) {
    // Selects which of the three readers a row is given to.
    enum Form { Date, Lifetime, Seconds };
    struct Case {
        std::string text;
        Form form;
        ExpiryText check;
        std::uint32_t et;  // when Ok
    };
    // Has to be constexpr: the rows initialise a 32-bit et from 64-bit sums in braces, which C++
    // accepts only for constants that fit.
    constexpr std::int64_t kNow = 1700000000;
    // TooLate is about the sum, not the lifetime: 4294967295s fits 32 bits by itself, but not once
    // kNow is added. For Seconds the digit count has its own limit, so 0001893427200 is refused
    // although its value would fit, while 4294967296 has ten digits and is one too large.
    const Case cases[] = {
        {"2023-10-23", Date, ExpiryText::Ok, 1697990400},  // 2023-10-22T16:00:00Z
        {"1970-01-02", Date, ExpiryText::Ok, 57600},
        {"2106-02-07", Date, ExpiryText::Ok, 4294915200u},
        {"2106-02-08", Date, ExpiryText::OutOfRange, 0},
        {"1970-01-01", Date, ExpiryText::OutOfRange, 0},
        {"2023-02-29", Date, ExpiryText::Impossible, 0},
        {"2023-13-01", Date, ExpiryText::Impossible, 0},
        {"2023-1-01", Date, ExpiryText::NotADate, 0},
        {"2023/10/23", Date, ExpiryText::NotADate, 0},
        {"+023-10-23", Date, ExpiryText::NotADate, 0},
        {"", Date, ExpiryText::NotADate, 0},
        {"90d", Lifetime, ExpiryText::Ok, kNow + 90 * 86400},
        {"12h", Lifetime, ExpiryText::Ok, kNow + 12 * 3600},
        {"0s", Lifetime, ExpiryText::Ok, kNow},
        {"2w", Lifetime, ExpiryText::Ok, kNow + 2 * 604800},
        {"5m", Lifetime, ExpiryText::Ok, kNow + 300},
        {"90", Lifetime, ExpiryText::NotALifetime, 0},
        {"d", Lifetime, ExpiryText::NotALifetime, 0},
        {"-1d", Lifetime, ExpiryText::NotALifetime, 0},
        {"1.5h", Lifetime, ExpiryText::NotALifetime, 0},
        {"", Lifetime, ExpiryText::NotALifetime, 0},
        {"10000w", Lifetime, ExpiryText::TooLate, 0},
        {"4294967295s", Lifetime, ExpiryText::TooLate, 0},
        {"0", Seconds, ExpiryText::Ok, 0},
        {"4294967295", Seconds, ExpiryText::Ok, 4294967295u},
        {"0001893427200", Seconds, ExpiryText::NotSeconds, 0},  // more than ten digits
        {"4294967296", Seconds, ExpiryText::NotSeconds, 0},
        {"1e9", Seconds, ExpiryText::NotSeconds, 0},
        {"-1", Seconds, ExpiryText::NotSeconds, 0},
        {"", Seconds, ExpiryText::NotSeconds, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // No row expects 7 on success, so the value reveals a reader that writes before it has
        // accepted the text.
        std::uint32_t et = 7;
        const ExpiryText check = c.form == Lifetime ? ExpiryFromLifetime(c.text, kNow, et)
                                 : c.form == Date   ? ExpiryFromDateText(c.text, et)
                                                    : ExpiryFromSecondsText(c.text, et);
        EXPECT_EQ(check, c.check);
        EXPECT_EQ(et, check == ExpiryText::Ok ? c.et : 7u) << "et changes only when Ok";
    }
}

TEST(DefaultExpiry, IsMidnightUtcPlus8OfTheLocalDateAYearAhead) {
    // 2023-11-14T22:13:20Z; a year (365 days, 2024 being a leap year) later is
    // 2024-11-13T22:13:20Z, which is already the 14th east of UTC+1:46:40 and still the 13th west.
    constexpr std::int64_t kNow = 1700000000;
    struct Case {
        std::int32_t offset;
        CalendarDate date;
    };
    // At 6399 the local time is 23:59:59 on the 13th, and one second more makes it the 14th. At
    // -23 hours it is 23:13:20 on the 12th.
    const Case cases[] = {
        {0, {2024, 11, 13}},          {3600, {2024, 11, 13}},       {6399, {2024, 11, 13}},
        {6400, {2024, 11, 14}},       {8 * 3600, {2024, 11, 14}},   {14 * 3600, {2024, 11, 14}},
        {-12 * 3600, {2024, 11, 13}}, {-23 * 3600, {2024, 11, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const CalendarDate date = DefaultExpiryDate(kNow, c.offset);
        EXPECT_EQ(FormatDate(date), FormatDate(c.date));
        std::uint32_t et = 7;
        EXPECT_EQ(DefaultExpiry(kNow, c.offset, et), DateCheck::Ok);
        // The offset decides only which date is meant. The expiry is still that date's midnight at
        // UTC+8, so it equals what Expiry gives for the date.
        EXPECT_EQ(et, Expiry(c.date.year, c.date.month, c.date.day));
    }
}

TEST(DefaultExpiry, IsOutOfRangeForANowWhoseYearAheadEtCannotHold) {
    std::uint32_t et = 7;
    EXPECT_EQ(DefaultExpiry(4294967295, 0, et), DateCheck::OutOfRange);
    // A year after -1 would fit into et, yet a now before 1970 is refused all the same.
    EXPECT_EQ(DefaultExpiry(-1, 0, et), DateCheck::OutOfRange);
    // Adding a year to this value would overflow 64 bits, so the range has to be tested before the
    // addition.
    EXPECT_EQ(DefaultExpiry(INT64_MAX, 0, et), DateCheck::OutOfRange);
    EXPECT_EQ(DefaultExpiry(INT64_MIN, 0, et), DateCheck::OutOfRange);
    // One check covers all four refusals above, since any write would have replaced the 7.
    EXPECT_EQ(et, 7u);
    // The last now whose date a year ahead is still 2106-02-07 at UTC+8.
    EXPECT_EQ(DefaultExpiry(4294915200 + 86399 - kDefaultLifetimeSeconds, 8 * 3600, et),
              DateCheck::Ok);
    EXPECT_EQ(et, 4294915200u);
}

TEST(SecondsOfDateTime, GivesALocalClocksOffsetFromItsReadingOfAnInstant) {
    // What a front end does with the platform's broken-down local time of an instant.
    for (const std::int32_t offset : {0, 8 * 3600, -5 * 3600, 5 * 3600 + 1800, 14 * 3600}) {
        for (const std::int64_t instant :
             {std::int64_t{86400}, std::int64_t{1700000000}, std::int64_t{4294967295}}) {
            // DateTimeOf shifts the instant by the offset, and SecondsOfDateTime reads the result
            // as if it were UTC, so the difference is the offset. 86400 at -18000 reads 19:00 on
            // 1970-01-01, which is 68400, and 68400 - 86400 = -18000. With the largest instant the
            // shifted value needs more than 32 bits.
            EXPECT_EQ(SecondsOfDateTime(DateTimeOf(instant, offset)) - instant, offset)
                << instant << " at " << offset;
        }
    }
}

}  // namespace
}  // namespace miraveltoken
