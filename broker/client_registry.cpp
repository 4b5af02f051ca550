// Claims on client IDs, kept in memory and, for stored sessions, in a file of "PRODUCT<TAB>ID"
// lines: neither a product ID nor a device name holds a tab or a line break.
#include "client_registry.h"

namespace miraveltoken::broker {

std::string ClientRegistry::keepIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (std::size_t number = 1; in && std::getline(in, line); ++number) {
        const std::size_t tab = line.find('\t');
        if (tab == 0 || tab == std::string::npos || tab + 1 == line.size()) {
            return path + ":" + std::to_string(number) +
                   ": expected a product ID, a tab and a client ID";
        }
        Claim& claim = claims_[line.substr(tab + 1)];
        claim.product = line.substr(0, tab);
        claim.sessionKept = claim.written = true;
    }
    file_.open(path, std::ios::binary | std::ios::app);
    if (!file_) {
        return path + ": cannot be opened for writing by the broker's user";
    }
    path_ = path;
    return "";
}

std::string_view ClientRegistry::holder(std::string_view clientId) const {
    const auto found = claims_.find(std::string(clientId));
    return found == claims_.end() ? std::string_view() : std::string_view(found->second.product);
}

std::string ClientRegistry::connected(const void* connection, std::string_view clientId,
                                      std::string_view product, bool sessionKept,
                                      std::int64_t expiry) {
    const auto [found, added] = claims_.try_emplace(std::string(clientId));
    Claim& claim = found->second;
    if (!added) {
        forgetDeadline(found->first, claim);
    }
    claim.product = product;
    claim.connection = connection;
    claim.expiry = expiry;
    claim.sessionKept = claim.sessionKept || sessionKept;
    deadlines_.emplace(expiry, found->first);
    if (!claim.sessionKept || claim.written || !file_.is_open()) {
        return "";
    }
    file_ << product << '\t' << clientId << '\n' << std::flush;
    if (!file_) {
        file_.clear();
        return path_ + ": cannot be written: the session of " + std::string(clientId) +
               " is claimed for " + std::string(product) + " only until the broker restarts";
    }
    claim.written = true;
    return "";
}

void ClientRegistry::disconnected(const void* connection, std::string_view clientId) {
    const auto found = claims_.find(std::string(clientId));
    // The device may have connected again already: only its old connection ended.
    if (found == claims_.end() || found->second.connection != connection) {
        return;
    }
    forgetDeadline(found->first, found->second);
    if (found->second.sessionKept) {
        found->second.connection = nullptr;
    } else {
        claims_.erase(found);
    }
}

std::vector<std::string> ClientRegistry::expired(std::int64_t now) {
    std::vector<std::string> ids;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        ids.push_back(deadlines_.begin()->second);
        deadlines_.erase(deadlines_.begin());  // cut once; its disconnect clears the rest
    }
    return ids;
}

void ClientRegistry::forgetDeadline(const std::string& clientId, const Claim& claim) {
    if (claim.connection != nullptr) {
        deadlines_.erase({claim.expiry, clientId});
    }
}

}  // namespace miraveltoken::broker
