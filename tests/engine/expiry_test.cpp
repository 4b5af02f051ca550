// Expiry seconds of dates at midnight UTC+8, their 32-bit wrap and the date checks.
#include <gtest/gtest.h>

#include <climits>
#include <tuple>

#include "expiry.h"

namespace miravel {
namespace {

TEST(ExpiryFromDate, GivesMidnightChinaStandardTime) {
    struct Case {
        int year, month, day;
        std::uint32_t et;
    };
    const Case cases[] = {
        {1970, 1, 1, 4294938496u},  // -28800 wrapped
        {1970, 1, 2, 57600u},        {2000, 3, 1, 951840000u},
        {2024, 2, 29, 1709136000u},  {2023, 10, 23, 1697990400u},
        {2023, 12, 31, 1703952000u}, {2100, 3, 1, 4107513600u},  // 2100 is not a leap year
        {2106, 2, 7, 4294915200u},   {2106, 2, 8, 34304u},       // wraps past 2^32
        {1969, 12, 31, 31420800u},                               // years before 1970 count as 1970
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExpiryFromDate(c.year, c.month, c.day), c.et)
            << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST(ExpiryFromDate, GivesZeroForImpossibleDatesWithoutLeavingItsTables) {
    const int impossible[][3] = {
        {2023, 13, 1}, {2023, 0, 1},  {2023, 2, 29},  {2023, 2, 30},      {2024, 4, 31},
        {2023, 1, 0},  {2023, 1, 32}, {2023, -1, -1}, {2023, INT_MAX, 1}, {2023, INT_MIN, INT_MIN}};
    for (const auto& d : impossible) {
        EXPECT_EQ(ExpiryFromDate(d[0], d[1], d[2]), 0u) << d[0] << "-" << d[1] << "-" << d[2];
    }
    // Far years are counted in closed form: this returns at once.
    EXPECT_NE(ExpiryFromDate(INT_MAX, 12, 31), 0u);
}

TEST(CheckExpiryDate, AcceptsExactlyTheDatesThatFitIn32Bits) {
    struct Case {
        int year, month, day;
        ExpiryDateCheck check;
    };
    const Case cases[] = {
        {1970, 1, 2, ExpiryDateCheck::Ok},          {2106, 2, 7, ExpiryDateCheck::Ok},
        {2024, 2, 29, ExpiryDateCheck::Ok},         {1970, 1, 1, ExpiryDateCheck::OutOfRange},
        {2106, 2, 8, ExpiryDateCheck::OutOfRange},  {1950, 6, 1, ExpiryDateCheck::OutOfRange},
        {9999, 1, 1, ExpiryDateCheck::OutOfRange},  {2023, 2, 29, ExpiryDateCheck::Impossible},
        {2023, 13, 1, ExpiryDateCheck::Impossible}, {1900, 2, 29, ExpiryDateCheck::Impossible},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckExpiryDate(c.year, c.month, c.day), c.check)
            << c.year << "-" << c.month << "-" << c.day;
    }
}

}  // namespace
}  // namespace miravel

namespace miravel {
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
        {4294938496u, 28800, 2106, 2, 7, 6, 28, 16},  // 1970-01-01 at UTC+8, wrapped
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
        EXPECT_EQ(ExpiryFromDate(t.date.year, t.date.month, t.date.day), day * 86400u - 28800u);
        EXPECT_EQ(t.hour + t.minute + t.second, 0);
    }
}

}  // namespace
}  // namespace miravel
