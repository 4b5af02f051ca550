// The devices connected now, by client ID, and when each one's token expires, so that each is
// cut off as its token expires and no client of another mechanism takes a connected device's
// client ID.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace miraveltoken::broker {

class ClientRegistry {
  public:
    // Whether a device is connected with the client ID.
    bool connectedAs(std::string_view clientId) const;

    // A device's connect is accepted: its connection (a handle the registry only compares), its
    // client ID and its token's expiry (seconds since 1970).
    void connected(const void* connection, std::string_view clientId, std::int64_t expiry);

    // A connection ended.
    void disconnected(const void* connection, std::string_view clientId);

    // The client IDs of connected devices whose tokens have expired by now.
    std::vector<std::string> expired(std::int64_t now);

    std::size_t size() const { return devices_.size(); }

  private:
    struct Device {
        const void* connection = nullptr;
        std::int64_t expiry = 0;
    };

    std::unordered_map<std::string, Device> devices_;
    std::set<std::pair<std::int64_t, std::string>> deadlines_;
};

}  // namespace miraveltoken::broker
