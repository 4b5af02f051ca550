// What miraveltoken-authd decides: for each question a broker or a gateway asks, allow or deny
// and why, from the keys in force, the topic patterns and the methods accepted. No HTTP here:
// the server hands the parameters in and writes the answer out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <miraveltoken/verify.h>

#include "key_table.h"
#include "topic_patterns.h"

namespace miraveltoken::authd {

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
    BadRequest,        // a JSON body that cannot be read
};
inline constexpr std::size_t kReasonCount = static_cast<std::size_t>(Reason::BadRequest) + 1;

// "accepted", "signature_mismatch", "dotted_name", …
const char* ReasonCode(Reason reason);

struct Decision {
    bool allow = false;
    Reason reason = Reason::Malformed;
    std::string who;  // the product or user asking, for the log; never a token or key
    // The token's scope, once it verified or failed only on its signature or expiry.
    std::string type;  // "mqtt", "user", "group"
    std::string res;   // plain
    std::uint32_t et = 0;
};

class Authority {
  public:
    // topics: nothing leaves topics unchecked (every topic allowed to a device).
    Authority(keystore::KeyStore& keys, std::optional<topics::TopicPatterns> topics,
              unsigned methods)
        : keys_(keys), topics_(std::move(topics)), methods_(methods) {}

    // RabbitMQ's HTTP backend for its MQTT plugin: username (the product), password (the
    // token), client_id (the device).
    Decision user(const Params& params, std::int64_t now) const;
    // username and vhost: a product that has a key.
    Decision vhost(const Params& params) const;
    // username, resource (queue, exchange), name and permission: the device's own subscription
    // queues and the exchange amq.topic.
    Decision resource(const Params& params) const;
    // username, name, permission (read: subscribe, write: publish) and routing_key, in which "/"
    // became "." and "+" became "*"; variable_map.client_id is the device.
    Decision topic(const Params& params) const;
    // A token of any scope with a key, and optionally of one type, with the identifiers a
    // broker saw: for gateways and for POST /verify.
    Decision token(std::string_view text, std::int64_t now, std::optional<AppType> type = {},
                   std::optional<std::string_view> username = {},
                   std::optional<std::string_view> clientId = {}) const;

    // POST /verify: a JSON question {"token", "username"?, "client_id"?, "type"?}; the HTTP
    // status (400 for a body that is not such a question) and the decision.
    std::pair<unsigned, Decision> verifyJson(std::string_view body, std::int64_t now) const;

  private:
    keystore::KeyStore& keys_;
    std::optional<topics::TopicPatterns> topics_;
    unsigned methods_;
};

// The JSON answer to a decision: {"result", "reason", "res", "expires"}.
std::string JsonAnswer(const Decision& decision);

}  // namespace miraveltoken::authd
