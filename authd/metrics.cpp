// Counting decisions and timings, and writing them as Prometheus reads them.
#include "metrics.h"

#include <cstdio>
#include <iterator>

namespace miraveltoken::authd {

const char* EndpointName(Endpoint endpoint) {
    // In the order of Endpoint, which indexes it. The assertion catches a missing name but not two
    // swapped ones, and a changed name changes the label of the series on /metrics.
    constexpr const char* kNames[] = {"user", "vhost", "resource", "topic", "request", "verify"};
    static_assert(std::size(kNames) == kEndpointCount);
    return kNames[static_cast<std::size_t>(endpoint)];
}

void Metrics::count(Endpoint endpoint, Reason reason, double seconds) {
    // Relaxed order is enough, since each counter stands alone and no other data is published
    // through it.
    decisions_[static_cast<std::size_t>(endpoint)][static_cast<std::size_t>(reason)].fetch_add(
        1, std::memory_order_relaxed);
    // Finds the first bound not below the time, so a bound belongs to its own bucket: 0.0003 s
    // passes 0.0001 and 0.00025 and lands in slot 2 (0.0005). Past 0.1 the loop ends at slot 10,
    // the +Inf one.
    std::size_t bucket = 0;
    while (bucket < std::size(kBuckets) && seconds > kBuckets[bucket]) {
        ++bucket;
    }
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    // Kept as whole nanoseconds so that an integer addition does: 0.5 s adds 500000000. The time
    // must not be negative, as the cast to unsigned would then be undefined.
    nanoseconds_.fetch_add(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

std::string Metrics::text(std::size_t keys) const {
    std::string out =
        "# HELP miraveltoken_authd_decisions_total Questions answered, by endpoint and reason.\n"
        "# TYPE miraveltoken_authd_decisions_total counter\n";
    for (std::size_t e = 0; e < kEndpointCount; ++e) {
        for (std::size_t r = 0; r < kReasonCount; ++r) {
            // The counters are read one by one while others may count, so the text is no snapshot
            // of a single moment.
            const std::uint64_t n = decisions_[e][r].load(std::memory_order_relaxed);
            // A pair that has not occurred is left out, so its series first appears with its first
            // decision.
            if (n > 0) {
                out += "miraveltoken_authd_decisions_total{endpoint=\"" +
                       std::string(EndpointName(static_cast<Endpoint>(e))) + "\",reason=\"" +
                       ReasonCode(static_cast<Reason>(r)) + "\"} " + std::to_string(n) + "\n";
            }
        }
    }
    out +=
        "# HELP miraveltoken_authd_decision_seconds Time to answer, from request to answer.\n"
        "# TYPE miraveltoken_authd_decision_seconds histogram\n";
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < buckets_.size(); ++b) {
        // count() raises one slot for each answer, but Prometheus wants each bucket to include the
        // smaller ones: slots 3, 2, 0 are written as 3, 5, 5.
        cumulative += buckets_[b].load(std::memory_order_relaxed);
        char le[32] = "+Inf";
        if (b < std::size(kBuckets)) {
            std::snprintf(le, sizeof le, "%g", kBuckets[b]);
        }
        out += std::string("miraveltoken_authd_decision_seconds_bucket{le=\"") + le + "\"} " +
               std::to_string(cumulative) + "\n";
    }
    // The count is the running total and not a counter of its own, so it agrees with the +Inf
    // bucket even when answers are counted meanwhile.
    out += "miraveltoken_authd_decision_seconds_sum " +
           std::to_string(static_cast<double>(nanoseconds_.load()) / 1e9) + "\n" +
           "miraveltoken_authd_decision_seconds_count " + std::to_string(cumulative) + "\n";
    out +=
        "# HELP miraveltoken_authd_reloads_total Reloads of the keys file that read it.\n"
        "# TYPE miraveltoken_authd_reloads_total counter\n"
        "miraveltoken_authd_reloads_total " +
        std::to_string(reloads_.load()) +
        "\n"
        "# HELP miraveltoken_authd_reload_failures_total Reloads that kept the keys in force.\n"
        "# TYPE miraveltoken_authd_reload_failures_total counter\n"
        "miraveltoken_authd_reload_failures_total " +
        std::to_string(reloadFailures_.load()) +
        "\n"
        "# HELP miraveltoken_authd_connections_given_way_total Connections closed before their "
        "request arrived, to make room for others.\n"
        "# TYPE miraveltoken_authd_connections_given_way_total counter\n"
        "miraveltoken_authd_connections_given_way_total " +
        std::to_string(gaveWay_.load()) +
        "\n"
        "# HELP miraveltoken_authd_uncertified_requests_total Requests refused for want of a "
        "client certificate that --tls-client-ca signed.\n"
        "# TYPE miraveltoken_authd_uncertified_requests_total counter\n"
        "miraveltoken_authd_uncertified_requests_total " +
        std::to_string(uncertified_.load()) +
        "\n"
        "# HELP miraveltoken_authd_keys Entries of the keys file in force.\n"
        "# TYPE miraveltoken_authd_keys gauge\n"
        "miraveltoken_authd_keys " +
        std::to_string(keys) + "\n";
    return out;
}

}  // namespace miraveltoken::authd
