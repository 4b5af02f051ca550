// authd's decisions, without HTTP: for each question a broker or gateway asks, allow or deny and
// the reason, from tokens Python's hmac module made and the keys file's keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "authority.h"
#include "client_address.h"
#include "form.h"
#include "sample_tokens.h"

namespace miraveltoken::authority {
namespace {

// Checks the Authority's answers against fixed questions, along with the helpers that read a form
// and find the client behind a proxy. The fixture writes a keys file, loads it into a KeyStore and
// builds an Authority with topic patterns and one owner of the plain names. The tests then pass
// parameter maps or token texts to it and compare each reason through Expect. Times are handed in
// as kEt or the second after it, so no result depends on the clock. The form and proxy tests do
// without the fixture.
constexpr std::int64_t kEt = 1697990400;           // the sample tokens' expiry: valid through it
const std::string kDevice = test::kDefaultsToken;  // TQ5378xxxx/xxx-0001, md5
const std::string kUser = test::kUserToken;        // user 42, sha1

// GoogleTest makes a new fixture for each TEST_F, so every test starts from a freshly written
// file, store and policy.
class AuthorityTest : public ::testing::Test {
  protected:
    // A keys file of the running test's own: ctest runs the tests at once, and a file that one
    // rewrites while another reads leaves the other with no keys.
    AuthorityTest()
        : keys_(::testing::TempDir() + "authority_test." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
                std::to_string(getpid()) + ".keys") {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // reload() reads it. TQ5378xxxx and P3 have a key for the whole product, P2 only one for
        // its device a.b; P9, which tests ask about, is left out on purpose to be unknown.
        std::ofstream(keys_.path()) << "products/TQ5378xxxx " << test::kPlaceholderKey << "\n"
                                    << "products/P2/devices/a.b " << test::kPlaceholderKey << "\n"
                                    << "products/P3 " << test::kPlaceholderKey << "\n"
                                    << "userid/42 " << test::kPlaceholderKey << "\n";
        // An empty string means success. EXPECT and not ASSERT, because a fatal assertion returns
        // from the function and cannot be used in a constructor.
        EXPECT_EQ(keys_.reload(), "");
        Policy policy;
        // topics is an optional, so it must hold a value before the next line reads patterns into
        // it.
        policy.topics.emplace();
        // %p stands for the product and %d for the device: xxx-0001 of TQ5378xxxx gets everything
        // under devices/TQ5378xxxx/xxx-0001 and, for any single level in the middle,
        // fleet/TQ5378xxxx/+/news.
        EXPECT_EQ(policy.topics->read("devices/%p/%d/# fleet/%p/+/news"), "");
        // The fleet whose devices connect with their plain names, beside two other products.
        EXPECT_EQ(policy.plainNames.read("TQ5378xxxx"), "");
        // Comes last, since the policy is moved from here and must be complete.
        authority_.emplace(keys_, std::move(policy));
    }
    // Members outlive the destructor's body, so keys_ can still give its path here.
    ~AuthorityTest() override { std::remove(keys_.path().c_str()); }
    keystore::KeyStore keys_;
    // Declared after keys_, so it is destroyed before the store it was built with. Optional,
    // because it can be built only once the constructor has filled the policy.
    std::optional<Authority> authority_;
};

// Compares reasons as text, so a failure prints the codes. It also ties allow to the reason: a
// decision that allows with any reason but Accepted fails, and so does an Accepted that denies.
void Expect(const Decision& decision, Reason reason) {
    EXPECT_EQ(ReasonCode(decision.reason), std::string(ReasonCode(reason)));
    EXPECT_EQ(decision.allow, reason == Reason::Accepted);
}

TEST_F(AuthorityTest, LetsADeviceConnectWithItsOwnToken) {
    const Params device = {{"username", "TQ5378xxxx"},
                           {"password", kDevice},
                           {"client_id", "xxx-0001"},
                           {"vhost", "/"}};
    // Copies the accepted login and changes one parameter, so each refusal below has a single
    // cause.
    const auto with = [&device](const char* name, std::string value) {
        Params changed = device;
        changed[name] = std::move(value);
        return changed;
    };
    // The first two rows fix the boundary: a token is good in the second of its expiry and refused
    // one second later. The last row turns the signature's first character from 3 into 4 and keeps
    // the rest; the 9 is the length of "sign=3zJn", which is cut out.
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
        // Names the row in a failure's output, as all rows share the line that checks them.
        SCOPED_TRACE(ReasonCode(reason));
        Expect(authority_->user(params, now), reason);
    }
}

TEST_F(AuthorityTest, KeepsDevicesToTheirQueuesExchangeAndTopics) {
    const auto ask = [](std::initializer_list<std::pair<const std::string, std::string>> list) {
        return Params(list);
    };
    // The vhost question carries no token, so what counts is whether the keys file has a key for
    // the product or one of its devices.
    Expect(authority_->vhost(ask({{"username", "TQ5378xxxx"}, {"vhost", "/"}})), Reason::Accepted);
    Expect(authority_->vhost(ask({{"username", "P2"}, {"vhost", "/"}})),
           Reason::Accepted);  // a device's key
    // P9 has no line in the keys file, neither for the product nor for a device.
    Expect(authority_->vhost(ask({{"username", "P9"}, {"vhost", "/"}})), Reason::UnknownProduct);
    // Each denied row is near an accepted one: configure instead of write on the same exchange,
    // another exchange, or another client's ID beside an otherwise good queue name. In
    // "mqtt-subscription-qos0" nothing stands between prefix and suffix, so no client is named.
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
    // Taken by value, since the rows are const and the parameters are completed below.
    for (auto [params, reason] : resources) {
        SCOPED_TRACE(params.at("name"));
        params["vhost"] = "/";
        // emplace leaves a permission that is already there alone, so only the rows without one
        // ask to read.
        params.emplace("permission", "read");  // RabbitMQ names one in every question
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
    // A binding with wildcards passes only if everything it can match is allowed.
    // "fleet.TQ5378xxxx.*.news" is as wide as its pattern and passes; "fleet.TQ5378xxxx.#" would
    // also match keys that do not end in news and is denied. Likewise "devices.TQ5378xxxx.*.up"
    // would take in other devices.
    for (const auto& [device, permission, key, reason] : topics) {
        SCOPED_TRACE(key);
        // A topic question carries the client ID as variable_map.client_id, not as client_id like
        // a login.
        Expect(authority_->topic(ask({{"username", "TQ5378xxxx"},
                                      {"vhost", "/"},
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
    // Fatal, because without a token the checks below would say nothing about the name.
    ASSERT_TRUE(made.ok());
    // Shows first that the token itself is good, so the refusal that follows can come only from
    // the login's rule about names.
    Expect(authority_->token(made.token.text, kEt, MaskOf(AppType::MqttPassword)),
           Reason::Accepted);
    // The client ID has its product in front because P2 does not own the plain names; a bare "a.b"
    // could be refused for that instead.
    Expect(authority_->user(
               {{"username", "P2"}, {"password", made.token.text}, {"client_id", "P2/a.b"}}, kEt),
           Reason::DottedName);
}

TEST_F(AuthorityTest, AnswersGatewaysForApiTokensAndDevicesOnlyWhereAsked) {
    // request() takes no mask of types and accepts the user's token, with its res, type and expiry
    // in the decision for the gateway to use.
    const Decision user = authority_->request(kUser, kEt);
    Expect(user, Reason::Accepted);
    EXPECT_EQ(user.res, "userid/42");
    EXPECT_EQ(user.type, "user");
    EXPECT_EQ(user.et, kEt);
    // A device's MQTT password is no API credential, unless the operator lets devices through.
    Expect(authority_->request(kDevice, kEt), Reason::WrongType);
    // token() is told which types may pass, here only devices. The space and line end around the
    // text must not spoil the token.
    const Decision device =
        authority_->token(" " + kDevice + "\r\n", kEt, MaskOf(AppType::MqttPassword));
    Expect(device, Reason::Accepted);
    EXPECT_EQ(device.res, "products/TQ5378xxxx/devices/xxx-0001");
    Expect(authority_->request(kUser, kEt + 1), Reason::Expired);
    Expect(authority_->request("", kEt), Reason::NoToken);
    // A parameter beyond the expected ones makes the whole token malformed, even though the signed
    // part is unchanged.
    Expect(authority_->request(kUser + "&extra=1", kEt), Reason::Malformed);
    // A group with no key.
    Expect(authority_->request("version=2020-05-29&res=projectid%2Fp%2Fgroupid%2Fg&et=1697990400&"
                               "method=md5&sign=tspPtweowV4GCj5s7cGu8A%3D%3D",
                               kEt),
           Reason::NoKey);
}

// RabbitMQ names a session and its queue by the client ID alone: a device of P3 holding a valid
// token of its own must reach neither the session nor the queue of TQ5378xxxx's device of the
// same name, which owns the plain names here; as P3/xxx-0001 it has its own.
TEST_F(AuthorityTest, KeepsEachProductToItsOwnClientIdsSessionsAndQueues) {
    // P3 has a key for the whole product, so this token is valid and only the client ID decides
    // the logins below.
    Request request;
    request.productId = "P3";
    request.deviceName = "xxx-0001";
    request.et = kEt;
    request.key = test::kPlaceholderKey;
    const TokenResult other = MakeToken(request);
    ASSERT_TRUE(other.ok());
    const std::string p3 = other.token.text;
    // The owner of the plain names may connect as xxx-0001 or with its product in front; P3 only
    // with its product in front. A prefix of another product is a mismatch for both, and so is
    // anything added after the device's name.
    const std::tuple<std::string, std::string, std::string, Reason> logins[] = {
        {"TQ5378xxxx", kDevice, "xxx-0001", Reason::Accepted},
        {"TQ5378xxxx", kDevice, "TQ5378xxxx/xxx-0001", Reason::Accepted},
        {"TQ5378xxxx", kDevice, "P3/xxx-0001", Reason::ClientIdMismatch},
        {"P3", p3, "xxx-0001", Reason::PlainClientId},
        {"P3", p3, "P3/xxx-0001", Reason::Accepted},
        {"P3", p3, "TQ5378xxxx/xxx-0001", Reason::ClientIdMismatch},
        {"P3", p3, "P3/xxx-0001/x", Reason::ClientIdMismatch},
    };
    for (const auto& [username, password, clientId, reason] : logins) {
        SCOPED_TRACE(clientId);
        Expect(authority_->user(
                   {{"username", username}, {"password", password}, {"client_id", clientId}}, kEt),
               reason);
    }
    // These questions give no client_id, so the product has to be told from the queue's name
    // alone: a bare xxx-0001 belongs to TQ5378xxxx and is denied to P3.
    const std::tuple<std::string, std::string, Reason> queues[] = {
        {"P3", "mqtt-subscription-xxx-0001qos1", Reason::ResourceDenied},
        {"P3", "mqtt-subscription-TQ5378xxxx/xxx-0001qos1", Reason::ResourceDenied},
        {"P3", "mqtt-subscription-P3/xxx-0001qos1", Reason::Accepted},
        {"TQ5378xxxx", "mqtt-subscription-P3/xxx-0001qos0", Reason::ResourceDenied},
        {"TQ5378xxxx", "mqtt-subscription-TQ5378xxxx/xxx-0001qos0", Reason::Accepted},
    };
    for (const auto& [username, queue, reason] : queues) {
        SCOPED_TRACE(queue);
        Expect(authority_->resource({{"username", username},
                                     {"vhost", "/"},
                                     {"resource", "queue"},
                                     {"name", queue},
                                     {"permission", "configure"}}),
               reason);
    }
    // The product in front of the client ID is taken off before %d is filled: P3/xxx-0001 becomes
    // device xxx-0001 and may write under devices/P3/xxx-0001. The same device under its bare name
    // reaches nothing, because that name is not P3's.
    const std::tuple<std::string, std::string, std::string, Reason> topics[] = {
        {"P3", "P3/xxx-0001", "devices.P3.xxx-0001.up", Reason::Accepted},
        {"P3", "xxx-0001", "devices.P3.xxx-0001.up", Reason::TopicDenied},
        {"P3", "P3/xxx-0001", "devices.TQ5378xxxx.xxx-0001.up", Reason::TopicDenied},
        {"TQ5378xxxx", "TQ5378xxxx/xxx-0001", "devices.TQ5378xxxx.xxx-0001.up", Reason::Accepted},
    };
    for (const auto& [username, clientId, key, reason] : topics) {
        SCOPED_TRACE(clientId + " " + key);
        Expect(authority_->topic({{"username", username},
                                  {"vhost", "/"},
                                  {"variable_map.client_id", clientId},
                                  {"resource", "topic"},
                                  {"name", "amq.topic"},
                                  {"permission", "write"},
                                  {"routing_key", key}}),
               reason);
    }
}

TEST_F(AuthorityTest, AllowsOnlyTheVhostsTheOperatorNamed) {
    // One question for each endpoint, left without a vhost. With "/" the other tests see such
    // questions accepted, so the vhost alone explains a refusal here.
    const Params asked[] = {
        {{"username", "TQ5378xxxx"}},
        {{"username", "TQ5378xxxx"},
         {"resource", "queue"},
         {"name", "mqtt-subscription-xxx-0001qos1"},
         {"permission", "configure"}},
        {{"username", "TQ5378xxxx"},
         {"variable_map.client_id", "xxx-0001"},
         {"resource", "topic"},
         {"name", "amq.topic"},
         {"permission", "write"},
         {"routing_key", "devices.TQ5378xxxx.xxx-0001.up"}},
    };
    // nullptr stands for a question without the parameter, while "" is a value that is given but
    // names no allowed vhost. The type is spelled out because a braced list of literals and
    // nullptr has no common type to deduce.
    for (const char* vhost : std::initializer_list<const char*>{"backend", "", nullptr}) {
        SCOPED_TRACE(vhost == nullptr ? "no vhost" : vhost);
        // Copied afresh in each round, so no vhost is left over from the round before.
        Params params[3] = {asked[0], asked[1], asked[2]};
        for (Params& each : params) {
            if (vhost != nullptr) {
                each["vhost"] = vhost;
            }
        }
        // A question without a vhost lacks a parameter that RabbitMQ always sends.
        const Reason refused = vhost == nullptr ? Reason::MissingParameter : Reason::VhostDenied;
        Expect(authority_->vhost(params[0]), refused);
        Expect(authority_->resource(params[1]), refused);
        // topic() answers a vhost that is not allowed with TopicDenied, where the other two say
        // VhostDenied.
        Expect(authority_->topic(params[2]),
               vhost == nullptr ? Reason::MissingParameter : Reason::TopicDenied);
    }
}

// A question without a parameter its endpoint needs is refused as such, naming it.
TEST_F(AuthorityTest, RefusesAQuestionWithoutAParameterItNeedsNamingIt) {
    const Params topic = {{"username", "TQ5378xxxx"},
                          {"vhost", "/"},
                          {"variable_map.client_id", "xxx-0001"},
                          {"resource", "topic"},
                          {"name", "amq.topic"},
                          {"permission", "write"},
                          {"routing_key", "devices.TQ5378xxxx.xxx-0001.up"}};
    // The full question must pass first; otherwise a refusal below might have another cause than
    // the parameter taken out.
    Expect(authority_->topic(topic), Reason::Accepted);
    // The accepted question is itself the list of needed parameters, so one added to it that
    // topic() can do without would make this test fail.
    for (const auto& [name, value] : topic) {
        SCOPED_TRACE(name);
        Params lacking = topic;
        // Erased from the copy, as the loop is still walking topic.
        lacking.erase(name);
        const Decision decision = authority_->topic(lacking);
        Expect(decision, Reason::MissingParameter);
        EXPECT_EQ(decision.missing, name);
    }
}

// One reading of a question: a name given twice, a NUL in a value, a broken escape are refused
// whatever their order; what brokers really send reads as they mean it.
TEST(ReadForm, ReadsEachQuestionOneWayOrNotAtAll) {
    // "%2B" is a plus sign and a bare "+" a space, so "a%2Bb+c" reads "a+b c". An empty piece
    // between two "&" is skipped, and a name without "=" gets an empty value.
    const std::pair<std::string, Params> read[] = {
        {"username=P1&password=a%2Bb+c&client_id=d-1",
         {{"username", "P1"}, {"password", "a+b c"}, {"client_id", "d-1"}}},
        {"vhost=%2F&&name=", {{"vhost", "/"}, {"name", ""}}},
        {"variable_map.client_id=P1%2Fd-1&flag",
         {{"variable_map.client_id", "P1/d-1"}, {"flag", ""}}},
        {"", {}},
    };
    for (const auto& [text, expected] : read) {
        SCOPED_TRACE(text);
        Params params;
        EXPECT_EQ(ReadForm(text, params), "");
        EXPECT_EQ(params, expected);
    }
    // A repeated name is refused even if one value is empty or both are equal, as in "a=1&a=1". An
    // escape needs two hex digits: "%4", "%zz" and a lone "%" all fail. What params holds after a
    // refusal is left open.
    for (const char* text :
         {"client_id=d-1&client_id=", "client_id=&client_id=d-1", "client_id=d-1%00x",
          "client%00=d", "a=%4", "a=%zz", "a=1&a=1", "a=%"}) {
        SCOPED_TRACE(text);
        Params params;
        EXPECT_NE(ReadForm(text, params), "");
    }
}

TEST_F(AuthorityTest, RefusesAJsonQuestionThatNamesAFieldTwice) {
    const std::string token = "\"token\":\"" + kUser + "\"";
    // The same token named once is accepted, so the refusals below come from the repetition.
    EXPECT_EQ(authority_->verifyJson("{" + token + "}", kEt).second.reason, Reason::Accepted);
    // The second value is the same, null or different in turn. Many JSON parsers quietly keep just
    // one of two, so the repetition has to be noticed while reading.
    for (const std::string& body : {"{" + token + "," + token + "}",
                                    "{" + token + ",\"client_id\":\"d-2\",\"client_id\":null}",
                                    "{" + token + ",\"type\":\"group\",\"type\":\"user\"}"}) {
        SCOPED_TRACE(body);
        const auto [status, decision] = authority_->verifyJson(body, kEt);
        // The status goes with the decision: a body that cannot be read one way is a bad request,
        // not a refused token.
        EXPECT_EQ(status, 400u);
        Expect(decision, Reason::BadRequest);
    }
}

// The client a refusal is logged for: a trusted proxy's word is taken, a client's own is not.
TEST(TrustedProxies, NameTheClientOnlyForATrustedProxy) {
    authd::TrustedProxies proxies;
    // The IPv6 loopback is listed here in one spelling and appears as a peer below in another, so
    // addresses must be compared by value and not as text.
    ASSERT_EQ(proxies.read({"127.0.0.1", "0::1", "10.0.0.2"}), "");
    using Header = std::optional<std::string_view>;
    // The forwarded list is read from its right end, where the nearest proxy adds its entry.
    // Trusted proxies are passed over and the first other address is the client; whatever stands
    // further left is only that client's word. An entry that is no address ends the walk at the
    // last good one, or at the peer if there was none. The third column is used when there is no
    // forwarded list.
    const std::tuple<std::string, Header, Header, std::string> cases[] = {
        {"192.0.2.9", "198.51.100.1", {}, "192.0.2.9"},  // no proxy: its own word is not taken
        {"127.0.0.1", "198.51.100.1", {}, "198.51.100.1"},
        {"::1", " 203.0.113.5 , 10.0.0.2", {}, "203.0.113.5"},          // through two proxies
        {"127.0.0.1", "198.51.100.1, 203.0.113.5", {}, "203.0.113.5"},  // the last one added
        {"127.0.0.1", "garbage, 10.0.0.2", {}, "10.0.0.2"},  // stops at what is no address
        {"127.0.0.1", "203.0.113.5\nforged", {}, "127.0.0.1"},
        {"127.0.0.1", {}, "2001:db8::1", "2001:db8::1"},
        {"127.0.0.1", {}, "not an address", "127.0.0.1"},
        {"127.0.0.1", {}, {}, "127.0.0.1"},
    };
    for (const auto& [peer, forwardedFor, realIp, client] : cases) {
        SCOPED_TRACE(peer + " " + std::string(forwardedFor.value_or("-")));
        EXPECT_EQ(proxies.clientOf(peer, forwardedFor, realIp), client);
    }
    // One host name among the addresses refuses the whole list, including the good address before
    // it.
    EXPECT_NE(proxies.read({"127.0.0.1", "proxy.example"}), "");
    // This peer is in the first list but not in the refused one, so the forwarded address is
    // believed only if the first list is still in force.
    EXPECT_EQ(proxies.clientOf("10.0.0.2", "198.51.100.1", {}), "198.51.100.1")
        << "a refused list changed the proxies";
}

}  // namespace
}  // namespace miraveltoken::authority
