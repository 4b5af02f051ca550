// Parsing tokens back: what is read, what is flagged, what cannot be read, and verification.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include <miraveltoken/problem.h>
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

// Each case: the problem's code, the field and the bytes of the token it points at, and a part of
// its English text.
TEST(ParseToken, FlagsWhatThisSystemNeverWritesAndRefusesWhatCannotBeRead) {
    using C = ProblemCode;
    struct Case {
        std::string token;
        bool readable;
        ProblemCode code;
        Field field;
        std::string at;       // the bytes the problem points at; "" for none
        std::string message;  // a part of its English text
    };
    const Case cases[] = {
        {"", false, C::EmptyToken, Field::None, "", "the token is empty"},
        {"version=2018-10-31&res=prod", false, C::MissingField, Field::Expiry, "", "et: missing"},
        {Replace(kToken, "&sign=", "&sig="), false, C::UnknownField, Field::None, "sig",
         "\"sig\": not a field of tokens, which have version, res, et, method, sign"},
        {kToken + "&et=1", false, C::RepeatedField, Field::Expiry, "et=1",
         "appears more than once"},
        {kToken + "&", false, C::NotAField, Field::None, "", "part 6 is not a field"},
        {Replace(kToken, "%3D%3D", "%3D%3"), false, C::BrokenEscape, Field::Signature, "",
         "sign: a broken %-escape"},
        {Replace(kToken, "%2F", "%G1"), false, C::BrokenEscape, Field::Resource,
         "products%G1TQ5378xxxx%2Fdevices%2Fxxx-0001", "broken %-escape"},
        {Replace(kToken, "xxx-0001", "\xff\xfe"), false, C::TokenNotUtf8, Field::None, "\xff",
         "does not fit"},
        {Replace(kToken, "xxx-0001", "\xc0\xaf"), false, C::TokenNotUtf8, Field::None, "\xc0",
         "not UTF-8"},  // an overlong "/"
        {Replace(kToken, "1697990400", "soon"), false, C::NotSeconds, Field::Expiry, "soon",
         "et \"soon\": not a number of seconds"},
        {Replace(kToken, "1697990400", "4294967296"), false, C::NotSeconds, Field::Expiry,
         "4294967296", "not a number of seconds"},
        {kToken + "&extra=1", true, C::UnknownField, Field::None, "extra", "not a field"},
        {"res=products%2Fp%2Fdevices%2Fd&version=2018-10-31&et=1&method=md5&"
         "sign=3zJnDh3IEZkS1v5qzlVPDw%3D%3D",
         true, C::FieldsOutOfOrder, Field::None, "", "out of order"},
        {Replace(kToken, "2018-10-31", "2019-01-01"), true, C::UnknownVersion, Field::Version,
         "2019-01-01", "not a version this system signs with"},
        {Replace(kToken, "2018-10-31", "2020-05-29"), true, C::VersionMismatch, Field::Version,
         "2020-05-29", "the versions are mqtt 2018-10-31, user 2020-05-29, group 2020-05-29"},
        {Replace(kToken, "method=md5", "method=SHA1"), true, C::UnknownMethod, Field::Method,
         "SHA1", "method \"SHA1\": unknown method: use md5, sha1, sha256"},
        {Replace(kToken, "method=md5", "method=sha256"), true, C::SignatureLength, Field::Signature,
         "", "sign: 24 characters, where the token's method makes signatures of 44"},
        {Replace(kToken, "3zJn", "3z-n"), true, C::SignatureNotBase64, Field::Signature, "",
         "not canonical Base64"},
        {Replace(kToken, "products%2F", "items%2F"), true, C::UnknownResource, Field::Resource,
         "items%2FTQ5378xxxx%2Fdevices%2Fxxx-0001", "none of the shapes"},
        {Replace(kToken, "TQ5378xxxx", ""), true, C::EmptyIdentifier, Field::ProductId, "",
         "product_id: empty"},
        {Replace(kToken, "xxx-0001", "x%0Ay"), true, C::IdentifierNotText, Field::DeviceName,
         "x%0Ay", "device_name \"x\\x0Ay\": not UTF-8 or holds a control byte"},
        {Replace(kToken, "TQ5378xxxx", "%20TQ5378xxxx"), true, C::IdentifierWhiteSpace,
         Field::ProductId, "%20TQ5378xxxx", "white space at an end"},
        // No engine writes a token whose string to sign is over its limit.
        {Replace(kToken, "xxx-0001", std::string(480, 'd')), true, C::StringToSignTooLong,
         Field::DeviceName, std::string(480, 'd'), "string to sign too long: it holds at most 511"},
        {Replace(kToken, "et=1697990400", "et=01697990400"), false, C::NotSeconds, Field::Expiry,
         "01697990400", "not a number of seconds"},
        {Replace(kToken, "et=1697990400", "et=0000000001"), true, C::EtLeadingZeros, Field::Expiry,
         "0000000001", "et \"0000000001\": leading zeros: tokens write \"1\""},
        // Two tokens pasted one after the other.
        {kToken + "\n" + kToken, false, C::TwoTokens, Field::None, kToken,
         "two tokens were given (the second starts at byte 126)"},
        // What a paste brings along, and a space written as form encoding writes it.
        {"\"" + kToken + "\"", false, C::TokenInQuotes, Field::None, "", "in quote marks"},
        {"'" + kToken, false, C::TokenInQuotes, Field::None, "", "in quote marks"},
        {"password: " + kToken, false, C::TextBeforeToken, Field::None,
         "password: ", "remove what stands before it: \"password: \""},
        {Replace(kToken, "xxx-0001", "xxx+0001"), true, C::PlusInField, Field::Resource, "+",
         "res \"+\": holds a \"+\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ParsedToken parsed = ParseToken(c.token);
        EXPECT_EQ(parsed.readable(), c.readable);
        ASSERT_FALSE(parsed.wellFormed());
        const Problem& problem = parsed.problems.front();
        EXPECT_EQ(InfoOf(problem.code).name, InfoOf(c.code).name);
        EXPECT_EQ(problem.field, c.field);
        EXPECT_EQ(std::string(c.token, problem.offset, problem.length), c.at);
        const std::string message = DescribeProblem(problem, c.token);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// Another encoder's escaping decodes to the same fields: no problem, and a note of where it
// differs first, with a byte that is not text shown as an escape.
TEST(ParseToken, NotesAnotherEncodersEscapingAndReadsTheSameFields) {
    struct Case {
        std::string token;
        ProblemCode code;
        std::string at;
        std::string message;
    };
    using C = ProblemCode;
    const Case cases[] = {
        {Replace(kToken, "products%2FTQ5378xxxx%2F", "products/TQ5378xxxx/"), C::NotEscaped, "/",
         "res: \"/\" at byte 32 is not escaped: tokens write it as \"%2F\""},
        {Replace(kToken, "%2Fdevices", "%2fdevices"), C::EscapeInSmallLetters, "%2f",
         "res: \"%2f\" at byte 45 is an escape in small letters: tokens write \"%2F\""},
        {Replace(kToken, "xxx-0001", "xxx%2D0001"), C::NeedlessEscape, "%2D",
         "res: \"%2D\" at byte 61 is an escape of \"-\", which tokens write as it is"},
        {Replace(kToken, "xxx-0001", "%E8%AE%BE"), C::NeedlessEscape, "%E8",
         "is an escape of \"\\xE8\", which tokens write as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        const ParsedToken parsed = ParseToken(c.token);
        ASSERT_TRUE(parsed.wellFormed());
        ASSERT_EQ(parsed.notes.size(), 1u);
        const Problem& note = parsed.notes.front();
        EXPECT_EQ(InfoOf(note.code).name, InfoOf(c.code).name);
        EXPECT_EQ(std::string(c.token, note.offset, note.length), c.at);
        const std::string message = DescribeProblem(note, c.token);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        std::string res;
        ASSERT_TRUE(
            UnescapeTokenField(c.token.substr(c.token.find("res=") + 4,
                                              c.token.find("&et=") - c.token.find("res=") - 4),
                               res));
        EXPECT_EQ(parsed.fields.res, res);
    }
}

TEST(ParseToken, ListsTheFirstProblemsOfALongRunAndCountsTheRest) {
    std::string junk;
    for (int i = 0; i < 30; ++i) {
        junk += "x&";
    }
    const ParsedToken parsed = ParseToken(junk + kToken.substr(0, 30));
    EXPECT_FALSE(parsed.readable());
    EXPECT_EQ(parsed.problems.size(), 8u);
    EXPECT_GT(parsed.moreProblems, 20u);
}

// The table's names are the codes' only spelling outside the engine: unique snake_case, found by
// name again, and every text starts with its subject.
TEST(ProblemTable, NamesAreUniqueSnakeCaseAndFoundAgain) {
    for (const ProblemInfo& info : kProblems) {
        SCOPED_TRACE(std::string(info.name));
        EXPECT_EQ(ProblemCodeFromName(info.name), info.code);
        EXPECT_EQ(info.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"),
                  std::string_view::npos);
        EXPECT_EQ(info.text.substr(0, 9), "{subject}");
        // Every placeholder of the text has a value.
        const std::string text =
            DescribeProblem(Problem{info.code, Field::Resource, 0, 1, 2, 3}, "x");
        EXPECT_EQ(text.find('{'), std::string::npos) << text;
    }
    EXPECT_EQ(ProblemCodeFromName("Expired"), std::nullopt);
}

// A key never shows in a message: not as a key field's value, not a known key inside a value,
// not a value with a key's shape.
TEST(QuoteForMessage, NeverShowsAKey) {
    const std::vector<std::string> keys = {std::string(kPlaceholderKey)};
    EXPECT_EQ(QuoteForMessage(kPlaceholderKey, keys), "(not shown: it is a key)");
    EXPECT_EQ(QuoteForMessage("c2VjcmV0LWtleS1ieXRlcy0xMjM0", {}),
              "(not shown: it looks like a key)");
    EXPECT_EQ(QuoteForMessage("c2VjcmV0LWtleS1ieXRlcy0xMjM0", {}, KeyShapes::Shown),
              "\"c2VjcmV0LWtleS1ieXRlcy0xMjM0\"");
    EXPECT_EQ(QuoteForMessage("id-" + std::string(kPlaceholderKey) + "-x", keys),
              "\"id-(not shown: it is a key)-x\"");
    EXPECT_EQ(QuoteForMessage("a\nb", {}), "\"a\\x0Ab\"");
    const std::string key = "c2VjcmV0";
    EXPECT_EQ(DescribeProblem(Problem{ProblemCode::KeyNotBase64, Field::Key, 0, 8}, key).find(key),
              std::string::npos);
    // A problem in a token whose device name is the known key does not quote it.
    const std::string token = Replace(kToken, "xxx-0001", std::string(kPlaceholderKey) + "%0A");
    const ParsedToken parsed = ParseToken(token);
    ASSERT_FALSE(parsed.problems.empty());
    EXPECT_EQ(DescribeProblem(parsed.problems.front(), token, keys).find(kPlaceholderKey),
              std::string::npos);
    // A value that a language renders around a key, or an option that carries one, hides the key
    // within it; a resource path, which may read as Base64, stays as it is unless asked.
    const std::string shape = "c2VjcmV0LWtleS1ieXRlcy0xMjM0";
    const std::string note = "(not shown: it looks like a key)";
    const std::pair<std::string, std::string> anywhere[] = {
        {"'" + shape + "'", "'" + note + "'"}, {"b'" + shape + "'", "b'" + note + "'"},
        {"--kye=" + shape, "--kye=" + note},   {"products/P1/devices/hall", note},
        {"1893427200", "1893427200"},
    };
    for (const auto& [text, shown] : anywhere) {
        EXPECT_EQ(WithoutKeys(text, {}, KeyShapes::HiddenAnywhere), shown) << text;
    }
    EXPECT_EQ(WithoutKeys("products/P1/devices/hall", {}, KeyShapes::Shown),
              "products/P1/devices/hall");
    EXPECT_EQ(WithoutKeys("'" + shape + "'", {}, KeyShapes::Hidden), "'" + shape + "'");
    EXPECT_EQ(DescribeProblem(ProblemCode::NotSeconds, "et", "'" + shape + "'").find(shape),
              std::string::npos);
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

// Each shape of resource, read into its parts and written back byte for byte; a keys file's
// whole product only where it is asked for.
TEST(ReadResource, ReadsEachShapeAndWritesItBack) {
    struct Case {
        const char* res;
        ResourceShapes shapes;
        std::optional<ResourcePath> read;
    };
    const Case cases[] = {
        {"products/P1/devices/d 1", ResourceShapes::Token,
         ResourcePath{AppType::MqttPassword, "P1", "d 1", false}},
        {"userid/42", ResourceShapes::Token, ResourcePath{AppType::ApiUser, "42", "", false}},
        {"projectid/p/groupid/g", ResourceShapes::Token,
         ResourcePath{AppType::ApiGroup, "p", "g", false}},
        {"products/P1", ResourceShapes::WithWholeProduct,
         ResourcePath{AppType::MqttPassword, "P1", "", true}},
        {"products/P1", ResourceShapes::Token, std::nullopt},
        {"projectid/p", ResourceShapes::WithWholeProduct, std::nullopt},
        {"products/P1/devices/d/e", ResourceShapes::Token, std::nullopt},
        {"products/P1/x/devices/d", ResourceShapes::WithWholeProduct, std::nullopt},
        {"products/P1/", ResourceShapes::WithWholeProduct, std::nullopt},
        {"userid/a/b", ResourceShapes::WithWholeProduct, std::nullopt},
        {"devices/d", ResourceShapes::WithWholeProduct, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<ResourcePath> read = ReadResource(c.res, c.shapes);
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.res;
        if (!read) {
            continue;
        }
        EXPECT_EQ(read->type, c.read->type) << c.res;
        EXPECT_EQ(read->first, c.read->first) << c.res;
        EXPECT_EQ(read->second, c.read->second) << c.res;
        EXPECT_EQ(read->wholeProduct, c.read->wholeProduct) << c.res;
        EXPECT_EQ(ResourceText(*read), c.res);
    }
    Request request;
    request.type = AppType::ApiGroup;
    request.projectId = "p";
    request.groupId = "g";
    EXPECT_EQ(ResourceText(ResourcePathOf(request)), "projectid/p/groupid/g");
}

}  // namespace
}  // namespace miraveltoken
