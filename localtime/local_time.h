// The host's time zone, for the front ends that start from the local date: the one rule of the
// default expiry, where the engine leaves the time zone to its caller.
#pragma once

#include <cstdint>

namespace miraveltoken::localtime {

// The local time's offset from UTC, in seconds east, at an instant (seconds since
// 1970-01-01 00:00 UTC).
std::int32_t LocalUtcOffsetAt(std::int64_t instant);

// The default expiry of a token made at now where nothing else is given: the engine's
// DefaultExpiry for this host's local date a year ahead (midnight UTC+8 of that date). False
// when et cannot hold it.
bool LocalDefaultExpiry(std::int64_t now, std::uint32_t& et);

}  // namespace miraveltoken::localtime
