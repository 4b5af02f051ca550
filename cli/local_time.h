// The platform's time zone, wrapped for the front ends.
#pragma once

#include <cstdint>

namespace miraveltoken::cli {

// The local time's offset from UTC, in seconds east, at an instant (seconds since
// 1970-01-01 00:00 UTC).
std::int32_t LocalUtcOffsetAt(std::int64_t instant);

}  // namespace miraveltoken::cli
