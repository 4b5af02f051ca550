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
    if (clientids::DeviceOf(clientId, scope.productId, rules.plainNames.owner(rules.keys)) !=
        scope.deviceName) {
        return {Kind::Refused,
                {clientId == scope.deviceName ? ProblemCode::PlainClientId
                                              : ProblemCode::ClientIdMismatch}};
    }
    return {Kind::Accepted, {}, scope.et};
}

bool IsDevicesClientId(const keystore::KeyTable& keys, const ClientRegistry& clients,
                       std::string_view clientId) {
    const std::size_t slash = clientId.find('/');
    return clients.connectedAs(clientId) ||
           (slash != std::string_view::npos && keys.hasProduct(clientId.substr(0, slash)));
}

}  // namespace miraveltoken::broker
