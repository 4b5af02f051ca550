// mosquitto_miraveltoken: an authentication plugin for Mosquitto (plugin interface 5) that lets a
// device in only with a valid token of its own as its password, its product ID as its username
// and "product/device" (or its plain device name, where its product owns the plain names) as its
// client ID; keeps each device to its topics; never lets a device take over another product's
// device's connection or session; and cuts a device off when its token expires.
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/verify.h>

#include "client_ids.h"
#include "client_registry.h"
#include "connect_rules.h"
#include "key_table.h"
#include "topic_patterns.h"

namespace {

namespace mt = miraveltoken;
using miraveltoken::broker::ClientRegistry;
using miraveltoken::broker::ConnectVerdict;
using miraveltoken::keystore::KeyStore;
using miraveltoken::topics::TopicPatterns;

constexpr const char* kLogPrefix = "miraveltoken: ";
// The values of plugin_opt_other_clients.
constexpr std::string_view kOthersRefused = "refuse";
constexpr std::string_view kOthersDeferred = "defer";

struct Plugin {
    mosquitto_plugin_id_t* id = nullptr;
    std::string keysPath;
    std::optional<KeyStore> keys;  // its path kept from start-up: the reload event brings none
    std::optional<TopicPatterns> topics;  // nothing: the plugin leaves topics to the broker
    unsigned methods = 0b111;
    bool deferOthers = false;  // leave clients that are not devices to the broker's other checks
    miraveltoken::clientids::PlainNames plainNames;
    ClientRegistry clients;
};

// A text from the client as the log shows it: quoted, one line, cut short, and no run in it
// with a key's shape, as a key sent where a name belongs ("KEY&x") would have.
std::string Shown(const char* text) {
    return text == nullptr ? "(none)"
                           : mt::QuoteForMessage(text, {}, mt::KeyShapes::HiddenAnywhere);
}

void LogRefusal(const mosquitto* client, const char* username, const mt::Problem& problem) {
    const char* address = mosquitto_client_address(client);
    mosquitto_log_printf(MOSQ_LOG_NOTICE,
                         "%sclient %s of product %s from %s not authorised: %s: %s", kLogPrefix,
                         Shown(mosquitto_client_id(client)).c_str(), Shown(username).c_str(),
                         address == nullptr ? "?" : address, mt::InfoOf(problem.code).name.data(),
                         mt::DescribeProblem(problem).c_str());
}

int OnBasicAuth(int /*event*/, void* eventData, void* userData) {
    auto& plugin = *static_cast<Plugin*>(userData);
    const auto& auth = *static_cast<const mosquitto_evt_basic_auth*>(eventData);
    const char* clientId = mosquitto_client_id(auth.client);
    const std::shared_ptr<const miraveltoken::keystore::KeyTable> table = plugin.keys->table();
    const ConnectVerdict verdict = miraveltoken::broker::Judge(
        {*table, plugin.methods, plugin.plainNames}, clientId == nullptr ? "" : clientId,
        auth.username, auth.password, std::time(nullptr));
    switch (verdict.kind) {
        case ConnectVerdict::Kind::Accepted:
            plugin.clients.connected(auth.client, clientId, verdict.expiry);
            return MOSQ_ERR_SUCCESS;
        case ConnectVerdict::Kind::NotADevice:
            // Another mechanism may know this client, but not by a client ID a device uses.
            if (plugin.deferOthers && !miraveltoken::broker::IsDevicesClientId(
                                          *table, plugin.clients, plugin.plainNames.owner(),
                                          clientId == nullptr ? "" : clientId)) {
                return MOSQ_ERR_PLUGIN_DEFER;
            }
            break;
        case ConnectVerdict::Kind::Refused:
            break;
    }
    LogRefusal(auth.client, auth.username, verdict.problem);
    return MOSQ_ERR_AUTH;
}

// Whether the keys file has keys for the device: its own or its product's.
bool HasKeys(const Plugin& plugin, std::string_view product, std::string_view device) {
    mt::Request scope;
    scope.type = mt::AppType::MqttPassword;
    scope.productId = product;
    scope.deviceName = device;
    return plugin.keys->table()->keysFor(scope).count > 0;
}

int OnAclCheck(int /*event*/, void* eventData, void* userData) {
    const auto& plugin = *static_cast<const Plugin*>(userData);
    const auto& check = *static_cast<const mosquitto_evt_acl_check*>(eventData);
    if (check.access == MOSQ_ACL_UNSUBSCRIBE) {
        return MOSQ_ERR_SUCCESS;
    }
    // A device's username and client ID are its token's product and device: the connect checked
    // them. A client whose pair names no device with a key came in by other means.
    const char* product = mosquitto_client_username(check.client);
    const char* clientId = mosquitto_client_id(check.client);
    const std::optional<std::string_view> device =
        product == nullptr || clientId == nullptr
            ? std::nullopt
            : miraveltoken::clientids::DeviceOf(clientId, product, plugin.plainNames.owner());
    if (!device || !HasKeys(plugin, product, *device)) {
        return plugin.deferOthers ? MOSQ_ERR_PLUGIN_DEFER : MOSQ_ERR_ACL_DENIED;
    }
    if (!plugin.topics) {
        return MOSQ_ERR_PLUGIN_DEFER;
    }
    return plugin.topics->allows(product, *device, check.topic, check.access == MOSQ_ACL_SUBSCRIBE)
               ? MOSQ_ERR_SUCCESS
               : MOSQ_ERR_ACL_DENIED;
}

int OnDisconnect(int /*event*/, void* eventData, void* userData) {
    auto& plugin = *static_cast<Plugin*>(userData);
    const auto& gone = *static_cast<const mosquitto_evt_disconnect*>(eventData);
    if (const char* clientId = mosquitto_client_id(gone.client)) {
        plugin.clients.disconnected(gone.client, clientId);
    }
    return MOSQ_ERR_SUCCESS;
}

// Cuts off each device whose token has expired, as it expires, rather than all at the next
// reload, which would make them reconnect at once.
int OnTick(int /*event*/, void* /*eventData*/, void* userData) {
    auto& plugin = *static_cast<Plugin*>(userData);
    for (const std::string& clientId : plugin.clients.expired(std::time(nullptr))) {
        mosquitto_log_printf(MOSQ_LOG_NOTICE, "%sclient %s disconnected: its token has expired",
                             kLogPrefix, Shown(clientId.c_str()).c_str());
        mosquitto_kick_client_by_clientid(clientId.c_str(), false);
    }
    return MOSQ_ERR_SUCCESS;
}

// Reads the keys file into the plugin; false, with the reason logged, when it cannot. At start a
// file without keys is put in force with a warning; a reload refuses it. Nothing it meets ends
// the broker: a failure that even its message cannot be made for is logged as it stands.
bool LoadKeys(Plugin& plugin, bool atStart) {
    try {
        const std::string problem = atStart ? plugin.keys->start() : plugin.keys->reload();
        if (!problem.empty()) {
            mosquitto_log_printf(MOSQ_LOG_ERR, "%s%s%s", kLogPrefix, problem.c_str(),
                                 atStart ? "" : "; the keys read before stay in force");
            return false;
        }
        const miraveltoken::keystore::KeyTable& table = *plugin.keys->table();
        for (const std::string& warning : table.warnings()) {
            mosquitto_log_printf(MOSQ_LOG_WARNING, "%s%s", kLogPrefix, warning.c_str());
        }
        if (atStart) {
            plugin.plainNames.settle(table);
        }
        mosquitto_log_printf(
            MOSQ_LOG_INFO, "%s%s; %s", kLogPrefix,
            miraveltoken::keystore::KeysReadLine(table, plugin.keys->path()).c_str(),
            plugin.plainNames.describe().c_str());
        if (const std::string missing = plugin.plainNames.missing(table); !missing.empty()) {
            mosquitto_log_printf(MOSQ_LOG_WARNING, "%s%s (plugin_opt_plain_client_ids)", kLogPrefix,
                                 missing.c_str());
        }
        return true;
    } catch (const std::exception&) {
        mosquitto_log_printf(MOSQ_LOG_ERR,
                             "%sthe keys file's reading failed for want of memory; the keys read "
                             "before stay in force",
                             kLogPrefix);
        return false;
    }
}

int OnReload(int /*event*/, void* /*eventData*/, void* userData) {
    LoadKeys(*static_cast<Plugin*>(userData), false);
    return MOSQ_ERR_SUCCESS;  // so that the plugins after this one reload too
}

// Logs why an option stops the plugin; false.
bool Refuse(const std::string& problem) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "%s%s", kLogPrefix, problem.c_str());
    return false;
}

bool ReadTopics(Plugin& plugin, const char* value) {
    if (value == mt::topics::kTopicsUnchecked) {
        plugin.topics.reset();
        return true;
    }
    TopicPatterns patterns;
    if (const std::string problem = patterns.read(value); !problem.empty()) {
        return Refuse("plugin_opt_topics: " + problem + " (or the word " +
                      std::string(mt::topics::kTopicsUnchecked) +
                      ", to leave topics to the broker)");
    }
    plugin.topics = std::move(patterns);
    return true;
}

bool ReadMethods(Plugin& plugin, const char* value) {
    plugin.methods = 0;
    std::string name;
    for (const char* c = value;; ++c) {
        if (*c != '\0' && *c != ' ' && *c != '\t' && *c != ',') {
            name += *c;
            continue;
        }
        if (!name.empty()) {
            const std::optional<mt::Method> method = mt::MethodFromName(name);
            if (!method) {
                return Refuse("plugin_opt_methods: " +
                              mt::DescribeProblem(mt::ProblemCode::UnknownMethod, name, {}));
            }
            plugin.methods |= mt::MaskOf(*method);
            name.clear();
        }
        if (*c == '\0') {
            break;
        }
    }
    return plugin.methods != 0 || Refuse("plugin_opt_methods names no method");
}

bool ReadKeys(Plugin& plugin, const char* value) {
    plugin.keysPath = value;
    return true;
}

bool ReadPlainClientIds(Plugin& plugin, const char* value) {
    const std::string problem = plugin.plainNames.read(value);
    return problem.empty() || Refuse("plugin_opt_plain_client_ids: " + problem);
}

// Earlier versions kept which product held each client ID in this file; the client IDs a product
// may use are fixed by plain_client_ids now, so a claim is never needed.
bool ReadClaims(Plugin&, const char* value) {
    mosquitto_log_printf(MOSQ_LOG_WARNING,
                         "%splugin_opt_claims is no longer used and %s is not read: a device "
                         "connects as product/device, or by its plain name where its product owns "
                         "the plain names (plugin_opt_plain_client_ids)",
                         kLogPrefix, value);
    return true;
}

bool ReadOtherClients(Plugin& plugin, const char* value) {
    if (value != kOthersRefused && value != kOthersDeferred) {
        return Refuse("plugin_opt_other_clients: " + std::string(value) +
                      " is neither refuse nor defer");
    }
    plugin.deferOthers = value == kOthersDeferred;
    return true;
}

// The plugin's options, each read by its own reader; false, with the reason logged, stops it.
constexpr struct {
    std::string_view name;
    bool (*read)(Plugin& plugin, const char* value);
    bool offered;  // named when an unknown option is refused; not an option that is only tolerated
} kOptions[] = {
    {"keys", ReadKeys, true},
    {"topics", ReadTopics, true},
    {"methods", ReadMethods, true},
    {"plain_client_ids", ReadPlainClientIds, true},
    {"other_clients", ReadOtherClients, true},
    {"claims", ReadClaims, false},
};

// Reads the plugin's options; false, with the reason logged, when one is wrong or missing.
bool ReadOptions(Plugin& plugin, const mosquitto_opt* options, int count) {
    plugin.topics.emplace();
    plugin.topics->read(miraveltoken::topics::kDefaultTopicPatterns);
    for (int i = 0; i < count; ++i) {
        const std::string_view key = options[i].key;
        const auto* option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                          [key](const auto& known) { return known.name == key; });
        if (option == std::end(kOptions)) {
            std::string offered;
            for (const auto& known : kOptions) {
                if (known.offered) {
                    offered.append(offered.empty() ? "" : ", ").append(known.name);
                }
            }
            return Refuse("plugin_opt_" + std::string(key) +
                          " is not an option of this plugin: it takes " + offered);
        }
        if (!option->read(plugin, options[i].value)) {
            return false;
        }
    }
    if (plugin.keysPath.empty()) {
        return Refuse("plugin_opt_keys is required: the keys file");
    }
    // Keys held for the methods accepted: prepared for one, as their bytes for several.
    plugin.keys.emplace(plugin.keysPath, plugin.methods);
    return true;
}

void LogSettings(const Plugin& plugin) {
    if (plugin.topics) {
        mosquitto_log_printf(MOSQ_LOG_INFO, "%sa device may use only the topics %s", kLogPrefix,
                             plugin.topics->text().c_str());
    } else {
        mosquitto_log_printf(MOSQ_LOG_WARNING,
                             "%stopics unchecked: the broker's own access control decides which "
                             "topics a device may use, and without one every topic is open",
                             kLogPrefix);
    }
    if (plugin.deferOthers) {
        mosquitto_log_printf(MOSQ_LOG_INFO,
                             "%sclients without a token are left to the broker's other checks",
                             kLogPrefix);
    }
}

constexpr struct {
    int event;
    MOSQ_FUNC_generic_callback callback;
} kCallbacks[] = {
    {MOSQ_EVT_BASIC_AUTH, OnBasicAuth},
    {MOSQ_EVT_ACL_CHECK, OnAclCheck},
    {MOSQ_EVT_RELOAD, OnReload},
    {MOSQ_EVT_DISCONNECT, OnDisconnect},
    {MOSQ_EVT_TICK, OnTick},
};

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
    if (!ReadOptions(*plugin, options, count) || !LoadKeys(*plugin, true)) {
        delete plugin;
        return MOSQ_ERR_INVAL;
    }
    LogSettings(*plugin);
    *userData = plugin;
    for (const auto& entry : kCallbacks) {
        mosquitto_callback_register(id, entry.event, entry.callback, nullptr, plugin);
    }
    return MOSQ_ERR_SUCCESS;
}

__attribute__((visibility("default"))) int mosquitto_plugin_cleanup(void* userData,
                                                                    mosquitto_opt* /*options*/,
                                                                    int /*count*/) {
    auto* plugin = static_cast<Plugin*>(userData);
    for (const auto& entry : kCallbacks) {
        mosquitto_callback_unregister(plugin->id, entry.event, entry.callback, nullptr);
    }
    delete plugin;
    return MOSQ_ERR_SUCCESS;
}

}  // extern "C"
