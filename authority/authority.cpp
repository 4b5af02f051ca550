// The decisions of a verifier, one function a question, each from the keys in force as it starts.
#include "authority.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "token_json.h"

namespace miraveltoken::authority {
namespace {

// By reason: the engine's verdicts first, in the same order, then the service's own.
constexpr ProblemCode kReasonProblems[] = {
    ProblemCode::Ok,
    ProblemCode::Malformed,
    ProblemCode::WrongType,
    ProblemCode::MethodNotAllowed,
    ProblemCode::NoKey,
    ProblemCode::SignatureMismatch,
    ProblemCode::Expired,
    ProblemCode::NoToken,
    ProblemCode::UsernameMismatch,
    ProblemCode::ClientIdMismatch,
    ProblemCode::DottedName,
    ProblemCode::UnknownProduct,
    ProblemCode::ResourceDenied,
    ProblemCode::TopicDenied,
    ProblemCode::BadRequest,
    ProblemCode::PlainClientId,
    ProblemCode::VhostDenied,
    ProblemCode::MissingParameter,
};
// token() casts a Verdict straight to a Reason and ProblemOf indexes this table by it, so the
// three orders must agree. The assertions check the length and the last shared value; a swap in
// between would pass them.
static_assert(std::size(kReasonProblems) == kReasonCount);
static_assert(static_cast<int>(Reason::Expired) == static_cast<int>(Verdict::Expired));

constexpr std::string_view kTopicExchange = "amq.topic";
constexpr std::string_view kQueuePrefix = "mqtt-subscription-";
constexpr std::string_view kQueueSuffixes[] = {"qos0", "qos1"};

// A missing parameter and an empty one both read as empty; where the difference matters, Lacking
// or count() is asked. The view points into params and lasts no longer than they do.
std::string_view Param(const Params& params, std::string_view name) {
    const auto found = params.find(name);
    return found == params.end() ? std::string_view() : std::string_view(found->second);
}

Decision Deny(Reason reason, std::string_view who) {
    Decision decision;
    decision.reason = reason;
    decision.who = who;
    return decision;
}

Decision Allow(std::string_view who) {
    Decision decision = Deny(Reason::Accepted, who);
    decision.allow = true;
    return decision;
}

// The first of the names that the params lack, as RabbitMQ's HTTP backend sends each of them:
// a question without one is refused as such, not as the check it would have failed.
std::optional<Decision> Lacking(const Params& params,
                                std::initializer_list<std::string_view> names) {
    // The order of the names decides which one is reported when several are missing. A name that
    // is present but empty passes.
    for (const std::string_view name : names) {
        if (params.find(name) == params.end()) {
            Decision decision = Deny(Reason::MissingParameter, Param(params, "username"));
            decision.missing = name;
            return decision;
        }
    }
    return std::nullopt;
}

}  // namespace

ProblemCode ProblemOf(Reason reason) {
    const auto index = static_cast<std::size_t>(reason);
    // A value beyond the table reads as Malformed instead of indexing past its end.
    return index < kReasonCount ? kReasonProblems[index] : ProblemCode::Malformed;
}

Problem ProblemOf(const Decision& decision) {
    // For a malformed token the decision carries the parser's own finding, which says more than
    // the bare reason.
    return decision.reason == Reason::Malformed ? decision.malformation
                                                : Problem{ProblemOf(decision.reason)};
}

const char* ReasonCode(Reason reason) {
    // The names are literals, so their data are zero-terminated.
    return reason == Reason::Accepted ? VerdictName(Verdict::Accepted).data()
                                      : InfoOf(ProblemOf(reason)).name.data();
}

// The checks run in order and the first to fail gives the reason: no text, the engine's verdict,
// the username, the client ID. An absent username or client ID skips its check, while an empty one
// is compared like any other.
Decision Authority::token(std::string_view text, std::int64_t now, unsigned types,
                          std::optional<std::string_view> username,
                          std::optional<std::string_view> clientId) const {
    if (TrimText(text).empty()) {
        return Deny(Reason::NoToken, username.value_or(""));
    }
    // Holding the pointer keeps this one table alive until the call ends, whatever a reload puts
    // in force meanwhile.
    const std::shared_ptr<const keystore::KeyTable> table = keys_.table();
    VerifyPolicy policy;
    policy.types = types;
    policy.methods = policy_.methods;
    // Each answering thread keeps one verification, whose fields' storage the next token reuses.
    thread_local Verification verification;
    // Until this call fills it, verification still holds the thread's previous token, so nothing
    // may be read from it earlier.
    Verify(TrimText(text), *table, now, policy, verification);
    const Request& scope = verification.request;
    Decision decision;
    // For an accepted token the reason is Accepted from here on, but allow is set only at the end:
    // a check added below must set its own reason before it returns.
    decision.reason = static_cast<Reason>(verification.verdict);
    decision.malformation = verification.problem;
    // The fields are filled for refused tokens as well, such as an expired one, so that the answer
    // can say whose it was; a malformed text has none to show.
    if (verification.verdict != Verdict::Malformed) {
        const AppTypeInfo& info = InfoOf(scope.type);
        decision.type = info.name;
        decision.res = verification.parsed.fields.res;
        decision.et = scope.et;
        decision.who = IdentifierOf(scope, info.first);
    }
    if (!verification.accepted()) {
        return decision;
    }
    if (username && *username != scope.productId) {
        decision.reason = Reason::UsernameMismatch;
        return decision;
    }
    if (clientId) {
        const std::string_view owner = policy_.plainNames.owner();
        // DeviceOf gives the device a client ID stands for, or nothing, which equals no name. For
        // product "P1" the client ID "P1/lamp" gives "lamp"; a bare "lamp" does so only where the
        // plain names' owner allows it.
        if (clientids::DeviceOf(*clientId, scope.productId, owner) != scope.deviceName) {
            // A client ID that is exactly the device's name gets a reason of its own: the device
            // is right, but its product may not use the plain form.
            decision.reason =
                *clientId == scope.deviceName ? Reason::PlainClientId : Reason::ClientIdMismatch;
            return decision;
        }
    }
    decision.allow = true;
    return decision;
}

Decision Authority::user(const Params& params, std::int64_t now) const {
    const std::string_view username = Param(params, "username");
    // Parameters that are missing arrive as empty texts and are still checked: no password ends as
    // NoToken, and no username cannot match a product.
    Decision decision = token(Param(params, "password"), now, MaskOf(AppType::MqttPassword),
                              username, Param(params, "client_id"));
    // RabbitMQ keeps a topic's "." in its routing key, where it parts levels: a device named
    // "a.b" could not be told from a device "a" publishing below "b". Such names stay out.
    if (decision.allow && (username.find('.') != std::string_view::npos ||
                           Param(params, "client_id").find('.') != std::string_view::npos)) {
        // Only an allowed decision is turned round, so a wrong password for "a.b" keeps its own
        // reason.
        decision.allow = false;
        decision.reason = Reason::DottedName;
    }
    return decision;
}

bool Authority::vhostAllowed(const Params& params) const {
    const auto found = params.find("vhost");
    // The name must match a listed vhost exactly; a question without one is not allowed.
    return found != params.end() && std::find(policy_.vhosts.begin(), policy_.vhosts.end(),
                                              found->second) != policy_.vhosts.end();
}

Decision Authority::vhost(const Params& params) const {
    if (std::optional<Decision> lacking = Lacking(params, {"username", "vhost"})) {
        return *lacking;
    }
    const std::string_view username = Param(params, "username");
    if (!vhostAllowed(params)) {
        return Deny(Reason::VhostDenied, username);
    }
    // This question brings no token, so the username is looked up among the products of the keys
    // in force now: a product taken out by a reload is refused here.
    return keys_.table()->hasProduct(username) ? Allow(username)
                                               : Deny(Reason::UnknownProduct, username);
}

Decision Authority::resource(const Params& params) const {
    if (std::optional<Decision> lacking =
            Lacking(params, {"username", "vhost", "resource", "name", "permission"})) {
        return *lacking;
    }
    const std::string_view username = Param(params, "username");
    if (!vhostAllowed(params)) {
        return Deny(Reason::VhostDenied, username);
    }
    const std::string_view kind = Param(params, "resource");
    const std::string_view name = Param(params, "name");
    const std::string_view permission = Param(params, "permission");
    // Publishing and subscribing need write and read on this exchange. Its "configure" permission,
    // and other exchanges, fall through to the denial at the end.
    if (kind == "exchange" && name == kTopicExchange &&
        (permission == "read" || permission == "write")) {
        return Allow(username);
    }
    if (kind == "queue" && name.substr(0, kQueuePrefix.size()) == kQueuePrefix) {
        const std::shared_ptr<const keystore::KeyTable> table = keys_.table();
        const std::string_view owner = policy_.plainNames.owner();
        for (const std::string_view suffix : kQueueSuffixes) {
            // The length is tested first, so the subtraction after it cannot wrap round, and "<="
            // demands a client ID of at least one character: the prefix has 18 and the suffix 4,
            // so a name of 22 is passed over. For "mqtt-subscription-P1/lampqos1", of 29, the 7 in
            // between are "P1/lamp".
            if (name.size() <= kQueuePrefix.size() + suffix.size() ||
                name.substr(name.size() - suffix.size()) != suffix) {
                continue;
            }
            // RabbitMQ names a session's queue by its client ID alone: the queue is the asking
            // product's only where that client ID is one its devices may use, so that no other
            // product's device can read or delete it.
            const std::string_view queueClientId =
                name.substr(kQueuePrefix.size(), name.size() - kQueuePrefix.size() - suffix.size());
            const std::optional<std::string_view> device =
                clientids::DeviceOf(queueClientId, username, owner);
            const std::string_view clientId = Param(params, "client_id");
            // When the question names the client, the queue must be that client's own; without a
            // client ID the product check alone decides.
            if (!device || (!clientId.empty() && clientId != queueClientId)) {
                continue;
            }
            Request scope;
            scope.type = AppType::MqttPassword;
            scope.productId = username;
            scope.deviceName = *device;
            // The device must still have a key that could verify its password, be it its own or
            // one of a wider scope that keysFor finds.
            if (table->keysFor(scope).count > 0) {
                return Allow(username);
            }
        }
    }
    return Deny(Reason::ResourceDenied, username);
}

Decision Authority::topic(const Params& params) const {
    if (std::optional<Decision> lacking = Lacking(
            params, {"username", "vhost", "resource", "name", "permission", "routing_key"})) {
        return *lacking;
    }
    const std::string_view username = Param(params, "username");
    std::string_view clientId = Param(params, "variable_map.client_id");
    if (clientId.empty()) {
        clientId = Param(params, "client_id");
    }
    // Reached with an empty client ID as well, so presence is asked separately: only when neither
    // name was sent is one reported missing. Lacking then surely finds it, which the dereference
    // needs.
    if (params.count("variable_map.client_id") == 0 && params.count("client_id") == 0) {
        return *Lacking(params, {"variable_map.client_id"});
    }
    const std::optional<std::string_view> device =
        clientids::DeviceOf(clientId, username, policy_.plainNames.owner());
    // A "." in either name, or a "/" in the username, would shift the levels of the topic rebuilt
    // below, so that a pattern could match another device's topic.
    if (!vhostAllowed(params) || Param(params, "resource") != "topic" ||
        Param(params, "name") != kTopicExchange || !device ||
        username.find_first_of("./") != std::string_view::npos ||
        device->find('.') != std::string_view::npos) {
        return Deny(Reason::TopicDenied, username);
    }
    // Without patterns the topic itself is not checked, though the checks above still hold.
    if (!policy_.topics) {
        return Allow(username);
    }
    // Back from the routing key to the topic: names hold no ".", so each "." parted levels.
    std::string topic(Param(params, "routing_key"));
    for (char& c : topic) {
        // AMQP's one-level wildcard "*" is MQTT's "+", and "#" is the same in both: "P1.lamp.*"
        // becomes "P1/lamp/+".
        c = c == '.' ? '/' : c == '*' ? '+' : c;
    }
    // Any permission other than "read" is judged as publishing.
    const bool subscribing = Param(params, "permission") == "read";
    return policy_.topics->allows(username, *device, topic, subscribing)
               ? Allow(username)
               : Deny(Reason::TopicDenied, username);
}

// The first value is the HTTP status: 400 when the question itself is wrong, 200 when it was
// answered, be the answer allow or deny.
std::pair<unsigned, Decision> Authority::verifyJson(std::string_view body, std::int64_t now) const {
    constexpr unsigned kOk = 200;
    constexpr unsigned kBadRequest = 400;
    Decision bad;
    bad.reason = Reason::BadRequest;
    // A name given twice would be read as its last value by one reader and its first by
    // another: such a question is refused, not guessed at.
    bool repeated = false;
    std::set<std::string, std::less<>> given;
    const auto notice = [&](int depth, nlohmann::json::parse_event_t event,
                            nlohmann::json& parsed) {
        // Only the names of the outermost object, at depth 1, are watched:
        // {"token":"a","token":"b"} fails on the second insert, while repeats inside a nested
        // value pass.
        if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
            !given.insert(parsed.get<std::string>()).second) {
            repeated = true;
        }
        return true;
    };
    // The last argument turns exceptions off: broken JSON comes back as a discarded value, which
    // is tested before anything looks inside it.
    const nlohmann::json json = nlohmann::json::parse(body, notice, false);
    if (repeated || json.is_discarded() || !json.is_object() || !json.contains("token") ||
        !json["token"].is_string()) {
        return {kBadRequest, bad};
    }
    // The optional texts: absent or null, or a string.
    std::optional<std::string> texts[3];
    // The positions matter below: texts[0] and texts[1] go to token() and texts[2] picks the type.
    const char* names[3] = {"username", "client_id", "type"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto found = json.find(names[i]);
        if (found == json.end() || found->is_null()) {
            continue;
        }
        if (!found->is_string()) {
            return {kBadRequest, bad};
        }
        texts[i] = found->get<std::string>();
    }
    // Without a "type" all three kinds of token are accepted; with one, that kind alone. An
    // unknown name is a wrong question, not a refused token.
    unsigned types =
        MaskOf(AppType::MqttPassword) | MaskOf(AppType::ApiUser) | MaskOf(AppType::ApiGroup);
    if (texts[2]) {
        const std::optional<AppType> type = AppTypeFromName(*texts[2]);
        if (!type) {
            return {kBadRequest, bad};
        }
        types = MaskOf(*type);
    }
    // Takes the text by reference, so the view points into texts, which outlives the call to
    // token(), and not into a copy.
    const auto view = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    return {kOk,
            token(json["token"].get<std::string>(), now, types, view(texts[0]), view(texts[1]))};
}

std::string JsonAnswer(const Decision& decision) {
    // The five names are always present, null where there is nothing to say, so a reader need not
    // test for them.
    nlohmann::json answer = {{"result", decision.allow ? "allow" : "deny"},
                             {"reason", ReasonCode(decision.reason)},
                             {"problem", nullptr},
                             {"res", nullptr},
                             {"expires", nullptr}};
    if (!decision.allow) {
        answer["problem"] = InfoOf(ProblemOf(decision).code).name;
    }
    // res and expires come and go together, and a refused token, such as an expired one, still
    // shows them.
    if (!decision.res.empty()) {
        answer["res"] = decision.res;
        answer["expires"] = decision.et;
    }
    // res comes from the client's token and may not be valid UTF-8, on which dump would throw by
    // default; here the bad bytes are replaced. The indent of -1 keeps the answer on one line.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace miraveltoken::authority
