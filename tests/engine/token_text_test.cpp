// Parsing tokens back: what is read, what is flagged, what cannot be read, and verification.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include <miraveltoken/token.h>
#include <miraveltoken/token_text.h>

#include "sample_tokens.h"

namespace miraveltoken {
namespace {

using test::kPlaceholderKey;
const std::string kToken =
    "version=2018-10-31&res=products%2FTQ5378xxxx%2Fdevices%2Fxxx-0001&et=1697990400&"
    "method=md5&sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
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
        {Replace(kToken, "2018-10-31", "2019-01-01"), true, "not one this system signs with"},
        {Replace(kToken, "2018-10-31", "2020-05-29"), true, "does not fit res"},
        {Replace(kToken, "method=md5", "method=SHA1"), true, "not md5, sha1 or sha256"},
        {Replace(kToken, "method=md5", "method=sha256"), true, "sign has 24 characters"},
        {Replace(kToken, "3zJn", "3z-n"), true, "not canonical Base64"},
        {Replace(kToken, "products%2F", "items%2F"), true, "none of the shapes"},
        {Replace(kToken, "TQ5378xxxx", ""), true, "product_id: empty"},
        {Replace(kToken, "xxx-0001", "%0A"), true,
         "device_name: not UTF-8 or holds a control byte"},
        {Replace(kToken, "TQ5378xxxx", "%20TQ5378xxxx"), true, "product_id: white space at an end"},
        // No engine writes a token whose string to sign is over its limit.
        {Replace(kToken, "xxx-0001", std::string(480, 'd')), true,
         "device_name: string to sign too long"},
        // Readable, but not as the engine writes it: it would never write these bytes.
        {Replace(kToken, "products%2FTQ5378xxxx%2F", "products/TQ5378xxxx/"), true,
         "res: \"/\" at byte 32 is not escaped: tokens write it as \"%2F\""},
        {Replace(kToken, "%2Fdevices", "%2fdevices"), true,
         "res: \"%2f\" at byte 45 is an escape in small letters: tokens write \"%2F\""},
        {Replace(kToken, "xxx-0001", "xxx%2D0001"), true,
         "res: \"%2D\" at byte 61 is an escape of \"-\", which tokens write as it is"},
        {Replace(kToken, "et=1697990400", "et=01697990400"), false, "not a number of seconds"},
        {Replace(kToken, "et=1697990400", "et=0000000001"), true,
         "et: \"0000000001\" has leading zeros: tokens write \"1\""},
        // Two tokens pasted one after the other.
        {kToken + "\n" + kToken, false, "two tokens were given (the second starts at byte 126)"},
        // What a paste brings along, and a space written as form encoding writes it.
        {"\"" + kToken + "\"", false, "in quote marks"},
        {"'" + kToken, false, "in quote marks"},
        {"password: " + kToken, false, "remove what stands before it: \"password: \""},
        {Replace(kToken, "xxx-0001", "xxx+0001"), true, "field res holds a \"+\""},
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

TEST(CheckSignature, OnlyForTheKeyAndFieldsThatMadeIt) {
    // No caller can take "could not check" for a match: the result is no truth value.
    static_assert(!std::is_convertible_v<SignatureCheck, bool>);
    const ParsedToken parsed = ParseToken(kToken);
    ASSERT_TRUE(parsed.wellFormed());
    EXPECT_EQ(CheckSignature(parsed.fields, kPlaceholderKey), SignatureCheck::Matches);
    EXPECT_EQ(CheckSignature(parsed.fields, "b3RoZXIga2V5"), SignatureCheck::DoesNotMatch);
    // A change to any field either fails to match or leaves fields no request can have.
    for (auto field : {&TokenFields::version, &TokenFields::res, &TokenFields::et,
                       &TokenFields::method, &TokenFields::sign}) {
        TokenFields changed = parsed.fields;
        changed.*field += "1";
        EXPECT_NE(CheckSignature(changed, kPlaceholderKey), SignatureCheck::Matches)
            << changed.*field;
    }
    TokenFields sha1 = parsed.fields;
    sha1.method = "SHA1";
    EXPECT_EQ(CheckSignature(sha1, kPlaceholderKey), SignatureCheck::CannotCheck);
    EXPECT_EQ(CheckSignature(parsed.fields, "YWJ"), SignatureCheck::CannotCheck);
    // Signing trims identifiers, so one with white space at an end was never signed as it is.
    TokenFields spaced = parsed.fields;
    spaced.res = "products/ TQ5378xxxx/devices/xxx-0001";
    EXPECT_EQ(RequestOf(spaced), std::nullopt);
    EXPECT_EQ(CheckSignature(spaced, kPlaceholderKey), SignatureCheck::CannotCheck);
}

TEST(UnescapeTokenField, ReversesEscapingAndRefusesCutEscapes) {
    std::string plain;
    const std::string original = "+ /%#&=a%41\xe8\xae\xbe";
    const std::string escaped = EscapeTokenField(original);
    ASSERT_TRUE(UnescapeTokenField(escaped, plain));
    EXPECT_EQ(plain, original);
    EXPECT_TRUE(UnescapeTokenField("%2b%2B", plain));
    EXPECT_EQ(plain, "++");
    for (const char* broken : {"%", "%2", "a%zz", "%%"}) {
        EXPECT_FALSE(UnescapeTokenField(broken, plain)) << broken;
    }
}

}  // namespace
}  // namespace miraveltoken
