// Fuzzes authd's readers of what brokers and gateways send: the form and query reader, the
// parameters it yields (client IDs, routing keys and queue names among them) and the JSON question
// of POST /verify. Whatever they hold, no question is allowed but for the devices and topics the
// keys and patterns give: a topic allowed lies below the device's own
// devices/<product>/<device>, a queue allowed is the session queue of a client ID of the asking
// product's (P1 owning the plain names), a vhost allowed is "/", a form read holds no name twice
// and no NUL, and a JSON answer is 200 or a refused 400.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "authority.h"
#include "form.h"

namespace mt = miraveltoken;

namespace {

constexpr std::int64_t kNow = 1697990400;

const mt::authority::Authority& TheAuthority() {
    static mt::keystore::KeyStore keys = [] {
        const std::string path = "/tmp/authd_questions_fuzz.keys";
        std::ofstream(path)
            << "products/P1 cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=\n"
               "products/P2/devices/d cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=\n"
               "userid/42 cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=\n";
        mt::keystore::KeyStore store(path);
        if (!store.reload().empty()) {
            std::abort();
        }
        return store;
    }();
    static const mt::authority::Authority authority = [] {
        mt::authority::Policy policy;
        policy.topics.emplace();
        policy.topics->read(mt::topics::kDefaultTopicPatterns);
        policy.plainNames.read("P1");
        return mt::authority::Authority(keys, std::move(policy));
    }();
    return authority;
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const mt::authority::Authority& authority = TheAuthority();
    FuzzedDataProvider input(data, size);
    const int question = input.ConsumeIntegralInRange(0, 4);
    const bool asForm = input.ConsumeBool();
    if (question == 4) {
        const auto [status, decision] =
            authority.verifyJson(input.ConsumeRemainingBytesAsString(), kNow);
        if ((status != 200 && status != 400) || (status == 400 && decision.allow) ||
            (decision.allow && decision.reason != mt::authority::Reason::Accepted)) {
            std::abort();
        }
        return 0;
    }
    mt::authority::Params params;
    if (asForm) {
        const std::string text = input.ConsumeRemainingBytesAsString();
        if (!mt::authority::ReadForm(text, params).empty()) {
            return 0;
        }
        for (const auto& [name, value] : params) {
            if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
                std::abort();
            }
        }
    } else {
        for (const char* name : {"username", "password", "client_id", "variable_map.client_id",
                                 "resource", "name", "permission", "routing_key", "vhost"}) {
            if (input.ConsumeBool()) {
                params[name] = input.ConsumeRandomLengthString(64);
            }
        }
    }
    const bool rootVhost = params.count("vhost") && params["vhost"] == "/";
    const std::string username = params.count("username") ? params["username"] : "";
    const std::string name = params.count("name") ? params["name"] : "";
    switch (question) {
        case 0:
            // No token in the input can verify: nothing signs it.
            if (authority.user(params, kNow).allow) {
                std::abort();
            }
            break;
        case 1:
            if (authority.vhost(params).allow &&
                ((username != "P1" && username != "P2") || !rootVhost)) {
                std::abort();
            }
            break;
        case 2:
            if (authority.resource(params).allow &&
                (!rootVhost ||
                 (name != "amq.topic" &&
                  !(username == "P1" && StartsWith(name, "mqtt-subscription-") &&
                    (name.find('/') == std::string::npos ||
                     StartsWith(name, "mqtt-subscription-P1/"))) &&
                  name != "mqtt-subscription-P2/dqos0" && name != "mqtt-subscription-P2/dqos1"))) {
                std::abort();
            }
            break;
        default: {
            const std::string device = params.count("variable_map.client_id")
                                           ? params["variable_map.client_id"]
                                       : params.count("client_id") ? params["client_id"]
                                                                   : "";
            const std::string key = params.count("routing_key") ? params["routing_key"] : "";
            // The device is the client ID's own name, or what follows "<username>/".
            const std::string plain =
                StartsWith(device, username + "/") ? device.substr(username.size() + 1) : device;
            const std::string own = "devices." + username + "." + plain;
            if (authority.topic(params).allow &&
                ((key != own && !StartsWith(key, own + ".")) || !rootVhost ||
                 (plain == device && username != "P1"))) {
                std::abort();
            }
            break;
        }
    }
    return 0;
}
