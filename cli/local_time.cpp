// Local calendar dates from the system clock (localtime_r on POSIX, localtime_s on Windows).
#include "local_time.h"

#include <ctime>

namespace miraveltoken::cli {

CalendarDate LocalDateFromNow(long long seconds) {
    const std::time_t when = std::time(nullptr) + static_cast<std::time_t>(seconds);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace miraveltoken::cli
