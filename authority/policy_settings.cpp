// Reading a verifier's settings and its keys, for authd and the RabbitMQ plugin alike.
#include "policy_settings.h"

namespace miraveltoken::authority {

// Turns an operator's text settings into a Policy, words that policy for the log, and puts a keys
// file into force while gathering the lines to log about it. ReadPolicy writes each setting into
// the caller's policy as it goes and stops at the first problem, so a refusal can leave earlier
// settings already changed; only a policy returned with nothing wrong is complete. ReadKeys works
// on the plain names that ReadPolicy filled in, so it comes after it.
std::optional<SettingProblem> ReadPolicy(const PolicyText& text, Policy& policy) {
    if (text.topics == topics::kTopicsUnchecked) {
        policy.topics.reset();
    } else {
        policy.topics.emplace();
        if (std::string problem = policy.topics->read(text.topics); !problem.empty()) {
            return SettingProblem{Setting::Topics, problem + " (or the word " +
                                                       std::string(topics::kTopicsUnchecked) + ")"};
        }
    }
    // An empty list starts the mask full; otherwise it starts at 0 and each name adds its bit, so
    // one name accepts just that method and a repeated name changes nothing.
    policy.methods = text.methods.empty() ? keystore::kAllMethods : 0u;
    for (const std::string& name : text.methods) {
        const std::optional<Method> method = MethodFromName(name);
        if (!method) {
            std::string names;
            for (const std::string& known : RowNames(kMethods)) {
                names += (names.empty() ? "" : ", ") + known;
            }
            return SettingProblem{Setting::Methods,
                                  QuoteForMessage(name) + " is not a method (" + names + ")"};
        }
        policy.methods |= MaskOf(*method);
    }
    if (std::string problem = policy.plainNames.read(text.plainClientIds); !problem.empty()) {
        return SettingProblem{Setting::PlainClientIds, problem};
    }
    if (text.vhosts.empty()) {
        return SettingProblem{Setting::Vhosts, "names no vhost: devices could use none"};
    }
    for (const std::string& vhost : text.vhosts) {
        if (vhost.empty()) {
            return SettingProblem{Setting::Vhosts, "a vhost's name is empty"};
        }
    }
    policy.vhosts = text.vhosts;
    return std::nullopt;
}

std::string DescribePolicy(const Policy& policy) {
    std::string text =
        "topics " + (policy.topics ? policy.topics->text() : std::string(topics::kTopicsUnchecked));
    text += "; vhosts";
    for (const std::string& vhost : policy.vhosts) {
        text += " " + vhost;
    }
    return text;
}

KeysReading ReadKeys(keystore::KeyStore& keys, bool atStart, clientids::PlainNames& plainNames,
                     std::string_view plainNamesSetting) noexcept {
    KeysReading reading;
    try {
        const std::string problem = atStart ? keys.start() : keys.reload();
        if (!problem.empty()) {
            // The suffix depends on a table being held, so a failed first start does not claim
            // that earlier keys are still in force.
            reading.lines.push_back(problem +
                                    (keys.table() ? "; the keys read before stay in force" : ""));
            return reading;
        }
        reading.inForce = true;
        const keystore::KeyTable& table = *keys.table();
        for (const std::string& warning : table.warnings()) {
            reading.lines.push_back("warning: " + warning);
        }
        if (atStart) {
            // Settling comes before the lines below, which describe the settled names. A reload
            // skips it, so the choice made at start stands even if the new table would lead to
            // another.
            plainNames.settle(table);
        }
        reading.lines.push_back(keystore::KeysReadLine(table, keys.path()) + "; " +
                                plainNames.describe());
        if (const std::string missing = plainNames.missing(table); !missing.empty()) {
            reading.lines.push_back("warning: " + missing + " (" + std::string(plainNamesSetting) +
                                    ")");
        }
    } catch (const std::exception&) {
        reading.inForce = false;
        // Only flags are set here: building a line could throw again, and an exception leaving a
        // noexcept function ends the process.
        reading.outOfMemory = true;
    }
    return reading;
}

}  // namespace miraveltoken::authority
