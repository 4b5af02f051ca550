// Expiry seconds of dates at midnight UTC+8 and the range that fits 32 bits.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <tuple>

#include <miraveltoken/expiry.h>

namespace miraveltoken {
namespace {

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
    for (std::uint32_t day = 1; day < 49710; day += 7) {  // 1970-01-02 to 2106-02-07
        const DateTime t = DateTimeOfExpiry(day * 86400u - 28800u, 28800);
        EXPECT_EQ(Expiry(t.date.year, t.date.month, t.date.day), day * 86400u - 28800u);
        EXPECT_EQ(t.hour + t.minute + t.second, 0);
    }
}

TEST(ExpiryText, ReadsDatesAndLifetimesAndNamesWhatIsWrong) {
    struct Case {
        std::string text;
        bool lifetime;
        ExpiryText check;
        std::uint32_t et;  // when Ok
    };
    constexpr std::int64_t kNow = 1700000000;
    const Case cases[] = {
        {"2023-10-23", false, ExpiryText::Ok, 1697990400},  // 2023-10-22T16:00:00Z
        {"1970-01-02", false, ExpiryText::Ok, 57600},
        {"2106-02-07", false, ExpiryText::Ok, 4294915200u},
        {"2106-02-08", false, ExpiryText::OutOfRange, 0},
        {"1970-01-01", false, ExpiryText::OutOfRange, 0},
        {"2023-02-29", false, ExpiryText::Impossible, 0},
        {"2023-13-01", false, ExpiryText::Impossible, 0},
        {"2023-1-01", false, ExpiryText::NotADate, 0},
        {"2023/10/23", false, ExpiryText::NotADate, 0},
        {"+023-10-23", false, ExpiryText::NotADate, 0},
        {"", false, ExpiryText::NotADate, 0},
        {"90d", true, ExpiryText::Ok, kNow + 90 * 86400},
        {"12h", true, ExpiryText::Ok, kNow + 12 * 3600},
        {"0s", true, ExpiryText::Ok, kNow},
        {"2w", true, ExpiryText::Ok, kNow + 2 * 604800},
        {"5m", true, ExpiryText::Ok, kNow + 300},
        {"90", true, ExpiryText::NotALifetime, 0},
        {"d", true, ExpiryText::NotALifetime, 0},
        {"-1d", true, ExpiryText::NotALifetime, 0},
        {"1.5h", true, ExpiryText::NotALifetime, 0},
        {"", true, ExpiryText::NotALifetime, 0},
        {"10000w", true, ExpiryText::TooLate, 0},
        {"4294967295s", true, ExpiryText::TooLate, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint32_t et = 7;
        const ExpiryText check =
            c.lifetime ? ExpiryFromLifetime(c.text, kNow, et) : ExpiryFromDateText(c.text, et);
        EXPECT_EQ(check, c.check);
        EXPECT_EQ(et, check == ExpiryText::Ok ? c.et : 7u) << "et changes only when Ok";
    }
}

}  // namespace
}  // namespace miraveltoken
