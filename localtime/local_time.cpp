// The local offset from the system's calendar (localtime_r on POSIX, localtime_s on Windows),
// read as the difference between the local date and time of an instant and the instant itself.
#include "local_time.h"

#include <ctime>

#include <miraveltoken/expiry.h>

namespace miraveltoken::localtime {

std::int32_t LocalUtcOffsetAt(std::int64_t instant) {
    const auto when = static_cast<std::time_t>(instant);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    const DateTime localTime{{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday},
                             local.tm_hour,
                             local.tm_min,
                             local.tm_sec};
    return static_cast<std::int32_t>(SecondsOfDateTime(localTime) - instant);
}

bool LocalDefaultExpiry(std::int64_t now, std::uint32_t& et) {
    // The offset a year ahead, which differs from today's where clocks change between.
    return DefaultExpiry(now, LocalUtcOffsetAt(now + kDefaultLifetimeSeconds), et) == DateCheck::Ok;
}

}  // namespace miraveltoken::localtime
