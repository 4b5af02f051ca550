// Fuzzes what reaches the RabbitMQ plugin's verifier through its NIF: the settings from
// rabbitmq.conf, and the node's questions with any parameters. Settings are either taken or
// refused naming a setting, never both, and no message quotes the keys file's key (unless a
// setting's own value holds it, which a refusal may quote); a question never lets in
// a user without a token signed by the key, nor a vhost but "/" for a product with a key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "node_verifier.h"

namespace mt = miraveltoken;

namespace {

constexpr const char* kKey = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=";
constexpr const char* kKeysPath = "/tmp/rabbitmq_node_fuzz.keys";
constexpr std::int64_t kNow = 1697990400;

const mt::rabbitmq::NodeVerifier& TheVerifier() {
    static const std::unique_ptr<mt::rabbitmq::NodeVerifier> verifier = [] {
        std::ofstream(kKeysPath) << "products/P1 " << kKey << "\n";
        mt::rabbitmq::Configured configured =
            mt::rabbitmq::NodeVerifier::configure({{"keys_file", kKeysPath}});
        if (!configured.verifier) {
            std::abort();
        }
        return std::move(configured.verifier);
    }();
    return *verifier;
}

bool QuotesKey(const std::string& text) {
    return text.find(kKey) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const mt::rabbitmq::NodeVerifier& verifier = TheVerifier();
    FuzzedDataProvider input(data, size);
    const bool configuring = input.ConsumeBool();
    const int question = input.ConsumeIntegralInRange(0, 3);
    mt::rabbitmq::Params params;
    while (input.remaining_bytes() > 0 && params.size() < 8) {
        std::string name = input.ConsumeRandomLengthString(24);
        std::string value = input.ConsumeRandomLengthString(128);
        params.emplace(std::move(name), std::move(value));
    }
    if (configuring) {
        // The keys file is ours, or none: the fuzzer reads no other file of the machine.
        if (params.count("keys_file") != 0) {
            params["keys_file"] = params["keys_file"].empty() ? "/nonexistent/keys" : kKeysPath;
        }
        const mt::rabbitmq::Configured configured = mt::rabbitmq::NodeVerifier::configure(params);
        for (const auto& [name, value] : params) {
            if (QuotesKey(name) || QuotesKey(value)) {
                return 0;
            }
        }
        if (configured.verifier.operator bool() == !configured.problem.empty() ||
            configured.verifier.operator bool() == !configured.setting.empty() ||
            QuotesKey(configured.problem) || QuotesKey(configured.setting)) {
            std::abort();
        }
        for (const std::string& line : configured.lines) {
            if (QuotesKey(line)) {
                std::abort();
            }
        }
        return 0;
    }
    static constexpr const char* kQuestions[] = {"user", "vhost", "resource", "topic"};
    const mt::rabbitmq::Question asked = *mt::rabbitmq::QuestionFromName(kQuestions[question]);
    const mt::authority::Decision decision = verifier.decide(asked, params, kNow);
    const auto param = [&](const char* name) {
        const auto found = params.find(name);
        return found == params.end() ? std::string() : found->second;
    };
    if (decision.allow && (asked == mt::rabbitmq::Question::User ||
                           (asked == mt::rabbitmq::Question::Vhost &&
                            (param("username") != "P1" || param("vhost") != "/")))) {
        std::abort();
    }
    return 0;
}
