// authd's decisions, without HTTP: for each question a broker or gateway asks, allow or deny and
// the reason, from tokens Python's hmac module made and the keys file's keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "authority.h"
#include "sample_tokens.h"

namespace miraveltoken::authd {
namespace {

constexpr std::int64_t kEt = 1697990400;           // the sample tokens' expiry: valid through it
const std::string kDevice = test::kDefaultsToken;  // TQ5378xxxx/xxx-0001, md5
const std::string kUser = test::kUserToken;        // user 42, sha1

class AuthorityTest : public ::testing::Test {
  protected:
    // A keys file of the running test's own: ctest runs the tests at once, and a file that one
    // rewrites while another reads leaves the other with no keys.
    AuthorityTest()
        : keys_(::testing::TempDir() + "authority_test." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
                std::to_string(getpid()) + ".keys") {
        std::ofstream(keys_.path()) << "products/TQ5378xxxx " << test::kPlaceholderKey << "\n"
                                    << "products/P2/devices/a.b " << test::kPlaceholderKey << "\n"
                                    << "userid/42 " << test::kPlaceholderKey << "\n";
        EXPECT_EQ(keys_.reload(), "");
        topics::TopicPatterns patterns;
        EXPECT_EQ(patterns.read("devices/%p/%d/# fleet/%p/+/news"), "");
        authority_.emplace(keys_, patterns, 0b111);
    }
    ~AuthorityTest() override { std::remove(keys_.path().c_str()); }
    keystore::KeyStore keys_;
    std::optional<Authority> authority_;
};

void Expect(const Decision& decision, Reason reason) {
    EXPECT_EQ(ReasonCode(decision.reason), std::string(ReasonCode(reason)));
    EXPECT_EQ(decision.allow, reason == Reason::Accepted);
}

TEST_F(AuthorityTest, LetsADeviceConnectWithItsOwnToken) {
    const Params device = {{"username", "TQ5378xxxx"},
                           {"password", kDevice},
                           {"client_id", "xxx-0001"},
                           {"vhost", "/"}};
    const auto with = [&device](const char* name, std::string value) {
        Params changed = device;
        changed[name] = std::move(value);
        return changed;
    };
    const std::tuple<Params, std::int64_t, Reason> cases[] = {
        {device, kEt, Reason::Accepted},
        {device, kEt + 1, Reason::Expired},
        {with("client_id", "xxx-0002"), kEt, Reason::ClientIdMismatch},
        {with("client_id", ""), kEt, Reason::ClientIdMismatch},
        {with("username", "P2"), kEt, Reason::UsernameMismatch},
        {with("password", ""), kEt, Reason::NoToken},
        {with("password", kUser), kEt, Reason::WrongType},
        {with("password", "not a token"), kEt, Reason::Malformed},
        {with("password", kDevice.substr(0, kDevice.find("sign=3zJn")) + "sign=4zJn" +
                              kDevice.substr(kDevice.find("sign=3zJn") + 9)),
         kEt, Reason::SignatureMismatch},
    };
    for (const auto& [params, now, reason] : cases) {
        SCOPED_TRACE(ReasonCode(reason));
        Expect(authority_->user(params, now), reason);
    }
}

TEST_F(AuthorityTest, KeepsDevicesToTheirQueuesExchangeAndTopics) {
    const auto ask = [](std::initializer_list<std::pair<const std::string, std::string>> list) {
        return Params(list);
    };
    Expect(authority_->vhost(ask({{"username", "TQ5378xxxx"}, {"vhost", "/"}})), Reason::Accepted);
    Expect(authority_->vhost(ask({{"username", "P2"}})), Reason::Accepted);  // a device's key
    Expect(authority_->vhost(ask({{"username", "P9"}})), Reason::UnknownProduct);
    const std::pair<Params, Reason> resources[] = {
        {ask({{"username", "TQ5378xxxx"},
              {"resource", "exchange"},
              {"name", "amq.topic"},
              {"permission", "write"}}),
         Reason::Accepted},
        {ask({{"username", "TQ5378xxxx"},
              {"resource", "exchange"},
              {"name", "amq.topic"},
              {"permission", "configure"}}),
         Reason::ResourceDenied},
        {ask({{"username", "TQ5378xxxx"},
              {"resource", "exchange"},
              {"name", "amq.direct"},
              {"permission", "write"}}),
         Reason::ResourceDenied},
        {ask({{"username", "TQ5378xxxx"},
              {"resource", "queue"},
              {"name", "mqtt-subscription-xxx-0001qos1"},
              {"permission", "configure"}}),
         Reason::Accepted},
        {ask({{"username", "TQ5378xxxx"},
              {"resource", "queue"},
              {"name", "mqtt-subscription-xxx-0001qos1"},
              {"client_id", "xxx-0002"}}),
         Reason::ResourceDenied},
        {ask({{"username", "P9"},
              {"resource", "queue"},
              {"name", "mqtt-subscription-xxx-0001qos0"}}),
         Reason::ResourceDenied},
        {ask({{"username", "TQ5378xxxx"},
              {"resource", "queue"},
              {"name", "mqtt-subscription-qos0"}}),
         Reason::ResourceDenied},
        {ask({{"username", "TQ5378xxxx"}, {"resource", "queue"}, {"name", "orders"}}),
         Reason::ResourceDenied},
    };
    for (const auto& [params, reason] : resources) {
        SCOPED_TRACE(params.at("name"));
        Expect(authority_->resource(params), reason);
    }
    // Routing keys: "/" became "." and "+" became "*".
    const std::tuple<std::string, std::string, std::string, Reason> topics[] = {
        {"xxx-0001", "write", "devices.TQ5378xxxx.xxx-0001.up", Reason::Accepted},
        {"xxx-0001", "read", "devices.TQ5378xxxx.xxx-0001.#", Reason::Accepted},
        {"xxx-0001", "read", "devices.TQ5378xxxx.xxx-0001.*", Reason::Accepted},
        {"xxx-0001", "write", "devices.TQ5378xxxx.xxx-0002.up", Reason::TopicDenied},
        {"xxx-0001", "read", "devices.TQ5378xxxx.*.up", Reason::TopicDenied},
        {"xxx-0001", "read", "#", Reason::TopicDenied},
        {"xxx-0001", "read", "fleet.TQ5378xxxx.*.news", Reason::Accepted},
        {"xxx-0001", "write", "fleet.TQ5378xxxx.all.news", Reason::Accepted},
        {"xxx-0001", "read", "fleet.TQ5378xxxx.#", Reason::TopicDenied},
        {"", "write", "devices.TQ5378xxxx.xxx-0001.up", Reason::TopicDenied},
        // A "." in a name would part levels: such a device reaches nothing.
        {"a.b", "write", "devices.TQ5378xxxx.a.b.up", Reason::TopicDenied},
    };
    for (const auto& [device, permission, key, reason] : topics) {
        SCOPED_TRACE(key);
        Expect(authority_->topic(ask({{"username", "TQ5378xxxx"},
                                      {"variable_map.client_id", device},
                                      {"resource", "topic"},
                                      {"name", "amq.topic"},
                                      {"permission", permission},
                                      {"routing_key", key}})),
               reason);
    }
}

TEST_F(AuthorityTest, RefusesADeviceWithADotInItsName) {
    // Signed by the engine: the question is what authd makes of a valid token for such a name.
    Request request;
    request.productId = "P2";
    request.deviceName = "a.b";
    request.et = kEt;
    request.key = test::kPlaceholderKey;
    const TokenResult made = MakeToken(request);
    ASSERT_TRUE(made.ok());
    Expect(authority_->token(made.token.text, kEt, AppType::MqttPassword), Reason::Accepted);
    Expect(authority_->user(
               {{"username", "P2"}, {"password", made.token.text}, {"client_id", "a.b"}}, kEt),
           Reason::DottedName);
}

TEST_F(AuthorityTest, AnswersGatewaysForTokensOfAnyScopeWithAKey) {
    const Decision user = authority_->token(kUser, kEt);
    Expect(user, Reason::Accepted);
    EXPECT_EQ(user.res, "userid/42");
    EXPECT_EQ(user.type, "user");
    EXPECT_EQ(user.et, kEt);
    const Decision device = authority_->token(" " + kDevice + "\r\n", kEt);
    Expect(device, Reason::Accepted);
    EXPECT_EQ(device.res, "products/TQ5378xxxx/devices/xxx-0001");
    Expect(authority_->token(kDevice, kEt, AppType::ApiUser), Reason::WrongType);
    Expect(authority_->token(kUser, kEt + 1), Reason::Expired);
    Expect(authority_->token("", kEt), Reason::NoToken);
    Expect(authority_->token(kUser + "&extra=1", kEt), Reason::Malformed);
    // A group with no key.
    Expect(authority_->token("version=2020-05-29&res=projectid%2Fp%2Fgroupid%2Fg&et=1697990400&"
                             "method=md5&sign=tspPtweowV4GCj5s7cGu8A%3D%3D",
                             kEt),
           Reason::NoKey);
}

}  // namespace
}  // namespace miraveltoken::authd
