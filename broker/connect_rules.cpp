// A device's connect: its token verified against the keys, then its username and client ID
// held to the token's product and device.
#include "connect_rules.h"

#include <miraveltoken/verify.h>

namespace miraveltoken::broker {

ConnectVerdict Judge(const ConnectRules& rules, std::string_view clientId, const char* username,
                     const char* password, std::int64_t now) {
    using Kind = ConnectVerdict::Kind;
    if (password == nullptr || *password == '\0') {
        return {Kind::NotADevice, {ProblemCode::NoToken}};
    }
    VerifyPolicy policy;
    policy.types = MaskOf(AppType::MqttPassword);
    policy.methods = rules.methods;
    const Verification verification = Verify(password, rules.keys, now, policy);
    if (!verification.accepted()) {
        // A password that is no token at all may be another mechanism's.
        return {verification.verdict == Verdict::Malformed ? Kind::NotADevice : Kind::Refused,
                verification.problem};
    }
    const Request& scope = verification.request;
    if (username == nullptr || scope.productId != username) {
        return {Kind::Refused, {ProblemCode::UsernameMismatch}};
    }
    if (clientids::DeviceOf(clientId, scope.productId, rules.plainNames.owner()) !=
        scope.deviceName) {
        return {Kind::Refused,
                {clientId == scope.deviceName ? ProblemCode::PlainClientId
                                              : ProblemCode::ClientIdMismatch}};
    }
    return {Kind::Accepted, {}, scope.et};
}

bool IsDevicesClientId(const keystore::KeyTable& keys, const ClientRegistry& clients,
                       std::string_view plainOwner, std::string_view clientId) {
    if (clients.connectedAs(clientId)) {
        return true;
    }
    const std::size_t slash = clientId.find('/');
    if (slash != std::string_view::npos) {
        return keys.hasProduct(clientId.substr(0, slash));
    }
    // A plain name is a device of the product that owns the plain names wherever that product's
    // keys sign for it: its own keys, or the product's, which sign for any name.
    if (plainOwner.empty()) {
        return false;
    }
    Request device;
    device.type = AppType::MqttPassword;
    device.productId = plainOwner;
    device.deviceName = clientId;
    return keys.keysFor(device).count > 0;
}

}  // namespace miraveltoken::broker
