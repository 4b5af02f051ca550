// Formatting expiry instants and spans for people and for JSON.
#include "time_text.h"

#include <cstdio>
#include <ctime>
#include <iterator>

#include <miraveltoken/expiry.h>

namespace miraveltoken::cli {
namespace {

constexpr std::int32_t kChinaStandardTimeOffset = 8 * 3600;

std::string Iso(std::uint32_t et, std::int32_t offset, const char* zone) {
    const DateTime t = DateTimeOfExpiry(et, offset);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s", t.date.year, t.date.month,
                  t.date.day, t.hour, t.minute, t.second, zone);
    return text;
}

}  // namespace

std::int64_t SecondsNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string IsoUtc(std::uint32_t et) {
    return Iso(et, 0, "Z");
}

std::string IsoChinaStandardTime(std::uint32_t et) {
    return Iso(et, kChinaStandardTimeOffset, "+08:00");
}

std::string DescribeSpan(std::int64_t seconds) {
    struct Unit {
        std::int64_t seconds;
        const char* name;
    };
    constexpr Unit kUnits[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    const auto count = [](std::int64_t n, const char* name) {
        return std::to_string(n) + " " + name + (n == 1 ? "" : "s");
    };
    for (std::size_t i = 0; i < std::size(kUnits); ++i) {
        if (seconds < kUnits[i].seconds) {
            continue;
        }
        std::string text = count(seconds / kUnits[i].seconds, kUnits[i].name);
        if (i + 1 < std::size(kUnits)) {
            const std::int64_t rest = seconds % kUnits[i].seconds / kUnits[i + 1].seconds;
            if (rest > 0) {
                text += " " + count(rest, kUnits[i + 1].name);
            }
        }
        return text;
    }
    return "0 seconds";
}

}  // namespace miraveltoken::cli
