// Which product's device holds each client ID, and when each connected device's token expires.
// A device name is unique only within its product, so a client ID alone does not say whose
// connection or stored session it is: the registry does, so that no device takes over, wipes or
// inherits another product's device's connection or session.
#pragma once

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace miraveltoken::broker {

class ClientRegistry {
  public:
    // Reads the client IDs that stored sessions hold, written by an earlier run, and appends
    // each new one to the same file, so that they outlive a restart of the broker. Returns an
    // empty string or what is wrong, naming the file (and line).
    std::string keepIn(const std::string& path);

    // The product whose device holds the client ID, connected or in a stored session; empty when
    // no device holds it.
    std::string_view holder(std::string_view clientId) const;

    // A device's connect is accepted: its connection (a handle the registry only compares), its
    // client ID and product, whether the broker keeps its session after it disconnects, and its
    // token's expiry. Returns an empty string, or why the claim could not be written down (the
    // device is connected all the same).
    std::string connected(const void* connection, std::string_view clientId,
                          std::string_view product, bool sessionKept, std::int64_t expiry);

    // A connection ended; the claim of a session that ends with it goes too.
    void disconnected(const void* connection, std::string_view clientId);

    // The client IDs of connected devices whose tokens have expired by now (seconds since 1970).
    std::vector<std::string> expired(std::int64_t now);

    std::size_t size() const { return claims_.size(); }

  private:
    struct Claim {
        std::string product;
        const void* connection = nullptr;  // none while only a stored session holds the ID
        std::int64_t expiry = 0;
        bool sessionKept = false;
        bool written = false;  // in the file already
    };
    void forgetDeadline(const std::string& clientId, const Claim& claim);

    std::unordered_map<std::string, Claim> claims_;
    std::set<std::pair<std::int64_t, std::string>> deadlines_;  // of connected devices only
    std::string path_;
    std::ofstream file_;
};

}  // namespace miraveltoken::broker
