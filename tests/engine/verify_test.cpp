// The verifier: one verdict for every way a token can fail, in a fixed order, and the key found
// for exactly the scope that was signed.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <miraveltoken/verify.h>

#include "token_vectors.h"

#include "sample_tokens.h"

namespace miraveltoken {
namespace {

const std::string kToken = test::kDefaultsToken;  // md5, et 1697990400, the placeholder key
constexpr std::int64_t kEt = 1697990400;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(Verify, GivesTheFirstReasonATokenFailsOrAcceptsIt) {
    const OneKey key(kPlaceholderKey);
    const OneKey otherKey("b3RoZXIta2V5");
    struct Case {
        std::string token;
        const KeyLookup* keys;
        std::int64_t now;
        VerifyPolicy policy;
        Verdict verdict;
    };
    VerifyPolicy anyType;
    VerifyPolicy users;
    users.types = MaskOf(AppType::ApiUser);
    VerifyPolicy devices;
    devices.types = MaskOf(AppType::MqttPassword);
    VerifyPolicy sha256Only;
    sha256Only.methods = MaskOf(Method::Sha256);
    VerifyPolicy lateAccepted;
    lateAccepted.ignoreExpiry = true;
    const OneKey noKey("");
    const OneKey unusableKey("YWJ");
    const Case cases[] = {
        {kToken, &key, kEt, devices, Verdict::Accepted},  // valid through its last second
        {kToken, &key, kEt + 1, anyType, Verdict::Expired},
        {kToken, &key, kEt + 1, lateAccepted, Verdict::Accepted},
        {kToken, &otherKey, kEt, anyType, Verdict::SignatureMismatch},
        {kToken, &otherKey, kEt + 1, anyType, Verdict::SignatureMismatch},  // before expiry
        {Replace(kToken, "sign=3zJn", "sign=4zJn"), &key, kEt, anyType, Verdict::SignatureMismatch},
        {Replace(kToken, "xxx-0001", "xxx-0002"), &key, kEt, anyType, Verdict::SignatureMismatch},
        {kToken, &noKey, kEt, anyType, Verdict::NoKey},
        {kToken, &unusableKey, kEt, anyType, Verdict::NoKey},
        {kToken, &key, kEt, users, Verdict::WrongType},
        {kToken, &key, kEt, sha256Only, Verdict::MethodNotAllowed},
        {test::kUserToken, &key, kEt, users, Verdict::Accepted},
        // What the reader flags is never valid, whatever the signature says.
        {"", &key, kEt, anyType, Verdict::Malformed},
        {"password: " + kToken, &key, kEt, anyType, Verdict::Malformed},
        {kToken + "&extra=1", &key, kEt, anyType, Verdict::Malformed},
        {kToken + "&et=1697990400", &key, kEt, anyType, Verdict::Malformed},
        {"res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&version=2018-10-31&et=1697990400&"
         "method=md5&sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D",
         &key, kEt, anyType, Verdict::Malformed},
        // Another encoder's escaping is the same token.
        {Replace(kToken, "%2Fdevices", "%2fdevices"), &key, kEt, anyType, Verdict::Accepted},
        {Replace(kToken, "method=md5", "method=sha1"), &key, kEt, anyType, Verdict::Malformed},
        {Replace(kToken, "TQ5378xxxx", "%20TQ5378xxxx"), &key, kEt, anyType, Verdict::Malformed},
        {Replace(kToken, "et=1697990400", "et=01697990400"), &key, kEt, anyType,
         Verdict::Malformed},
        // Fields too long for any token, cut off just before an escape.
        {Replace(kToken, "3zJnDh3IEZkS1v5qzlVPDw", std::string(45, 'A')), &key, kEt, anyType,
         Verdict::Malformed},
        {Replace(kToken, "TQ5378xxxx", std::string(503, 'x')), &key, kEt, anyType,
         Verdict::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token.substr(0, 60) + " at " + std::to_string(c.now));
        const Verification result = Verify(c.token, *c.keys, c.now, c.policy);
        EXPECT_EQ(result.verdict, c.verdict) << DescribeVerdict(result.verdict);
        EXPECT_EQ(result.accepted(), c.verdict == Verdict::Accepted);
    }
}

// Records the scopes it is asked for and answers for one device only.
class DeviceKeys final : public KeyLookup {
  public:
    std::string_view keyFor(const Request& scope) const override {
        asked.push_back(std::string(scope.productId) + "/" + std::string(scope.deviceName) + "/" +
                        std::string(scope.key));
        return scope.deviceName == "xxx-0001" ? kPlaceholderKey : std::string_view();
    }
    mutable std::vector<std::string> asked;
};

TEST(Verify, AsksForTheKeyOfTheScopeAsSignedAndNoKeyForAnother) {
    const DeviceKeys keys;
    EXPECT_EQ(Verify(kToken, keys, kEt).verdict, Verdict::Accepted);
    EXPECT_EQ(Verify(Replace(kToken, "xxx-0001", "xxx-0002"), keys, kEt).verdict, Verdict::NoKey);
    EXPECT_EQ(keys.asked,
              (std::vector<std::string>{"TQ5378xxxx/xxx-0001/", "TQ5378xxxx/xxx-0002/"}));
    // A token the reader flags reaches no key at all.
    EXPECT_EQ(Verify(kToken + "&extra=1", keys, kEt).verdict, Verdict::Malformed);
    EXPECT_EQ(keys.asked.size(), 2u);
}

// Keys held prepared, as their bytes, or as their states for one method: every vector Python's
// hmac made is accepted under its own key, alone or beside another key while keys rotate, and
// refused under other keys or none that can sign, such as states for another method.
enum class Form { Prepared, Bytes, StatesOfTheMethod, StatesOfAnother };

class HeldKeys final : public ScopeKeyLookup {
  public:
    HeldKeys(const std::vector<const char*>& keyTexts, Form form, Method method)
        : prepared_(keyTexts.size()), held_(keyTexts.size()), form_(form) {
        const Method statesOf = form == Form::StatesOfAnother
                                    ? (method == Method::Md5 ? Method::Sha1 : Method::Md5)
                                    : method;
        for (std::size_t i = 0; i < keyTexts.size(); ++i) {
            // "" cannot sign: it is held as no key, which is the case it stands for.
            const bool signs = *keyTexts[i] != '\0';
            EXPECT_EQ(prepared_[i].prepare(keyTexts[i]).ok(), signs);
            EXPECT_EQ(DecodeKey(keyTexts[i], held_[i].bytes, held_[i].size).ok(), signs);
            EXPECT_EQ(PrepareKeyStates(keyTexts[i], statesOf, held_[i].states).ok(), signs);
            held_[i].statesOf = statesOf;
            held_[i].signs = signs;
        }
    }
    ScopeKeys keysFor(const Request&) const override {
        ScopeKeys found;
        for (std::size_t i = 0; i < prepared_.size(); ++i) {
            const Held& held = held_[i];
            const bool states = form_ == Form::StatesOfTheMethod || form_ == Form::StatesOfAnother;
            found.keys[found.count++] =
                form_ == Form::Prepared ? HeldKey(&prepared_[i])
                : states ? (held.signs ? HeldKey(held.statesOf, held.states) : HeldKey())
                         : HeldKey(held.bytes, held.size);
        }
        return found;
    }

  private:
    struct Held {
        std::uint8_t bytes[kMaxKeyBytes];
        std::size_t size;
        std::uint8_t states[kMaxKeyStatesSize];
        Method statesOf;
        bool signs;
    };
    std::vector<PreparedKey> prepared_;
    std::vector<Held> held_;
    Form form_;
};

TEST(Verify, AcceptsATokenUnderAnyOfItsScopesHeldKeys) {
    const char* other = "b3RoZXIta2V5";
    for (const token_vector& vector : kTokenVectors) {
        SCOPED_TRACE(vector.token);
        const char* own = vector.request.key;
        const std::int64_t et = vector.request.et;
        const std::pair<std::vector<const char*>, Verdict> cases[] = {
            {{own}, Verdict::Accepted},
            {{other, own}, Verdict::Accepted},  // the new key first, the old still accepted
            {{own, other}, Verdict::Accepted},
            {{other}, Verdict::SignatureMismatch},
            {{other, other}, Verdict::SignatureMismatch},
            {{}, Verdict::NoKey},
            {{""}, Verdict::NoKey},  // a key that is not ready
            {{"", other}, Verdict::SignatureMismatch},
        };
        const auto method = static_cast<Method>(vector.request.method);
        for (const Form form : {Form::Prepared, Form::Bytes, Form::StatesOfTheMethod}) {
            SCOPED_TRACE(static_cast<int>(form));
            for (const auto& [keys, verdict] : cases) {
                EXPECT_EQ(Verify(vector.token, HeldKeys(keys, form, method), et).verdict, verdict);
            }
            EXPECT_EQ(Verify(vector.token, HeldKeys({own}, form, method), et + 1).verdict,
                      Verdict::Expired);
        }
        EXPECT_EQ(Verify(vector.token, HeldKeys({own}, Form::StatesOfAnother, method), et).verdict,
                  Verdict::NoKey);
        // A key moved into a table still signs; the one it left holds none.
        PreparedKey moved;
        ASSERT_TRUE(moved.prepare(own).ok());
        PreparedKey holder(std::move(moved));
        EXPECT_FALSE(moved.ready());
        EXPECT_TRUE(holder.ready());
    }
}

// A verification kept from one token to the next, as authd's threads keep theirs, reads each
// token as a fresh one does, whatever the token before left in it: valid tokens of every type and
// method, tokens the reader flags (a long run of problems included) and a refused one.
TEST(Verify, AVerificationKeptFromTokenToTokenReadsEachAsAFreshOne) {
    std::vector<std::string> tokens;
    for (const token_vector& vector : kTokenVectors) {
        tokens.push_back(vector.token);
    }
    tokens.insert(tokens.end(), {"", kToken + "&extra=1", std::string(300, '&'),
                                 Replace(kToken, "%2Fdevices", "%2fdevices"),
                                 Replace(kToken, "sign=3zJn", "sign=4zJn")});
    const std::size_t count = tokens.size();
    for (std::size_t i = count; i-- > 0;) {
        tokens.push_back(tokens[i]);  // and back again, so that every kind follows every other
    }
    const HeldKeys keys({kPlaceholderKey.data()}, Form::Bytes, Method::Sha256);
    Verification kept;
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token.substr(0, 60));
        Verify(token, keys, kEt, {}, kept);
        const Verification fresh = Verify(token, keys, kEt);
        EXPECT_EQ(kept.verdict, fresh.verdict);
        EXPECT_EQ(std::tie(kept.problem.code, kept.problem.field, kept.problem.offset,
                           kept.problem.length),
                  std::tie(fresh.problem.code, fresh.problem.field, fresh.problem.offset,
                           fresh.problem.length));
        const TokenFields& a = kept.parsed.fields;
        const TokenFields& b = fresh.parsed.fields;
        if (fresh.parsed.readable()) {
            EXPECT_EQ(std::tie(a.version, a.res, a.et, a.method, a.sign),
                      std::tie(b.version, b.res, b.et, b.method, b.sign));
        }
        EXPECT_EQ(kept.parsed.problems.size(), fresh.parsed.problems.size());
        EXPECT_EQ(kept.parsed.moreProblems, fresh.parsed.moreProblems);
        EXPECT_EQ(kept.parsed.unreadable, fresh.parsed.unreadable);
        const Request& x = kept.request;
        const Request& y = fresh.request;
        EXPECT_EQ(std::tie(x.type, x.method, x.et, x.productId, x.deviceName, x.userId, x.projectId,
                           x.groupId),
                  std::tie(y.type, y.method, y.et, y.productId, y.deviceName, y.userId, y.projectId,
                           y.groupId));
    }
}

// The verdicts' names are a contract with scripts, reports and metrics: each stays as it is.
TEST(Verify, NamesEachVerdictAsScriptsMatchIt) {
    const std::pair<Verdict, std::string_view> names[] = {
        {Verdict::Accepted, "accepted"},    {Verdict::Malformed, "malformed"},
        {Verdict::WrongType, "wrong_type"}, {Verdict::MethodNotAllowed, "method_not_allowed"},
        {Verdict::NoKey, "no_key"},         {Verdict::SignatureMismatch, "signature_mismatch"},
        {Verdict::Expired, "expired"},
    };
    for (const auto& [verdict, name] : names) {
        EXPECT_EQ(VerdictName(verdict), name);
    }
    EXPECT_EQ(VerdictName(static_cast<Verdict>(7)), "unknown");
    EXPECT_EQ(DescribeVerdict(static_cast<Verdict>(7)), "unknown verdict");
}

}  // namespace
}  // namespace miraveltoken
