// The plugin's verifier: rabbitmq.conf's settings read into a Policy, and each of the node's
// questions answered by the Authority, as authd answers it.
#include "node_verifier.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace miraveltoken::rabbitmq {
namespace {

// Turns a map of settings into a ready verifier and passes the node's questions on to it.
// configure() sorts the settings into a PolicyText and the path of the keys file, has ReadPolicy
// check the text, reads the keys once and only then builds the Authority over the verifier's own
// key store. A failure on the way returns a Configured that carries a setting and its problem but
// no verifier. Afterwards decide() dispatches on the Question, while reload() and keysChanged()
// share one mutex, so that they take turns at the keys file.
constexpr std::string_view kVhostsPrefix = "vhosts.";
constexpr std::string_view kPlainNamesSetting = "auth_miraveltoken.plain_client_ids";
// As rabbitmq.conf names the settings the Authority's policy reads.
constexpr const char* kPolicySettings[] = {"topics", "methods", "plain_client_ids", "vhosts"};
// Serves only the message about an unknown name; the branches in configure() decide what is
// accepted, so a new setting goes in both.
constexpr std::string_view kKnownSettings[] = {"keys_file", "topics", "methods",
                                               "plain_client_ids"};

// "sha1 sha256", "sha1,sha256": the names apart.
std::vector<std::string> Words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last word with no separator after it ends at the text's size. Separators in a row give
        // no empty word: in "sha1, sha256" the comma ends a word at 4, the space at 5 gives end ==
        // at, and the next word starts at 6.
        const std::size_t end = std::min(text.find_first_of(" ,\t", at), text.size());
        if (end > at) {
            words.emplace_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return words;
}

Configured Refused(std::string setting, std::string problem) {
    Configured configured;
    configured.setting = std::move(setting);
    configured.problem = std::move(problem);
    return configured;
}

}  // namespace

std::optional<Question> QuestionFromName(std::string_view name) {
    constexpr std::pair<std::string_view, Question> kQuestions[] = {
        {"user", Question::User},
        {"vhost", Question::Vhost},
        {"resource", Question::Resource},
        {"topic", Question::Topic},
    };
    for (const auto& [known, question] : kQuestions) {
        if (name == known) {
            return question;
        }
    }
    return std::nullopt;
}

Configured NodeVerifier::configure(const Params& settings) {
    authority::PolicyText text;
    // Ordered by number and not by name, so vhosts.10 comes after vhosts.2.
    std::map<unsigned, std::string> vhosts;  // by their number in the configuration
    std::string keysFile;
    for (const auto& [name, value] : settings) {
        if (name.compare(0, kVhostsPrefix.size(), kVhostsPrefix) == 0) {
            unsigned number = 0;
            const char* digits = name.data() + kVhostsPrefix.size();
            const auto [end, error] = std::from_chars(digits, name.data() + name.size(), number);
            // The number must fill the rest of the name: "vhosts." has no digits, "vhosts.1x"
            // stops early, and a number too large for unsigned sets error.
            if (error != std::errc() || end != name.data() + name.size() || digits == end) {
                return Refused(name, "is not vhosts.N with N a number");
            }
            vhosts[number] = value;
        } else if (name == "keys_file") {
            keysFile = value;
        } else if (name == "topics") {
            text.topics = value;
        } else if (name == "methods") {
            text.methods = Words(value);
        } else if (name == "plain_client_ids") {
            text.plainClientIds = value;
        } else {
            std::string known;
            for (const std::string_view setting : kKnownSettings) {
                known += std::string(known.empty() ? "" : ", ") + std::string(setting);
            }
            return Refused(QuoteForMessage(name), "is not a setting (" + known + ", vhosts.N)");
        }
    }
    if (keysFile.empty()) {
        return Refused("keys_file", "is not set: name the keys file, which the node's user reads");
    }
    if (!vhosts.empty()) {
        // Named vhosts replace those PolicyText starts with; with none named, its own stand.
        text.vhosts.clear();
        for (auto& [number, vhost] : vhosts) {
            text.vhosts.push_back(std::move(vhost));
        }
    }
    authority::Policy policy;
    if (const std::optional<authority::SettingProblem> problem =
            authority::ReadPolicy(text, policy)) {
        // The enum's value is the index, so kPolicySettings must keep the order of the enum.
        return Refused(kPolicySettings[static_cast<int>(problem->setting)], problem->text);
    }
    // The constructor is private, which rules out std::make_unique. On the heap, keys_ keeps its
    // address when the pointer moves to the caller.
    std::unique_ptr<NodeVerifier> verifier(new NodeVerifier(keysFile, policy.methods));
    authority::KeysReading reading =
        authority::ReadKeys(verifier->keys_, true, policy.plainNames, kPlainNamesSetting);
    if (!reading.inForce) {
        return Refused("keys_file",
                       reading.outOfMemory ? authority::kKeysOutOfMemory : reading.lines.front());
    }
    // Copied after the first reading, which settles the owner, and before policy is moved into the
    // Authority.
    verifier->reloadsPlainNames_ = policy.plainNames;
    Configured configured;
    configured.lines = std::move(reading.lines);
    configured.lines.push_back(authority::DescribePolicy(policy));
    verifier->authority_.emplace(verifier->keys_, std::move(policy));
    configured.verifier = std::move(verifier);
    return configured;
}

authority::KeysReading NodeVerifier::reload() {
    const std::lock_guard<std::mutex> lock(reading_);
    return authority::ReadKeys(keys_, false, reloadsPlainNames_, kPlainNamesSetting);
}

bool NodeVerifier::keysChanged() const {
    const std::lock_guard<std::mutex> lock(reading_);
    return keys_.changedSinceRead();
}

Decision NodeVerifier::decide(Question question, const Params& params, std::int64_t now) const {
    switch (question) {
        case Question::User:
            // configure() fills authority_ before it hands a verifier out, so it needs no check
            // here.
            return authority_->user(params, now);
        case Question::Vhost:
            return authority_->vhost(params);
        case Question::Resource:
            return authority_->resource(params);
        case Question::Topic:
            return authority_->topic(params);
    }
    return {};
}

}  // namespace miraveltoken::rabbitmq
