// Parsing tokens back: what is read, what is flagged, what cannot be read, and verification.
#include <gtest/gtest.h>

#include <string>

#include "sample_tokens.h"
#include "token_params.h"
#include "token_text.h"

namespace miravel {
namespace {

using test::kPlaceholderKey;
const std::string kToken =
    "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
    "method=md5&sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

TEST(ParseToken, ReadsEveryTokenBuildTokenMakes) {
    for (std::int32_t type : {MqttPassword, ApiUser, ApiGroup}) {
        for (const char* method : kMethodNames) {
            TokenParams params;
            params.appType = type;
            params.version = VersionForAppType(type);
            params.method = method;
            params.et = "4294915200";
            params.key = kPlaceholderKey;
            params.deviceName = "设备 #1&=%/+";
            params.userId = "u+1";
            params.groupId = "g/2";
            ASSERT_EQ(BuildToken(params), TokenStatus::Ok);
            const ParsedToken parsed = ParseToken(params.token);
            EXPECT_TRUE(parsed.wellFormed())
                << params.token << ": "
                << (parsed.problems.empty() ? "" : parsed.problems[0].message);
            EXPECT_EQ(parsed.fields.res, ResourceFor(params));
            EXPECT_EQ(parsed.fields.sign, params.sign);
            EXPECT_EQ(parsed.fields.version, params.version);
            EXPECT_EQ(parsed.fields.method, method);
            EXPECT_EQ(parsed.fields.et, "4294915200");
            EXPECT_TRUE(SignatureMatches(parsed.fields, kPlaceholderKey));
        }
    }
}

TEST(ParseToken, FlagsWhatThisSystemNeverWritesAndRefusesWhatCannotBeRead) {
    struct Case {
        std::string token;
        bool readable;
        std::string message;  // a part of one problem's message
    };
    const Case cases[] = {
        {"", false, "empty"},
        {"version=2018-10-31&res=prod", false, "field et is missing"},
        {Replace(kToken, "&sign=", "&sig="), false, "field sign is missing"},
        {kToken + "&et=1", false, "et appears more than once"},
        {kToken + "&", false, "has no \"=\""},
        {Replace(kToken, "%3D%3D", "%3D%3"), false, "broken %-escape"},
        {Replace(kToken, "%2F", "%G1"), false, "broken %-escape"},
        {Replace(kToken, "xxx-0001", "\xff\xfe"), false, "not UTF-8"},
        {Replace(kToken, "xxx-0001", "\xc0\xaf"), false, "not UTF-8"},  // overlong "/"
        {Replace(kToken, "1697990400", "soon"), false, "not a number of seconds"},
        {Replace(kToken, "1697990400", "4294967296"), false, "not a number of seconds"},
        {kToken + "&extra=1", true, "\"extra\" is not one of"},
        {"res=products%2Fp%2Fdevices%2Fd&version=2018-10-31&et=1&method=md5&"
         "sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D",
         true, "out of order"},
        {Replace(kToken, "2018-10-31", "2019-01-01"), true, "neither of the two"},
        {Replace(kToken, "2018-10-31", "2020-05-29"), true, "does not fit res"},
        {Replace(kToken, "method=md5", "method=SHA1"), true, "not md5, sha1 or sha256"},
        {Replace(kToken, "method=md5", "method=sha256"), true, "sign has 24 characters"},
        {Replace(kToken, "3zJn", "3z-n"), true, "not Base64"},
        {Replace(kToken, "products%2F", "items%2F"), true, "none of the shapes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ParsedToken parsed = ParseToken(c.token);
        EXPECT_EQ(parsed.readable(), c.readable);
        EXPECT_FALSE(parsed.wellFormed());
        std::string messages;
        for (const TokenProblem& problem : parsed.problems) {
            messages += problem.message + "\n";
        }
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
}

TEST(SignatureMatches, OnlyForTheKeyAndFieldsThatMadeIt) {
    const ParsedToken parsed = ParseToken(kToken);
    ASSERT_TRUE(parsed.wellFormed());
    EXPECT_TRUE(SignatureMatches(parsed.fields, kPlaceholderKey));
    EXPECT_FALSE(SignatureMatches(parsed.fields, "b3RoZXIga2V5"));
    for (auto field : {&TokenFields::version, &TokenFields::res, &TokenFields::et,
                       &TokenFields::method, &TokenFields::sign}) {
        TokenFields changed = parsed.fields;
        changed.*field += "x";
        EXPECT_FALSE(SignatureMatches(changed, kPlaceholderKey));
    }
}

TEST(UnescapeTokenField, ReversesEscapingAndRefusesCutEscapes) {
    std::string plain;
    std::string escaped = "+ /%#&=a%41\xe8\xae\xbe";
    const std::string original = escaped;
    EscapeTokenField(escaped);
    ASSERT_TRUE(UnescapeTokenField(escaped, plain));
    EXPECT_EQ(plain, original);
    EXPECT_TRUE(UnescapeTokenField("%2b%2B", plain));
    EXPECT_EQ(plain, "++");
    for (const char* broken : {"%", "%2", "a%zz", "%%"}) {
        EXPECT_FALSE(UnescapeTokenField(broken, plain)) << broken;
    }
}

}  // namespace
}  // namespace miravel
