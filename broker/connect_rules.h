// The plugin's rules for a connect, without a broker: whether a client is a device with a token
// of its own, refused, or no device at all (which other mechanisms may know), and why.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <miraveltoken/problem.h>

#include "client_ids.h"
#include "client_registry.h"
#include "key_table.h"

namespace miraveltoken::broker {

struct ConnectVerdict {
    enum class Kind { Accepted, Refused, NotADevice } kind;
    Problem problem;          // why it is refused, for the broker's log
    std::int64_t expiry = 0;  // of an accepted device's token
};

// What a connect is judged by: the keys in force, the methods accepted (a mask of Method) and
// who owns the plain client IDs.
struct ConnectRules {
    const keystore::KeyTable& keys;
    unsigned methods;
    const clientids::PlainNames& plainNames;
};

// A connect with the client ID, and the username and password (null when the client sent none),
// at now (seconds since 1970).
ConnectVerdict Judge(const ConnectRules& rules, std::string_view clientId, const char* username,
                     const char* password, std::int64_t now);

// Whether a client ID is a device's, online or not, whose stored session a client of another
// mechanism must not take: one connected now, "product/device" of a product with keys, or the
// plain name of a device with keys of the product that owns the plain names (plainOwner).
bool IsDevicesClientId(const keystore::KeyTable& keys, const ClientRegistry& clients,
                       std::string_view plainOwner, std::string_view clientId);

}  // namespace miraveltoken::broker
