// The broker plugin's topic patterns, client-ID rule and registry of connected devices, without a
// broker: no pattern that could widen reaches the matcher, no device reaches another's topics, no
// client ID names devices of two products, and each device is cut once as its token expires.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include <miraveltoken/token.h>

#include "client_ids.h"
#include "client_registry.h"
#include "connect_rules.h"
#include "key_table.h"
#include "topic_patterns.h"

namespace miraveltoken::broker {

using topics::TopicPatterns;
namespace {

constexpr const char* kKey = "cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=";

TEST(TopicPatterns, RefusesPatternsThatAreNoFilterOrCouldWiden) {
    const std::pair<std::string, std::string> refused[] = {
        {"devices/#/config", "# may only be the last level"},
        {"devices/+/#/x", "# may only be the last level"},
        {"#/%d", "# may only be the last level"},
        {"devices/+x", "must stand alone"},
        {"devices/%d#", "must stand alone"},
        {"devices/%P/%d", "% may only stand in %p"},
        {"devices/%", "% may only stand in %p"},
        {"devices/%p/%d/#   # each device's own", "# cannot be used: it opens every topic"},
        {"+/+/#", "it opens every topic"},
        {",", "no topic pattern"},
        {"  ", "no topic pattern"},
    };
    for (const auto& [text, problem] : refused) {
        SCOPED_TRACE(text);
        TopicPatterns patterns;
        ASSERT_EQ(patterns.read("fleet/%p/#"), "");
        EXPECT_NE(patterns.read(text).find(problem), std::string::npos) << patterns.read(text);
        EXPECT_EQ(patterns.text(), "fleet/%p/#") << "a refused reading changed the patterns";
    }
    TopicPatterns patterns;
    EXPECT_EQ(patterns.read("a/%p-%d/+ , +/x/#\tb//c"), "");
    EXPECT_EQ(patterns.text(), "a/%p-%d/+ +/x/# b//c");
}

TEST(TopicPatterns, KeepEachDeviceToItsOwnTopics) {
    TopicPatterns patterns;
    ASSERT_EQ(patterns.read("devices/%p/%d/# broadcast/+/news"), "");
    struct Case {
        std::string device;
        std::string topic;
        bool isFilter;
        bool allowed;
    };
    const Case cases[] = {
        {"d1", "devices/P/d1/telemetry", false, true},
        {"d1", "devices/P/d1", false, true},  // "#" takes the level above it too
        {"d1", "devices/P/d1/a/b/c", false, true},
        {"d1", "devices/P/d2/telemetry", false, false},
        {"d1", "devices/Q/d1/telemetry", false, false},
        {"d1", "devices/P/d1x/telemetry", false, false},
        {"d1", "broadcast/all/news", false, true},
        {"d1", "broadcast/all/other", false, false},
        {"d1", "$SYS/broker/uptime", false, false},
        // Filters must lie within a pattern.
        {"d1", "devices/P/d1/#", true, true},
        {"d1", "devices/P/d1/+", true, true},
        {"d1", "devices/P/+/telemetry", true, false},
        {"d1", "devices/P/#", true, false},
        {"d1", "devices/#", true, false},
        {"d1", "#", true, false},
        {"d1", "broadcast/+/news", true, true},
        {"d1", "broadcast/#", true, false},
        // An identifier that holds a wildcard is plain text, never a wildcard.
        {"#", "devices/P/#", true, false},
        {"+", "devices/P/+/telemetry", true, false},
        {"+", "devices/P/d2/telemetry", false, false},
        {"#", "devices/P/#/x", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " " + c.topic);
        EXPECT_EQ(patterns.allows("P", c.device, c.topic, c.isFilter), c.allowed);
    }
}

// A client ID names a device as <product>/<device> always, and by its plain name only for the
// product that owns the plain names: so no client ID is ever two products' devices'.
TEST(ClientIds, NoClientIdNamesDevicesOfTwoProducts) {
    const std::tuple<std::string, std::string, std::string, std::optional<std::string>> cases[] = {
        {"P1/d-01", "P1", "", "d-01"},
        {"P1/d-01", "P1", "P1", "d-01"},
        {"d-01", "P1", "P1", "d-01"},
        {"d-01", "P2", "P1", std::nullopt},  // the plain name is P1's
        {"d-01", "P1", "", std::nullopt},    // nobody's
        {"P1/d-01", "P2", "P2", std::nullopt},
        {"P1/d-01/x", "P1", "P1", std::nullopt},
        {"P1/", "P1", "P1", std::nullopt},
        {"P1", "P1", "P1", "P1"},  // a device may bear its product's name
        {"", "P1", "P1", std::nullopt},
        {"P1/d", "", "", std::nullopt},
        {"a/b/c", "a/b", "", std::nullopt},  // no product ID holds a "/"
    };
    for (const auto& [clientId, product, owner, device] : cases) {
        SCOPED_TRACE(clientId + " of " + product + ", plain names " + owner);
        const std::optional<std::string_view> found = clientids::DeviceOf(clientId, product, owner);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, device);
    }
}

// auto settles on the one product of the keys at start and keeps it whatever a reload reads.
TEST(ClientIds, PlainNamesBelongToTheDeclaredOrTheOnlyProductAtStart) {
    keystore::KeyTable one, two, other;
    std::istringstream oneText("products/P1 " + std::string(kKey) + "\nuserid/u " + kKey + "\n");
    std::istringstream twoText("products/P1 " + std::string(kKey) + "\nproducts/P2/devices/d " +
                               kKey + "\n");
    std::istringstream otherText("products/P2 " + std::string(kKey) + "\n");
    ASSERT_EQ(one.read(oneText, "one"), "");
    ASSERT_EQ(two.read(twoText, "two"), "");
    ASSERT_EQ(other.read(otherText, "other"), "");
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"auto", "P1", ""}, {"none", "", ""}, {"P2", "P2", "P2"}, {"P1", "P1", "P1"}};
    for (const auto& [declared, ownerAfterOne, ownerAfterTwo] : cases) {
        SCOPED_TRACE(declared);
        for (const auto& [start, owner] : {std::pair{&one, ownerAfterOne}, {&two, ownerAfterTwo}}) {
            clientids::PlainNames names;
            ASSERT_EQ(names.read(declared), "");
            names.settle(*start);
            EXPECT_EQ(names.owner(), owner);
            // A reload to keys that name only another product changes nothing, and says so.
            EXPECT_EQ(names.owner(), owner);
            EXPECT_EQ(names.missing(other).empty(), owner.empty() || owner == "P2");
        }
    }
    for (const char* refused : {"", "P1/d", " P1", "P\n1"}) {
        clientids::PlainNames names;
        EXPECT_NE(names.read(refused), "") << refused;
        names.settle(one);
        EXPECT_EQ(names.owner(), "P1") << "a refused declaration changed it";
    }
}

constexpr std::int64_t kNow = 1697990400;

// The plugin's decisions on a connect, as a table: P1 owns the plain names, P1's device "own"
// has a key of its own, and P2 has a product key; the verdict's kind and its expiry.
TEST(ConnectRules, AcceptOnlyADeviceWithItsOwnTokenUsernameAndClientId) {
    const std::string ownKey = "b3duLWRldmljZS1rZXktb2YtUDEtb3du";  // "own-device-key-of-P1-own"
    const std::string otherKey = "c29tZW9uZS1lbHNlcy1rZXk=";        // "someone-elses-key"
    keystore::KeyTable keys;
    std::istringstream text("products/P1 " + std::string(kKey) + "\nproducts/P1/devices/own " +
                            ownKey + "\nproducts/P2 " + otherKey + "\n");
    ASSERT_EQ(keys.read(text, "keys"), "");
    clientids::PlainNames plainNames;
    ASSERT_EQ(plainNames.read("P1"), "");
    plainNames.settle(keys);
    const auto token = [](std::string product, std::string device, std::string key,
                          Method method = Method::Md5, std::uint32_t et = kNow + 60) {
        Request request;
        request.productId = product;
        request.deviceName = device;
        request.key = key;
        request.method = method;
        request.et = et;
        const TokenResult made = MakeToken(request);
        EXPECT_TRUE(made.ok());
        return std::string(made.token.text);
    };
    const std::string d1 = token("P1", "d-1", kKey);
    using Kind = ConnectVerdict::Kind;
    struct Case {
        const char* what;
        std::string clientId;
        const char* username;
        std::string password;
        Kind kind;
        ProblemCode code;  // as the log names it
    };
    const Case cases[] = {
        {"its plain name", "d-1", "P1", d1, Kind::Accepted, ProblemCode::Ok},
        {"product/device", "P1/d-1", "P1", d1, Kind::Accepted, ProblemCode::Ok},
        {"its own key", "own", "P1", token("P1", "own", ownKey), Kind::Accepted, ProblemCode::Ok},
        {"the product's key where it has its own", "own", "P1", token("P1", "own", kKey),
         Kind::Refused, ProblemCode::SignatureMismatch},
        {"another product's device as product/device", "P2/d-1", "P2", token("P2", "d-1", otherKey),
         Kind::Accepted, ProblemCode::Ok},
        {"another product's device by a plain name", "d-1", "P2", token("P2", "d-1", otherKey),
         Kind::Refused, ProblemCode::PlainClientId},
        {"another device's client ID", "d-2", "P1", d1, Kind::Refused,
         ProblemCode::ClientIdMismatch},
        {"another product's client ID", "P2/d-1", "P1", d1, Kind::Refused,
         ProblemCode::ClientIdMismatch},
        {"another username", "d-1", "P2", d1, Kind::Refused, ProblemCode::UsernameMismatch},
        {"no username", "d-1", nullptr, d1, Kind::Refused, ProblemCode::UsernameMismatch},
        {"a wrong key", "d-1", "P1", token("P1", "d-1", otherKey), Kind::Refused,
         ProblemCode::SignatureMismatch},
        {"expired", "d-1", "P1", token("P1", "d-1", kKey, Method::Md5, kNow - 1), Kind::Refused,
         ProblemCode::Expired},
        {"a method not allowed", "d-1", "P1", token("P1", "d-1", kKey, Method::Sha1), Kind::Refused,
         ProblemCode::MethodNotAllowed},
        {"a product with no key", "P9/d-1", "P9", token("P9", "d-1", kKey), Kind::Refused,
         ProblemCode::NoKey},
        {"no token at all", "svc", "backend", "s3cret", Kind::NotADevice, ProblemCode::NotAField},
        {"no password", "d-1", "P1", "", Kind::NotADevice, ProblemCode::NoToken},
    };
    const unsigned methods = MaskOf(Method::Md5) | MaskOf(Method::Sha256);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ConnectVerdict verdict =
            Judge({keys, methods, plainNames}, c.clientId, c.username, c.password.c_str(), kNow);
        EXPECT_EQ(verdict.kind, c.kind);
        EXPECT_EQ(InfoOf(verdict.problem.code).name, InfoOf(c.code).name);
        EXPECT_EQ(verdict.expiry, c.kind == Kind::Accepted ? kNow + 60 : 0);
    }
    ClientRegistry clients;
    const int connection = 1;
    clients.connected(&connection, "d-1", kNow + 60);
    // Whose stored session a client of another mechanism must not take, online or not, by who
    // owns the plain names.
    const std::tuple<const char*, const char*, bool> devicesClientIds[] = {
        {"d-1", "", true},    {"P2/x", "", true},  {"P9/x", "", false},
        {"svc", "", false},   {"svc", "P1", true},  // P1's key signs for any of its names
        {"svc", "P9", false}, {"own", "P1", true},
    };
    for (const auto& [clientId, plainOwner, isDevices] : devicesClientIds) {
        EXPECT_EQ(IsDevicesClientId(keys, clients, plainOwner, clientId), isDevices)
            << clientId << " with plain names of " << plainOwner;
    }
}

TEST(ClientRegistry, KnowsEachConnectedDeviceUntilItsOwnConnectionEnds) {
    const int first = 1, second = 2;  // connections, told apart by address
    ClientRegistry clients;
    clients.connected(&first, "d-01", 100);
    EXPECT_TRUE(clients.connectedAs("d-01"));
    EXPECT_FALSE(clients.connectedAs("d-02"));
    // The same device connects again before its old connection's end is reported.
    clients.connected(&second, "d-01", 200);
    clients.disconnected(&first, "d-01");
    EXPECT_TRUE(clients.connectedAs("d-01")) << "the old connection's end removed the new one";
    clients.disconnected(&second, "d-01");
    EXPECT_FALSE(clients.connectedAs("d-01"));
    EXPECT_EQ(clients.size(), 0u);
}

TEST(ClientRegistry, NamesEachConnectedDeviceOnceAsItsTokenExpires) {
    const int a = 1, b = 2, c = 3, again = 4;
    ClientRegistry clients;
    clients.connected(&a, "a", 100);
    clients.connected(&b, "b", 200);
    clients.connected(&c, "c", 150);
    clients.disconnected(&c, "c");        // gone before it expired
    clients.connected(&again, "a", 300);  // a new token before the old one expired
    EXPECT_TRUE(clients.expired(99).empty());
    EXPECT_TRUE(clients.expired(199).empty());
    EXPECT_EQ(clients.expired(200), std::vector<std::string>{"b"});
    EXPECT_TRUE(clients.expired(250).empty()) << "named twice";
    EXPECT_EQ(clients.expired(1000), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace miraveltoken::broker
