// The clock, and how long until (or since) an expiry comes.
#pragma once

#include <cstdint>
#include <string>

namespace miraveltoken::cli {

// Seconds since 1970-01-01 00:00 UTC, now.
std::int64_t SecondsNow();

// "3 days 4 hours": the two largest units of a non-negative span of seconds.
std::string DescribeSpan(std::int64_t seconds);

}  // namespace miraveltoken::cli
