// The platform's clock and calendar, wrapped for the front ends.
#pragma once

#include <miraveltoken/expiry.h>

namespace miraveltoken::cli {

// The local calendar date, in the machine's time zone, this many seconds from now.
CalendarDate LocalDateFromNow(long long seconds);

}  // namespace miraveltoken::cli
