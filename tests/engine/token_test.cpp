// Token assembly: published tokens for every type and method, the refusals that name their
// field, the allocation-free writers, and secrets wiped from the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <miraveltoken/token.h>

#include "sample_tokens.h"
#include "token_vectors.h"

namespace miraveltoken {
namespace {

using test::kPlaceholderKey;

// Fills the identifiers of all three types at once, so a test can switch `type` without supplying
// anything more. Tests that put in a string of their own keep it in a named variable that outlives
// the calls using the request.
Request SampleRequest(AppType type, Method method) {
    Request request;
    request.type = type;
    request.method = method;
    request.et = 1697990400;
    request.key = kPlaceholderKey;
    request.productId = "TQ5378xxxx";
    request.deviceName = "xxx-0001";
    request.userId = "42";
    request.projectId = "p";
    request.groupId = "g";
    return request;
}

// Building a `std::string_view` from a null `const char*` is undefined, so a null field of the C
// struct becomes an empty view here.
std::string_view View(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

// Copies each C-style vector field by field into a `Request` and compares the whole token text. A
// refusal ends the test at that vector, and the trace names it by the token it should have given.
TEST(MakeToken, MatchesAnIndependentImplementation) {
    for (const token_vector& vector : kTokenVectors) {
        const mt_request& c = vector.request;
        SCOPED_TRACE(vector.token);
        Request request;
        // Both casts rely on the C struct's numbers for types and methods being the enumerators'
        // own values; renumbering one side alone would sign with the wrong type or method.
        request.type = static_cast<AppType>(c.type);
        request.method = static_cast<Method>(c.method);
        request.et = c.et;
        request.productId = View(c.product_id);
        request.deviceName = View(c.device_name);
        request.userId = View(c.user_id);
        request.projectId = View(c.project_id);
        request.groupId = View(c.group_id);
        request.key = View(c.key);
        const TokenResult result = MakeToken(request);
        ASSERT_TRUE(result.ok()) << Describe(result.refusal);
        EXPECT_EQ(result.token.text, vector.token);
    }
}

// The string to sign is et, method, res and version joined by newlines, with none at the end. The
// parts are returned unescaped: the signature ends in "==" here, while the token text writes each
// "=" as %3D.
TEST(MakeToken, ReturnsThePartsItSigned) {
    const TokenResult result = MakeToken(SampleRequest(AppType::MqttPassword, Method::Md5));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.token.stringToSign,
              "1697990400\nmd5\nproducts/TQ5378xxxx/devices/xxx-0001\n2018-10-31");
    EXPECT_EQ(result.token.res, "products/TQ5378xxxx/devices/xxx-0001");
    EXPECT_EQ(result.token.signature, "3zJnDh3IEZkS1v5qzlVPDw==");
    EXPECT_EQ(result.token.version, "2018-10-31");
    EXPECT_EQ(result.token.et, 1697990400u);
}

TEST(MakeToken, TrimsEveryFieldAndKeepsInnerSpaces) {
    Request padded = SampleRequest(AppType::MqttPassword, Method::Md5);
    padded.productId = " \tTQ5378xxxx\r\n";
    padded.deviceName = "  xxx-0001 ";
    // Adds white space to both ends of the key, which must still sign exactly as the bare key
    // does.
    const std::string key = "\n" + kPlaceholderKey + " ";
    padded.key = key;
    EXPECT_EQ(MakeToken(padded).token.text, test::kDefaultsToken);
    // Only the ends are trimmed, so "a b" keeps its inner space, and res holds it as a plain space
    // because escaping belongs to the token text.
    padded.deviceName = " a b ";
    EXPECT_EQ(MakeToken(padded).token.res, "products/TQ5378xxxx/devices/a b");
}

// Runs each case through `CheckRequest`, both forms of `Sign`, and `MakeToken`, which must agree
// on the code. A check added to one path alone would therefore fail here.
TEST(CheckRequest, RefusesWhatCannotMakeAProperTokenAndNamesTheField) {
    // The string to sign of the sample request with an empty device name has this many bytes.
    const std::size_t baseLength =
        std::string("1697990400\nmd5\nproducts/TQ5378xxxx/devices/\n2018-10-31").size();
    // With an empty device name the sample has 11 + 4 + 28 + 1 + 10 = 54 bytes to sign, which
    // leaves 511 - 54 = 457 for the name. One more "d" makes 512 and must be refused.
    const std::string longestDevice(kMaxStringToSignLength - baseLength, 'd');
    struct Case {
        // A plain function pointer, to which a lambda converts only if it captures nothing; that
        // is why the value is passed as an argument.
        void (*change)(Request&, const std::string&);
        std::string value;
        Refusal refusal;
    };
    const auto key = [](Request& r, const std::string& v) { r.key = v; };
    const auto device = [](Request& r, const std::string& v) { r.deviceName = v; };
    // Switches the type as well, since the sample's MQTT resource is built from product and device
    // and would leave the user id out.
    const auto user = [](Request& r, const std::string& v) {
        r.type = AppType::ApiUser;
        r.userId = v;
    };
    const auto group = [](Request& r, const std::string& v) {
        r.type = AppType::ApiGroup;
        r.groupId = v;
    };
    // An empty {} stands for an accepted request. Key lengths step from 80 to 84 because Base64
    // comes in groups of four. "cx==" has a proper length and alphabet but is not canonical: "x"
    // is 49, binary 110001, and its low four bits, which belong to no byte, are not zero. The name
    // with a zero byte needs its explicit length of 3, or the string would end at "a".
    const Case cases[] = {
        {key, "", {ProblemCode::EmptyKey, Field::Key}},
        {key, " \t", {ProblemCode::EmptyKey, Field::Key}},
        {key, std::string(80, 'A'), {}},
        {key, std::string(84, 'A'), {ProblemCode::KeyTooLong, Field::Key}},
        {key, std::string(200, 'A'), {ProblemCode::KeyTooLong, Field::Key}},
        {key, "YWJ", {ProblemCode::KeyNotBase64, Field::Key}},
        {key, "YW-j", {ProblemCode::KeyNotBase64, Field::Key}},
        {key, "YQ==YWJj", {ProblemCode::KeyNotBase64, Field::Key}},
        {key, "cx==", {ProblemCode::KeyNotBase64, Field::Key}},
        {device, "", {ProblemCode::EmptyIdentifier, Field::DeviceName}},
        {device, "   ", {ProblemCode::EmptyIdentifier, Field::DeviceName}},
        {device, "a/b", {ProblemCode::IdentifierHasSlash, Field::DeviceName}},
        {device, "a\nb", {ProblemCode::IdentifierNotText, Field::DeviceName}},
        {device, std::string("a\0b", 3), {ProblemCode::IdentifierNotText, Field::DeviceName}},
        {device, "\xff\xfe", {ProblemCode::IdentifierNotText, Field::DeviceName}},
        {device,
         "\xe8\xae",
         {ProblemCode::IdentifierNotText, Field::DeviceName}},  // a cut character
        {device, longestDevice, {}},                            // 511 bytes to sign
        {device, longestDevice + "d", {ProblemCode::StringToSignTooLong, Field::DeviceName}},
        {user, "", {ProblemCode::EmptyIdentifier, Field::UserId}},
        {user, "a/b", {ProblemCode::IdentifierHasSlash, Field::UserId}},
        {group, "", {ProblemCode::EmptyIdentifier, Field::GroupId}},
        {group, std::string(600, 'g'), {ProblemCode::StringToSignTooLong, Field::GroupId}},
        // The key itself where an identifier belongs would stand in res for anyone to read.
        {device,
         " " + std::string(kPlaceholderKey) + "\t",
         {ProblemCode::IdentifierIsKey, Field::DeviceName}},
        {group, std::string(kPlaceholderKey), {ProblemCode::IdentifierIsKey, Field::GroupId}},
        {device, std::string(kPlaceholderKey) + "x", {}},
    };
    for (const Case& c : cases) {
        // Shows at most 12 characters and the full size, which is enough to tell the runs of 80
        // and 84 "A" apart.
        SCOPED_TRACE(c.value.substr(0, 12) + " of " + std::to_string(c.value.size()));
        Request request = SampleRequest(AppType::MqttPassword, Method::Md5);
        c.change(request, c.value);
        const Refusal refusal = CheckRequest(request);
        EXPECT_EQ(refusal.code(), c.refusal.code()) << Describe(refusal);
        EXPECT_EQ(refusal.field, c.refusal.field) << Describe(refusal);
        Signature signature;
        EXPECT_EQ(Sign(request, signature).code(), c.refusal.code());
        EXPECT_EQ(MakeToken(request).refusal.code(), c.refusal.code());
        PreparedKey prepared;
        // A key that cannot be prepared is skipped, because signing with it reports an empty key
        // instead of the case's own code: "YWJ" would give `EmptyKey`, not `KeyNotBase64`.
        if (prepared.prepare(request.key).ok()) {
            EXPECT_EQ(Sign(request, prepared, signature).code(), c.refusal.code());
        }
    }

    Request request = SampleRequest(AppType::MqttPassword, Method::Md5);
    // An enumeration can hold a number that none of its enumerators has, for instance after a cast
    // from a C struct, so type and method are checked like any other field.
    request.type = static_cast<AppType>(7);
    EXPECT_EQ(CheckRequest(request).field, Field::Type);
    request = SampleRequest(AppType::MqttPassword, Method::Md5);
    request.method = static_cast<Method>(7);
    EXPECT_EQ(CheckRequest(request).field, Field::Method);
}

// A refusal carries a code and a field but no value, so its text is built from those and the
// limits. Only the first case fixes the whole text; the others look for a part of it.
TEST(Describe, NamesTheFieldAndTheLimitButNeverTheValue) {
    EXPECT_EQ(Describe({ProblemCode::EmptyIdentifier, Field::UserId}), "user_id: empty");
    EXPECT_NE(Describe({ProblemCode::KeyTooLong, Field::Key}).find("at most 80"),
              std::string::npos);
    EXPECT_NE(Describe({ProblemCode::StringToSignTooLong, Field::GroupId})
                  .find("group_id: string to sign too long"),
              std::string::npos);
    EXPECT_NE(Describe({ProblemCode::StringToSignTooLong, Field::GroupId}).find("511"),
              std::string::npos);
}

// The writers report the length without the terminating zero, but `WriteToken` and
// `WriteSignedToken` need room for it: a token of n bytes takes a capacity of n + 1.
TEST(Writers, FillTheCallersBufferExactlyOrTellHowLargeItMustBe) {
    const Request request = SampleRequest(AppType::ApiUser, Method::Sha1);
    Signature signature;
    ASSERT_TRUE(Sign(request, signature).ok());
    EXPECT_EQ(std::string(signature.text, signature.length), "oxslhJMLDE79+6rtqPwpBohqUA4=");
    const std::string expected = test::kUserToken;
    // Tries every capacity up to the first that is large enough. At `expected.size()` the text
    // would fit but its terminating zero would not, so that is still a refusal; only the last pass
    // succeeds.
    for (std::size_t capacity = 0; capacity <= expected.size() + 1; ++capacity) {
        char out[256];
        // "#" is a good marker because tokens write it as %23, so one found in the buffer was not
        // put there by the writer.
        std::memset(out, '#', sizeof out);
        std::size_t length = 0;
        const Refusal refusal = WriteToken(request, signature, out, capacity, &length);
        EXPECT_EQ(length, expected.size());
        if (capacity <= expected.size()) {
            EXPECT_EQ(refusal.code(), ProblemCode::BufferTooSmall);
            EXPECT_EQ(out[0], '#') << "nothing may be written to a buffer that is too small";
        } else {
            EXPECT_TRUE(refusal.ok());
            // Reads up to the first zero byte, so this also checks that the text is terminated.
            EXPECT_EQ(std::string(out), expected);
            EXPECT_EQ(out[capacity], '#') << "nothing past the capacity";
        }
    }
    char out[64];
    std::size_t length = 0;
    ASSERT_TRUE(WriteStringToSign(request, out, sizeof out, &length).ok());
    EXPECT_EQ(std::string(out, length), "1697990400\nsha1\nuserid/42\n2020-05-29");
    ASSERT_TRUE(WriteResource(request, out, sizeof out, &length).ok());
    EXPECT_EQ(std::string(out, length), "userid/42");
    // A null buffer with capacity 0 is a permitted way to ask for the length alone.
    EXPECT_EQ(WriteResource(request, nullptr, 0, &length).code(), ProblemCode::BufferTooSmall);
    EXPECT_EQ(length, 9u);

    // With a key prepared: the length asked for with no buffer, then the token in one just large
    // enough.
    PreparedKey key;
    ASSERT_TRUE(key.prepare(request.key).ok());
    EXPECT_EQ(WriteSignedToken(request, key, nullptr, 0, &length).code(),
              ProblemCode::BufferTooSmall);
    ASSERT_EQ(length, expected.size());
    std::string signedToken(length + 1, '#');
    // One byte short, for the terminating zero. The refused call stores the token's length again,
    // so `length + 1` below is still the right capacity.
    EXPECT_EQ(WriteSignedToken(request, key, signedToken.data(), length, &length).code(),
              ProblemCode::BufferTooSmall);
    ASSERT_TRUE(WriteSignedToken(request, key, signedToken.data(), length + 1, &length).ok());
    // The string's own size counts the terminating zero, so it is compared through `c_str()`,
    // which stops there.
    EXPECT_EQ(signedToken.c_str(), expected);
}

TEST(WriteTokenTexts, LaysOutMakeTokensPartsAndTheLongestFitsItsBound) {
    // Identifiers of escaped bytes alone that make the longest string to sign, and the largest
    // et: the longest token text there is (but for the signature's escapes).
    Request request = SampleRequest(AppType::MqttPassword, Method::Sha256);
    request.et = 4294967295u;
    // 232 is the most that fits twice: 11 bytes for et and its newline, 7 for the method and its
    // newline, 18 + 464 for res, then 11 for a newline and the version, 511 in all. Each "+"
    // becomes the three bytes %2B in the token.
    const std::string plus(232, '+');
    request.productId = plus;
    request.deviceName = plus;
    const TokenResult made = MakeToken(request);
    ASSERT_TRUE(made.ok()) << Describe(made.refusal);
    ASSERT_EQ(made.token.stringToSign.size(), kMaxStringToSignLength);
    EXPECT_LE(made.token.text.size(), kMaxTokenLength);

    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared key" : "key text");
        PreparedKey key;
        ASSERT_TRUE(key.prepare(request.key).ok());
        std::string out(kMaxTokenTextsLength, '#');
        TokenTexts texts;
        // Captures the request by reference, so the changes made to it further down reach the next
        // call.
        const auto write = [&](std::size_t capacity) {
            return prepared ? WriteTokenTexts(request, key, out.data(), capacity, texts)
                            : WriteTokenTexts(request, out.data(), capacity, texts);
        };
        ASSERT_TRUE(write(out.size()).ok());
        EXPECT_EQ(texts.text, made.token.text);
        EXPECT_EQ(texts.res, made.token.res);
        EXPECT_EQ(texts.stringToSign, made.token.stringToSign);
        EXPECT_EQ(texts.signature, made.token.signature);
        std::size_t total = 0;
        for (const std::string_view text :
             {texts.text, texts.res, texts.stringToSign, texts.signature}) {
            // Each view must point into the buffer; this also keeps the subtraction below from
            // going negative before its conversion to an unsigned size.
            ASSERT_GE(text.data(), out.data());
            total =
                std::max(total, static_cast<std::size_t>(text.data() + text.size() - out.data()));
        }
        // The end of the furthest text is the space really used. The byte there is untouched, so
        // no terminating zero follows that text, and a capacity one byte smaller must be refused.
        EXPECT_EQ(out[total], '#') << "nothing past the texts";
        EXPECT_EQ(write(total - 1).code(), ProblemCode::BufferTooSmall);
        const std::string longer = plus + "+";
        request.deviceName = longer;
        const Refusal tooLong = write(out.size());
        EXPECT_EQ(tooLong.code(), ProblemCode::StringToSignTooLong);
        EXPECT_EQ(tooLong.field, Field::DeviceName);
        // Put back before `longer` goes out of scope, and so that the second pass starts from the
        // same request.
        request.deviceName = plus;
        request.key = "";
        // With a prepared key the request's own key text is not consulted, so leaving it empty
        // matters only to the other overload.
        EXPECT_EQ(write(out.size()).code(), prepared ? ProblemCode::Ok : ProblemCode::EmptyKey);
        request.key = kPlaceholderKey;
    }
}

TEST(PreparedKey, SignsAsItsKeyTextAndHoldsNoKeyAfterARefusal) {
    const std::string otherKey = "b3RoZXIta2V5";
    // Gives the signature or the refusal as one string, so that both ways of signing can be
    // compared directly. A null key means signing with the request's key text.
    const auto signatureWith = [](const Request& request, const PreparedKey* key) {
        Signature signature;
        const Refusal refusal =
            key != nullptr ? Sign(request, *key, signature) : Sign(request, signature);
        return refusal.ok() ? std::string(signature.text, signature.length)
                            : "refused: " + Describe(refusal);
    };
    PreparedKey key;
    Request request = SampleRequest(AppType::ApiGroup, Method::Md5);
    EXPECT_FALSE(key.ready());
    // The request does hold a valid key here, yet an unprepared key is refused and does not fall
    // back on it.
    EXPECT_EQ(signatureWith(request, &key), "refused: key: empty");

    // Prepared once and then used for every method in the table: preparation is not tied to a
    // digest.
    ASSERT_TRUE(key.prepare(kPlaceholderKey).ok());
    for (const MethodInfo& method : kMethods) {
        request.method = method.method;
        EXPECT_EQ(signatureWith(request, &key), signatureWith(request, nullptr));
    }
    // Preparing again replaces the earlier key, and white space around the text is trimmed as it
    // is for a request.
    ASSERT_TRUE(key.prepare(" " + otherKey + "\n").ok());
    request.key = otherKey;
    EXPECT_EQ(signatureWith(request, &key), signatureWith(request, nullptr));

    // A failed preparation must also drop the key held before, or later calls would go on signing
    // with a key the caller meant to replace.
    EXPECT_EQ(key.prepare("not Base64").code(), ProblemCode::KeyNotBase64);
    EXPECT_FALSE(key.ready());
    EXPECT_EQ(signatureWith(request, &key), "refused: key: empty");
}

TEST(DecodeKey, GivesTheKeysBytesOrLeavesNoneOfThem) {
    std::uint8_t key[kMaxKeyBytes];
    std::size_t size = 0;
    // Two whole groups give six bytes and the padded "R0g=" gives two more, eight in all.
    ASSERT_TRUE(DecodeKey(" QUJDREVGR0g= \n", key, size).ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key), size), "ABCDEFGH");

    // Refused where a group, whole or padded, is not Base64, after groups before it were decoded.
    for (const char* text : {"QUJDREVG!0hJ", "QUJDREVGR0hJ!A==", "QUJDREVGR0g?"}) {
        SCOPED_TRACE(text);
        // A nonzero fill lets the check below tell wiped bytes from bytes never touched: the whole
        // array must be zero, not just the part already decoded.
        std::memset(key, 0x5A, sizeof key);
        EXPECT_EQ(DecodeKey(text, key, size).code(), ProblemCode::KeyNotBase64);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(
            std::all_of(std::begin(key), std::end(key), [](std::uint8_t b) { return b == 0; }));
    }
}

// "%" is itself escaped, so "%41" becomes "%2541" and decodes back to "%41" rather than "A". Bytes
// of characters outside ASCII pass through unchanged.
TEST(EscapeTokenField, EscapesSevenBytesOnceAndPassesTheRestThrough) {
    const std::pair<std::string, std::string> cases[] = {
        {"+ /%#&=", "%2B%20%2F%25%23%26%3D"},
        {"%41", "%2541"},
        {"a b", "a%20b"},
        {"AZaz09-_.~!*()", "AZaz09-_.~!*()"},
        {"\xe8\xae\xbe\xe5\xa4\x87-01", "\xe8\xae\xbe\xe5\xa4\x87-01"},  // "设备-01" unchanged
        {"", ""},
    };
    std::string reused = "what the string held before";
    for (const auto& [plain, escaped] : cases) {
        EXPECT_EQ(EscapeTokenField(plain), escaped);
        EscapeTokenField(plain, reused);
        EXPECT_EQ(reused, escaped);  // replaced, not appended to
    }
}

// Names match by exact case and an unknown one gives no value, not a default. The 28 is the Base64
// length of SHA-1's 20 bytes: seven groups of four.
TEST(Tables, LookUpByExactName) {
    EXPECT_EQ(MethodFromName("sha256"), Method::Sha256);
    EXPECT_EQ(MethodFromName("SHA256"), std::nullopt);
    EXPECT_EQ(AppTypeFromName("group"), AppType::ApiGroup);
    EXPECT_EQ(AppTypeFromName(""), std::nullopt);
    EXPECT_EQ(InfoOf(AppType::ApiUser).version, "2020-05-29");
    EXPECT_EQ(InfoOf(Method::Sha1).signatureLength, 28u);
}

TEST(TrimText, TrimsTheSixWhiteSpaceBytesFromBothEndsOnly) {
    EXPECT_EQ(TrimText(" \t\n\v\f\ra b\r\n "), "a b");
    EXPECT_EQ(TrimText(" \t "), "");
    EXPECT_EQ(TrimText("\xe8\xae\xbe "), "\xe8\xae\xbe");
}

#if !defined(__SANITIZE_ADDRESS__)
// The secrets a signature leaves on the stack: after Sign returns, the stack it used below its
// caller must hold neither the decoded key nor the key XORed into either HMAC pad. Everything
// here lives in static storage, so that the test itself leaves no copy of a secret on the stack.
// (The address sanitizer moves frames elsewhere, so this runs in the plain build. Registers
// are beyond what code can wipe; the test binary binds its symbols at load so that the dynamic
// loader does not copy them to the stack.)
constexpr std::size_t kScannedStack = 16 * 1024;
// The copy is searched in place of the stack itself, so the calls made by the search and the
// assertions cannot disturb what was captured.
unsigned char g_stackImage[kScannedStack];

// base64 of the 32 bytes "MIRAVEL-SECRET-KEY-BYTES-0123456", distinctive on any stack.
constexpr char kSecretKeyText[] = "TUlSQVZFTC1TRUNSRVQtS0VZLUJZVEVTLTAxMjM0NTY=";
constexpr char kSecretKeyBytes[] = "MIRAVEL-SECRET-KEY-BYTES-0123456";
constexpr std::size_t kSecretPrefix = 16;  // a match of 16 bytes is no accident
// One row for the plain key and one for each HMAC pad, all filled at the start of the test below.
unsigned char g_secrets[3][kSecretPrefix];

// Kept out of line so that its frame, with the signature and the prepared key, lies below the
// test's own and is given up on return; inlined, those objects would become part of the test's
// frame, which the capture does not read.
__attribute__((noinline)) Refusal SignOnTheStack(const Request& request, bool prepared) {
    Signature signature;
    if (prepared) {
        PreparedKey key;
        const Refusal refusal = key.prepare(request.key);
        return refusal.ok() ? Sign(request, key, signature) : refusal;
    }
    return Sign(request, signature);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Reads, on purpose, what the previous call left where this frame now lies.
__attribute__((noinline)) void CaptureStackBelow() {
    // Must stay uninitialized, since an initializer would overwrite the very bytes to be read, and
    // volatile keeps the compiler from dropping the reads.
    volatile unsigned char stack[kScannedStack];
    for (std::size_t i = 0; i < kScannedStack; ++i) {
        g_stackImage[i] = stack[i];
    }
}
#pragma GCC diagnostic pop

bool StackImageHolds(const unsigned char* secret) {
    return std::search(g_stackImage, g_stackImage + kScannedStack, secret,
                       secret + kSecretPrefix) != g_stackImage + kScannedStack;
}

TEST(Sign, LeavesNoKeyMaterialOnTheStack) {
    // Zero leaves the key as it is; the other two are HMAC's inner and outer pad bytes. "M" is
    // 0x4D, so the rows start with 0x4D, 0x7B and 0x11. A 32-byte key is shorter than the 64-byte
    // block of these digests, so HMAC pads it directly without hashing it first.
    const unsigned char pads[3] = {0, 0x36, 0x5C};
    for (std::size_t s = 0; s < 3; ++s) {
        for (std::size_t i = 0; i < kSecretPrefix; ++i) {
            g_secrets[s][i] = static_cast<unsigned char>(kSecretKeyBytes[i]) ^ pads[s];
        }
    }
    for (const Method method : {Method::Md5, Method::Sha1, Method::Sha256}) {
        // Covers success and refusal for both kinds of key, because a path that returns early has
        // to wipe the key too.
        for (const auto& [refused, prepared] :
             {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
            SCOPED_TRACE(std::string(InfoOf(method).name) + (refused ? " refused" : "") +
                         (prepared ? " prepared" : ""));
            Request request = SampleRequest(AppType::MqttPassword, method);
            request.key = kSecretKeyText;
            // A string to sign that is too long is refused after the key was checked.
            const std::string longDevice(600, 'd');
            if (refused) {
                request.deviceName = longDevice;
            }
            EXPECT_EQ(SignOnTheStack(request, prepared).ok(), !refused);
            // Has to follow the signing call closely: further calls in between would reuse that
            // stack and could overwrite a leftover secret before it is seen.
            CaptureStackBelow();
            for (const unsigned char* secret : g_secrets) {
                // XORing the first byte with "M" gives the pad back, printed in decimal: 0, 54 or
                // 92.
                EXPECT_FALSE(StackImageHolds(secret)) << "pad " << int(secret[0] ^ 'M');
            }
        }
    }
}
#endif

}  // namespace
}  // namespace miraveltoken
