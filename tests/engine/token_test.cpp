// Token assembly: resource templates, methods, escaping, and the refusals that keep bad keys out.
#include <gtest/gtest.h>

#include <string>

#include "sample_tokens.h"
#include "token_params.h"

namespace miravel {
namespace {

using test::kPlaceholderKey;

TokenParams Request(std::int32_t appType, const std::string& method) {
    TokenParams params;
    params.appType = appType;
    params.version = VersionForAppType(appType);
    params.method = method;
    params.et = "1697990400";
    params.key = kPlaceholderKey;
    params.productId = "TQ5378xxxx";
    params.deviceName = "xxx-0001";
    params.userId = "42";
    params.projectId = "p";
    params.groupId = "g";
    return params;
}

std::string Token(TokenParams params) {
    EXPECT_EQ(BuildToken(params), TokenStatus::Ok);
    return params.token;
}

TEST(BuildToken, MatchesAnIndependentImplementationForEveryTypeAndMethod) {
    struct Case {
        std::int32_t appType;
        const char* method;
        const char* token;
    };
    const Case cases[] = {
        {MqttPassword, "md5",
         "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
         "method=md5&sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D"},
        {MqttPassword, "sha1",
         "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
         "method=sha1&sign=Nb56WJC4SNZd25N55GFlNfHkyqk%3D"},
        {MqttPassword, "sha256",
         "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
         "method=sha256&sign=26w4d8HAdsgByRUGDjXjjFB5C2CeTQv905WUfXGELMo%3D"},
        {ApiUser, "md5",
         "version=2020-05-29&res=userid%2F42&et=1697990400&method=md5&"
         "sign=tspPtweowV4GCj5s7cGu8A%3D%3D"},
        {ApiUser, "sha1",
         "version=2020-05-29&res=userid%2F42&et=1697990400&method=sha1&"
         "sign=oxslhJMLDE79%2B6rtqPwpBohqUA4%3D"},
        {ApiUser, "sha256",
         "version=2020-05-29&res=userid%2F42&et=1697990400&method=sha256&"
         "sign=TGZ4jsVDT76luB73HaytXeiJAL8UJ0yePEa1%2FuMVrr8%3D"},
        {ApiGroup, "md5",
         "version=2020-05-29&res=projectid%2Fp%2Fgroupid%2Fg&et=1697990400&method=md5&"
         "sign=6DTOJFN7egv1nL7pZ1ktvQ%3D%3D"},
        {ApiGroup, "sha1",
         "version=2020-05-29&res=projectid%2Fp%2Fgroupid%2Fg&et=1697990400&method=sha1&"
         "sign=8L934ZJsXtapsXViBV8TG%2F6ereU%3D"},
        {ApiGroup, "sha256",
         "version=2020-05-29&res=projectid%2Fp%2Fgroupid%2Fg&et=1697990400&method=sha256&"
         "sign=JPryHt%2BcebLUYkMX%2F22IUTECsDn6iqVqtMBvrvIRlgI%3D"},
        // Method names are compared exactly: "SHA1" signs with SHA-256 and is written as given.
        {MqttPassword, "SHA1",
         "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
         "method=SHA1&sign=FThUXp6YHCDApatupfHd8iZJ88udxz96ukGigsiBdnQ%3D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.appType) + " " + c.method);
        EXPECT_EQ(Token(Request(c.appType, c.method)), c.token);
    }
}

TEST(BuildToken, SignsFourLinesAndKeepsThePlainSignature) {
    TokenParams params = Request(MqttPassword, "md5");
    EXPECT_EQ(StringToSign(params.et, params.method, ResourceFor(params), params.version),
              "1697990400\nmd5\nproducts/TQ5378xxxx/devices/xxx-0001\n2018-10-31");
    ASSERT_EQ(BuildToken(params), TokenStatus::Ok);
    EXPECT_EQ(params.sign, "3zJnDh3IEZkS1v5qzlVPDw==");
    EXPECT_EQ(params.res, "products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001");

    // Building again on the same record, escaped res and all, gives the same token.
    const std::string first = params.token;
    ASSERT_EQ(BuildToken(params), TokenStatus::Ok);
    EXPECT_EQ(params.token, first);
}

TEST(BuildToken, SignatureHasTheMethodsLengthAndNoBareBase64Punctuation) {
    const std::pair<const char*, std::size_t> methods[] = {
        {"md5", 24}, {"sha1", 28}, {"sha256", 44}};
    for (const auto& [method, length] : methods) {
        for (int device = 0; device < 50; ++device) {
            TokenParams params = Request(MqttPassword, method);
            params.deviceName = "dev-" + std::to_string(device);
            ASSERT_EQ(BuildToken(params), TokenStatus::Ok);
            EXPECT_EQ(params.sign.size(), length);
            const std::string escapedSign = params.token.substr(params.token.find("&sign=") + 6);
            EXPECT_EQ(escapedSign.find_first_of("+/="), std::string::npos) << escapedSign;
        }
    }
}

TEST(BuildToken, ComposesResourcesFromIdentifiersAsTheyAre) {
    TokenParams params = Request(MqttPassword, "md5");
    params.productId = "";
    params.deviceName = "x";
    EXPECT_EQ(ResourceFor(params), "products//devices/x");
    params.appType = 7;  // outside the list: the products template
    EXPECT_EQ(ResourceFor(params), "products//devices/x");
    EXPECT_STREQ(VersionForAppType(7), "2020-05-29");
    EXPECT_STREQ(VersionForAppType(MqttPassword), "2018-10-31");
}

TEST(EscapeTokenField, EscapesSevenBytesOnceAndPassesTheRestThrough) {
    const std::pair<std::string, std::string> cases[] = {
        {"+ /%#&=", "%2B%20%2F%25%23%26%3D"},
        {"%41", "%2541"},
        {"a b", "a%20b"},
        {"AZaz09-_.~!*()", "AZaz09-_.~!*()"},
        {"\xe8\xae\xbe\xe5\xa4\x87-01", "\xe8\xae\xbe\xe5\xa4\x87-01"},  // "设备-01" unchanged
        {"", ""},
    };
    for (const auto& [plain, escaped] : cases) {
        std::string value = plain;
        EscapeTokenField(value);
        EXPECT_EQ(value, escaped);
    }
}

TEST(BuildToken, RefusesWhatCannotMakeAProperTokenAndLeavesTheRecordAsItWas) {
    struct Case {
        std::string key;
        std::string deviceName;
        TokenStatus status;
    };
    const std::string longDevice(511 - std::string("1697990400\nmd5\nproducts/TQ5378xxxx/devices/"
                                                   "\n2018-10-31")
                                           .size(),
                                 'd');
    const Case cases[] = {
        {"", "d", TokenStatus::KeyEmpty},
        {std::string(80, 'A'), "d", TokenStatus::Ok},
        {std::string(81, 'A'), "d", TokenStatus::KeyTooLong},  // the decoder would take it
        {std::string(82, 'A'), "d", TokenStatus::KeyTooLong},  // the decoder refuses it
        {std::string(200, 'A'), "d", TokenStatus::KeyTooLong},
        {"YWJ", "d", TokenStatus::KeyNotBase64},
        {"YW-j", "d", TokenStatus::KeyNotBase64},
        {"YQ==YWJj", "d", TokenStatus::KeyNotBase64},
        {"YW Jj", "d", TokenStatus::KeyNotBase64},
        {kPlaceholderKey, longDevice, TokenStatus::Ok},  // 511 bytes to sign
        {kPlaceholderKey, longDevice + "d", TokenStatus::StringToSignTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 12) + " device of " + std::to_string(c.deviceName.size()));
        TokenParams params = Request(MqttPassword, "md5");
        params.res = "previous res";
        params.sign = "previous sign";
        params.token = "previous token";
        params.key = c.key;
        params.deviceName = c.deviceName;
        EXPECT_EQ(BuildToken(params), c.status);
        if (c.status != TokenStatus::Ok) {
            EXPECT_EQ(params.res, "previous res");
            EXPECT_EQ(params.sign, "previous sign");
            EXPECT_EQ(params.token, "previous token");
        }
    }
}

TEST(TrimText, TrimsTheSixWhiteSpaceBytesFromBothEndsOnly) {
    EXPECT_EQ(TrimText(" \t\n\v\f\ra b\r\n "), "a b");
    EXPECT_EQ(TrimText(" \t "), "");
    EXPECT_EQ(TrimText("\xe8\xae\xbe "), "\xe8\xae\xbe");
}

}  // namespace
}  // namespace miravel
