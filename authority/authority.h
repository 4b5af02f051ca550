// What a verifier decides (miraveltoken-authd, and the RabbitMQ plugin inside the node): for each
// question a broker or a gateway asks, allow or deny and why, from the keys in force, the topic
// patterns and the methods accepted. No HTTP here: authd's server, or the plugin's NIF, hands the
// parameters in and writes the answer out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <miraveltoken/problem.h>
#include <miraveltoken/verify.h>

#include "client_ids.h"
#include "key_table.h"
#include "topic_patterns.h"

namespace miraveltoken::authority {

// The parameters of a request, from its query string or form, by name.
using Params = std::map<std::string, std::string, std::less<>>;

// Why a question is answered as it is: the engine's verdicts first, in their order, then what
// the service itself checks. Metrics count by it, and logs name it.
enum class Reason : std::uint8_t {
    Accepted,
    Malformed,
    WrongType,
    MethodNotAllowed,
    NoKey,
    SignatureMismatch,
    Expired,
    NoToken,           // no password or Authorization header at all
    UsernameMismatch,  // the username is not the token's product
    ClientIdMismatch,  // the client ID is not the token's device
    DottedName,        // a "." in a product or device, which routing keys cannot keep apart
    UnknownProduct,    // a vhost asked for by a product with no key
    ResourceDenied,    // a queue or exchange that is not the device's
    TopicDenied,       // a topic outside the device's patterns
    BadRequest,        // a question that cannot be read, or reads two ways
    PlainClientId,     // a plain device name as client ID, of a product that does not own them
    VhostDenied,       // a vhost the operator did not name
    MissingParameter,  // a question without a parameter it needs (Decision::missing names it)
};
inline constexpr std::size_t kReasonCount = static_cast<std::size_t>(Reason::MissingParameter) + 1;

// The reason's row in the engine's problem table.
ProblemCode ProblemOf(Reason reason);
// "accepted", "signature_mismatch", "dotted_name", …: the row's name.
const char* ReasonCode(Reason reason);

struct Decision {
    bool allow = false;
    Reason reason = Reason::Malformed;
    Problem malformation{
        ProblemCode::Malformed};  // for Reason::Malformed: what the reader found first in the token
    std::string who;              // the product or user asking, for the log; never a token or key
    std::string missing;          // for Reason::MissingParameter: the parameter's name
    // The token's scope, once it verified or failed only on its signature or expiry.
    std::string type;  // "mqtt", "user", "group"
    std::string res;   // plain
    std::uint32_t et = 0;
};

// Why a decision refuses, as the engine's table says it: for a token that is not well-formed, the
// reader's first problem (missing_field, broken_escape, …), which scripts and logs keep.
Problem ProblemOf(const Decision& decision);

// What the operator decides beyond the keys.
struct Policy {
    std::optional<topics::TopicPatterns> topics;  // nothing: every topic allowed to a device
    unsigned methods = 0b111;                     // a mask of Method
    // The token types /auth/request lets through: API calls, not device passwords, unless asked.
    unsigned requestTypes = MaskOf(AppType::ApiUser) | MaskOf(AppType::ApiGroup);
    clientids::PlainNames plainNames;  // which product's devices may use their plain name
    std::vector<std::string> vhosts = {"/"};
};

class Authority {
  public:
    Authority(keystore::KeyStore& keys, Policy policy) : keys_(keys), policy_(std::move(policy)) {}

    const Policy& policy() const { return policy_; }

    // RabbitMQ's questions for its MQTT plugin, as its HTTP backend sends them and the plugin
    // passes them: username (the product), password (the token), client_id ("product/device",
    // or the device's plain name where its product owns the plain names).
    Decision user(const Params& params, std::int64_t now) const;
    // username and vhost: a product that has a key, in a vhost the operator named.
    Decision vhost(const Params& params) const;
    // username, vhost, resource (queue, exchange), name and permission: the subscription queues
    // of the product's devices' client IDs, and the exchange amq.topic.
    Decision resource(const Params& params) const;
    // username, vhost, name, permission (read: subscribe, write: publish) and routing_key, in
    // which "/" became "." and "+" became "*"; variable_map.client_id is the device's client ID.
    Decision topic(const Params& params) const;
    // A token of one of the types (a mask of AppType) with a key, with the identifiers a broker
    // saw: for gateways and for POST /verify.
    Decision token(std::string_view text, std::int64_t now, unsigned types,
                   std::optional<std::string_view> username = {},
                   std::optional<std::string_view> clientId = {}) const;
    // GET /auth/request: a token of the types the policy lets through.
    Decision request(std::string_view authorization, std::int64_t now) const {
        return token(authorization, now, policy_.requestTypes);
    }

    // POST /verify: a JSON question {"token", "username"?, "client_id"?, "type"?}; the HTTP
    // status (400 for a body that is not such a question) and the decision.
    std::pair<unsigned, Decision> verifyJson(std::string_view body, std::int64_t now) const;

  private:
    // Whether the params name a vhost the operator allows (RabbitMQ names it in every question
    // but the login's).
    bool vhostAllowed(const Params& params) const;

    keystore::KeyStore& keys_;
    Policy policy_;
};

// The JSON answer to a decision: {"result", "reason", "res", "expires"}.
std::string JsonAnswer(const Decision& decision);

}  // namespace miraveltoken::authority
