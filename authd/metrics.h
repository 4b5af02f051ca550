// authd's counters, kept without locks by every answering thread and written out in
// Prometheus' text format on GET /metrics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "authority.h"

namespace miraveltoken::authd {

using authority::Decision;
using authority::kReasonCount;
using authority::Reason;

// The questions authd answers, as /metrics labels them.
enum class Endpoint : std::uint8_t { User, Vhost, Resource, Topic, Request, Verify };
inline constexpr std::size_t kEndpointCount = static_cast<std::size_t>(Endpoint::Verify) + 1;
const char* EndpointName(Endpoint endpoint);

class Metrics {
  public:
    void count(Endpoint endpoint, Reason reason, double seconds);
    void reloaded(bool ok) { (ok ? reloads_ : reloadFailures_).fetch_add(1); }
    // A connection that had not sent its request was closed to make room for others.
    void gaveWay() { gaveWay_.fetch_add(1, std::memory_order_relaxed); }
    // A request refused for want of a client certificate that the client CA signed.
    void uncertified() { uncertified_.fetch_add(1, std::memory_order_relaxed); }
    // The whole exposition, with the number of keys held now.
    std::string text(std::size_t keys) const;

  private:
    static constexpr double kBuckets[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                          0.005,  0.01,    0.025,  0.05,  0.1};
    std::array<std::array<std::atomic<std::uint64_t>, kReasonCount>, kEndpointCount> decisions_{};
    std::array<std::atomic<std::uint64_t>, std::size(kBuckets) + 1> buckets_{};  // last: +Inf
    std::atomic<std::uint64_t> nanoseconds_{0};
    std::atomic<std::uint64_t> reloads_{0};
    std::atomic<std::uint64_t> reloadFailures_{0};
    std::atomic<std::uint64_t> gaveWay_{0};
    std::atomic<std::uint64_t> uncertified_{0};
};

}  // namespace miraveltoken::authd
