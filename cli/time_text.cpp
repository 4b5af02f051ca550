// The clock, and spans of time for people.
#include "time_text.h"

#include <ctime>
#include <iterator>

namespace miraveltoken::cli {
// Reads the system clock in whole seconds, and words a span of seconds with its largest unit and,
// when not zero, the next smaller one.
std::int64_t SecondsNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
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
            // For 93784 seconds, 7384 remain after 1 day, which gives "1 day 2 hours". For 86700,
            // the remaining 300 seconds make 0 hours, so the text is just "1 day" and the minutes
            // are dropped.
            const std::int64_t rest = seconds % kUnits[i].seconds / kUnits[i + 1].seconds;
            if (rest > 0) {
                text += " " + count(rest, kUnits[i + 1].name);
            }
        }
        return text;
    }
    // Reached when the span is below one second, so 0 gets a text too.
    return "0 seconds";
}

}  // namespace miraveltoken::cli
