// Addresses compared in their canonical text, so that "::ffff:0:1" and "0::ffff:0:1" are one.
#include "client_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace miraveltoken::authd {
namespace {

// Narrows the view from both ends without copying, so the result still points into the caller's
// text. Text made only of spaces and tabs comes back empty, which CanonicalAddress then refuses.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<std::string> CanonicalAddress(std::string_view text) {
    // INET6_ADDRSTRLEN counts the terminating NUL, so text of that length is already too long for
    // an address.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    // inet_pton reads up to a NUL, which a string_view need not have.
    const std::string zeroTerminated(text);
    unsigned char bytes[sizeof(in6_addr)];
    char canonical[INET6_ADDRSTRLEN];
    for (const int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, zeroTerminated.c_str(), bytes) == 1 &&
            inet_ntop(family, bytes, canonical, sizeof canonical) != nullptr) {
            return std::string(canonical);
        }
    }
    return std::nullopt;
}

std::string TrustedProxies::read(const std::vector<std::string>& addresses) {
    // Collected aside and moved in only once the whole list has parsed, so a bad entry leaves
    // addresses_ as it was.
    std::vector<std::string> canonical;
    for (const std::string& address : addresses) {
        const std::optional<std::string> text = CanonicalAddress(address);
        if (!text) {
            return address + " is not a numeric IPv4 or IPv6 address";
        }
        canonical.push_back(*text);
    }
    addresses_ = std::move(canonical);
    return "";
}

// Compares text exactly, so the address must already be canonical, as the results of
// CanonicalAddress are.
bool TrustedProxies::trusts(std::string_view address) const {
    return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

std::string TrustedProxies::clientOf(std::string_view peer,
                                     std::optional<std::string_view> forwardedFor,
                                     std::optional<std::string_view> realIp) const {
    if (!trusts(peer)) {
        return std::string(peer);
    }
    // An X-Forwarded-For that is present but empty still decides here: the peer is returned and
    // X-Real-IP is not consulted.
    if (forwardedFor) {
        std::string client(peer);
        std::string_view rest = *forwardedFor;
        // Walks from the right. With P and Q trusted and P the peer, "A, B, Q" gives Q, then B,
        // which is not trusted and ends the walk; A is never read. Were B no address, the answer
        // would be Q.
        while (!rest.empty()) {
            const std::size_t comma = rest.rfind(',');
            const std::string_view entry =
                Trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
            const std::optional<std::string> address = CanonicalAddress(entry);
            if (!address) {
                break;
            }
            client = *address;
            if (!trusts(client)) {
                break;
            }
        }
        return client;
    }
    if (realIp) {
        if (const std::optional<std::string> address = CanonicalAddress(Trimmed(*realIp))) {
            return *address;
        }
    }
    return std::string(peer);
}

}  // namespace miraveltoken::authd
