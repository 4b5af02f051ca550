// What a RabbitMQ node's plugin holds: the settings from rabbitmq.conf, the keys in force and
// the Authority that answers the node's questions with them, as authd answers them over HTTP.
// The NIF's entry points only turn Erlang terms into these calls and the answers back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority.h"
#include "policy_settings.h"

namespace miraveltoken::rabbitmq {

using authority::Decision;
using authority::Params;

// The questions of RabbitMQ's authn and authz backends, with the parameters of authd's
// /auth/user, /auth/vhost, /auth/resource and /auth/topic.
enum class Question { User, Vhost, Resource, Topic };
std::optional<Question> QuestionFromName(std::string_view name);

class NodeVerifier;

// What configuring said: a verifier, or the setting that is wrong (as rabbitmq.conf names it after
// "auth_miraveltoken.") and why; and the lines for the node's log.
struct Configured {
    std::unique_ptr<NodeVerifier> verifier;
    std::string setting;
    std::string problem;
    std::vector<std::string> lines;
};

class NodeVerifier {
  public:
    // The settings by their names in rabbitmq.conf after "auth_miraveltoken.": keys_file (which
    // must be given), topics, methods (names apart by spaces or commas), plain_client_ids, and
    // vhosts.1, vhosts.2, … in order. Reads the keys file as a service's start does.
    static Configured configure(const Params& settings);

    // Reads the keys file again: the keys in force stay unless it can be put in force whole.
    authority::KeysReading reload();
    // Whether the keys file is another version than at the last reading.
    bool keysChanged() const;

    Decision decide(Question question, const Params& params, std::int64_t now) const;

  private:
    NodeVerifier(std::string keysFile, unsigned methods) : keys_(std::move(keysFile), methods) {}

    keystore::KeyStore keys_;
    // Made once the first reading has settled who owns the plain names.
    std::optional<authority::Authority> authority_;
    clientids::PlainNames reloadsPlainNames_;  // the owner settled at start, which reloads keep
    mutable std::mutex reading_;               // one reading or look at the file at a time
};

}  // namespace miraveltoken::rabbitmq
