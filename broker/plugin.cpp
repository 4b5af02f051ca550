// mosquitto_miraveltoken: an authentication plugin for Mosquitto (plugin interface 5) that lets a
// device in only with a valid token of its own as its password, its product ID as its username
// and its device name as its client ID; optionally, it keeps each device to its own topics.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/verify.h>

#include "key_table.h"
#include "topic_rules.h"

namespace {

namespace mt = miraveltoken;
using miraveltoken::broker::KeyTable;

constexpr const char* kLogPrefix = "miraveltoken: ";

struct Plugin {
    mosquitto_plugin_id_t* id = nullptr;
    std::string keysPath;  // kept from start-up: the reload event brings no options
    KeyTable keys;
    std::vector<std::string> topics;  // empty: the plugin leaves topics to the broker
    unsigned methods = 0b111;
};

// The keys for a device token's scope: its own, else its product's.
class TableKeys final : public mt::KeyLookup {
  public:
    explicit TableKeys(const KeyTable& table) : table_(table) {}
    std::string_view keyFor(const mt::Request& scope) const override {
        return table_.keyFor(scope.productId, scope.deviceName);
    }

  private:
    const KeyTable& table_;
};

// A client ID as the log shows it: it comes from the client, so control characters are replaced
// and it is cut short, and a log line stays one line of the broker's.
std::string Shown(const char* text) {
    if (text == nullptr) {
        return "(none)";
    }
    constexpr std::size_t kShown = 64;
    std::string shown;
    for (std::size_t i = 0; text[i] != '\0' && i < kShown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        shown += byte < 0x20 || byte == 0x7F ? '?' : text[i];
    }
    return std::strlen(text) > kShown ? shown + "…" : shown;
}

std::vector<std::string> WordsOf(const char* value) {
    std::vector<std::string> words;
    std::string word;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\t' || *c == ',') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += *c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

// Why a connect is refused, or an empty string when the client may connect.
std::string RefusalOf(const Plugin& plugin, const char* clientId, const char* username,
                      const char* password) {
    if (password == nullptr || *password == '\0') {
        return "no password: a device connects with a token as its password";
    }
    mt::VerifyPolicy policy;
    policy.type = mt::AppType::MqttPassword;
    policy.methods = plugin.methods;
    const mt::Verification verification =
        mt::Verify(password, TableKeys(plugin.keys), std::time(nullptr), policy);
    if (!verification.accepted()) {
        return "the token is refused: " + std::string(mt::DescribeVerdict(verification.verdict));
    }
    if (username == nullptr || verification.request.productId != username) {
        return "the username is not the token's product ID";
    }
    if (clientId == nullptr || verification.request.deviceName != clientId) {
        return "the client ID is not the token's device name";
    }
    return "";
}

int OnBasicAuth(int /*event*/, void* eventData, void* userData) {
    const auto& plugin = *static_cast<const Plugin*>(userData);
    const auto& auth = *static_cast<const mosquitto_evt_basic_auth*>(eventData);
    const char* clientId = mosquitto_client_id(auth.client);
    const std::string refusal = RefusalOf(plugin, clientId, auth.username, auth.password);
    if (refusal.empty()) {
        return MOSQ_ERR_SUCCESS;
    }
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "%sclient %s not authorised: %s", kLogPrefix,
                         Shown(clientId).c_str(), refusal.c_str());
    return MOSQ_ERR_AUTH;
}

int OnAclCheck(int /*event*/, void* eventData, void* userData) {
    const auto& plugin = *static_cast<const Plugin*>(userData);
    const auto& check = *static_cast<const mosquitto_evt_acl_check*>(eventData);
    if (check.access == MOSQ_ACL_UNSUBSCRIBE) {
        return MOSQ_ERR_SUCCESS;
    }
    // The username and client ID are the token's product and device: the connect checked them.
    const char* product = mosquitto_client_username(check.client);
    const char* device = mosquitto_client_id(check.client);
    if (product != nullptr && device != nullptr &&
        miraveltoken::broker::TopicAllowed(plugin.topics, product, device, check.topic,
                                           check.access == MOSQ_ACL_SUBSCRIBE)) {
        return MOSQ_ERR_SUCCESS;
    }
    return MOSQ_ERR_ACL_DENIED;
}

// Reads the keys file into the plugin; false, with the reason logged, when it cannot.
bool LoadKeys(Plugin& plugin, bool reloading) {
    const std::string problem = plugin.keys.load(plugin.keysPath);
    if (!problem.empty()) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "%s%s%s", kLogPrefix, problem.c_str(),
                             reloading ? "; the keys read before stay in force" : "");
        return false;
    }
    struct stat status {};
    if (stat(plugin.keysPath.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0) {
        mosquitto_log_printf(MOSQ_LOG_WARNING,
                             "%s%s can be read by every user of this machine; let only the "
                             "broker's user or group read it (chmod 640)",
                             kLogPrefix, plugin.keysPath.c_str());
    }
    mosquitto_log_printf(MOSQ_LOG_INFO, "%s%zu keys read from %s", kLogPrefix, plugin.keys.size(),
                         plugin.keysPath.c_str());
    return true;
}

int OnReload(int /*event*/, void* /*eventData*/, void* userData) {
    LoadKeys(*static_cast<Plugin*>(userData), true);
    return MOSQ_ERR_SUCCESS;
}

// Reads the plugin's options; false, with the reason logged, when one is wrong or missing.
bool ReadOptions(Plugin& plugin, const mosquitto_opt* options, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string_view key = options[i].key;
        if (key == "keys") {
            plugin.keysPath = options[i].value;
        } else if (key == "topics") {
            plugin.topics = WordsOf(options[i].value);
        } else if (key == "methods") {
            plugin.methods = 0;
            for (const std::string& name : WordsOf(options[i].value)) {
                const std::optional<mt::Method> method = mt::MethodFromName(name);
                if (!method) {
                    mosquitto_log_printf(MOSQ_LOG_ERR,
                                         "%splugin_opt_methods: %s is not md5, sha1 or sha256",
                                         kLogPrefix, name.c_str());
                    return false;
                }
                plugin.methods |= 1u << static_cast<unsigned>(*method);
            }
        } else {
            mosquitto_log_printf(MOSQ_LOG_ERR,
                                 "%splugin_opt_%s is not an option of this plugin: it takes "
                                 "keys, topics and methods",
                                 kLogPrefix, options[i].key);
            return false;
        }
    }
    if (plugin.keysPath.empty()) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "%splugin_opt_keys is required: the keys file",
                             kLogPrefix);
        return false;
    }
    if (plugin.methods == 0) {
        mosquitto_log_printf(MOSQ_LOG_ERR, "%splugin_opt_methods names no method", kLogPrefix);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int mosquitto_plugin_version(int count,
                                                                    const int* versions) {
    for (int i = 0; i < count; ++i) {
        if (versions[i] == 5) {
            return 5;
        }
    }
    return -1;
}

__attribute__((visibility("default"))) int mosquitto_plugin_init(mosquitto_plugin_id_t* id,
                                                                 void** userData,
                                                                 mosquitto_opt* options,
                                                                 int count) {
    auto* plugin = new Plugin;
    plugin->id = id;
    if (!ReadOptions(*plugin, options, count) || !LoadKeys(*plugin, false)) {
        delete plugin;
        return MOSQ_ERR_INVAL;
    }
    *userData = plugin;
    mosquitto_callback_register(id, MOSQ_EVT_BASIC_AUTH, OnBasicAuth, nullptr, plugin);
    mosquitto_callback_register(id, MOSQ_EVT_RELOAD, OnReload, nullptr, plugin);
    if (!plugin->topics.empty()) {
        mosquitto_callback_register(id, MOSQ_EVT_ACL_CHECK, OnAclCheck, nullptr, plugin);
    }
    return MOSQ_ERR_SUCCESS;
}

__attribute__((visibility("default"))) int mosquitto_plugin_cleanup(void* userData,
                                                                    mosquitto_opt* /*options*/,
                                                                    int /*count*/) {
    auto* plugin = static_cast<Plugin*>(userData);
    mosquitto_callback_unregister(plugin->id, MOSQ_EVT_BASIC_AUTH, OnBasicAuth, nullptr);
    mosquitto_callback_unregister(plugin->id, MOSQ_EVT_RELOAD, OnReload, nullptr);
    if (!plugin->topics.empty()) {
        mosquitto_callback_unregister(plugin->id, MOSQ_EVT_ACL_CHECK, OnAclCheck, nullptr);
    }
    delete plugin;
    return MOSQ_ERR_SUCCESS;
}

}  // extern "C"
