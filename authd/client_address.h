// Which client a request comes from, for the log: the peer, or, where the peer is a proxy the
// operator trusts, the client that proxy names in X-Forwarded-For or X-Real-IP. A client that
// reaches authd directly cannot name another address for itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace miraveltoken::authd {

class TrustedProxies {
  public:
    // Reads numeric IPv4 or IPv6 addresses; an empty string, or the first that is none.
    std::string read(const std::vector<std::string>& addresses);

    // The client's address: the peer's, unless the peer is trusted and names one. In
    // X-Forwarded-For each proxy appends the address it was reached from, so the client is the
    // last address that is not a trusted proxy's; any entry that is no address stops the reading
    // there, as a client may have written what stands before it.
    std::string clientOf(std::string_view peer, std::optional<std::string_view> forwardedFor,
                         std::optional<std::string_view> realIp) const;

    bool empty() const { return addresses_.empty(); }

  private:
    bool trusts(std::string_view address) const;
    std::vector<std::string> addresses_;  // each in its canonical text
};

// A numeric IPv4 or IPv6 address in its canonical text; nothing for anything else.
std::optional<std::string> CanonicalAddress(std::string_view text);

}  // namespace miraveltoken::authd
