// Connected devices by client ID, with their deadlines in order.
#include "client_registry.h"

namespace miraveltoken::broker {

bool ClientRegistry::connectedAs(std::string_view clientId) const {
    return devices_.count(std::string(clientId)) > 0;
}

void ClientRegistry::connected(const void* connection, std::string_view clientId,
                               std::int64_t expiry) {
    const auto [found, added] = devices_.try_emplace(std::string(clientId));
    if (!added) {
        deadlines_.erase({found->second.expiry, found->first});
    }
    found->second = {connection, expiry};
    deadlines_.emplace(expiry, found->first);
}

void ClientRegistry::disconnected(const void* connection, std::string_view clientId) {
    const auto found = devices_.find(std::string(clientId));
    // The device may have connected again already: only its old connection ended.
    if (found == devices_.end() || found->second.connection != connection) {
        return;
    }
    deadlines_.erase({found->second.expiry, found->first});
    devices_.erase(found);
}

std::vector<std::string> ClientRegistry::expired(std::int64_t now) {
    std::vector<std::string> ids;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        ids.push_back(deadlines_.begin()->second);
        deadlines_.erase(deadlines_.begin());  // cut once; its disconnect clears the rest
    }
    return ids;
}

}  // namespace miraveltoken::broker
