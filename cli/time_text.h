// Expiry times as text: ISO 8601 instants and how long until (or since) they come.
#pragma once

#include <cstdint>
#include <string>

namespace miraveltoken::cli {

// Seconds since 1970-01-01 00:00 UTC, now.
std::int64_t SecondsNow();

// "2023-10-22T16:00:00Z"
std::string IsoUtc(std::uint32_t et);
// "2023-10-23T00:00:00+08:00"
std::string IsoChinaStandardTime(std::uint32_t et);
// "3 days 4 hours": the two largest units of a non-negative span of seconds.
std::string DescribeSpan(std::int64_t seconds);

}  // namespace miraveltoken::cli
