// Digests and HMACs against OpenSSL over random keys, lengths around block edges and pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <miraveltoken/token.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

#include "hex.h"
#include "hmac.h"  // private: the engine's own digests and HMAC
#include "sample_tokens.h"
#include "sha_x86.h"

namespace miraveltoken::detail {
namespace {

using test::Bytes;
using test::Hex;

// Lengths where the padding and the block loop change course, and a few between them.
std::vector<std::size_t> InterestingLengths() {
    std::vector<std::size_t> lengths;
    // Nine is the 0x80 byte plus the eight-byte length that these hashes append, so edge - 9 is
    // the longest message whose padding still ends at that edge. Edge 64 gives 55 to 65. For edge
    // 0 the check keeps the unsigned subtraction from wrapping, and only 0 and 1 come out.
    for (std::size_t edge : {0, 64, 128, 192, 512}) {
        for (std::size_t delta = 0; delta <= 10; ++delta) {
            if (edge + delta >= 9) {
                lengths.push_back(edge + delta - 9);  // nine short of the edge to one past it
            }
        }
    }
    lengths.push_back(1000);
    return lengths;
}

// Advances the caller's generator, so adding or moving a call changes the data of each later one.
// The tests use fixed seeds, so a failure repeats with the same standard library.
std::string RandomBytes(std::mt19937& random, std::size_t n) {
    // Drawn as int, because uniform_int_distribution is not defined for character types.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(n, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(byte(random));
    }
    return bytes;
}

std::string OurDigestInRandomPieces(const HashClass& hashClass, std::mt19937& random,
                                    const std::string& message) {
    Hasher hasher(hashClass);
    std::size_t offset = 0;
    // An empty message skips the loop, so finish is then called with no update before it, whereas
    // OurDigest makes one empty update.
    while (offset < message.size()) {
        // Zero is included, so empty updates occur in mid-message. 130 is past two 64-byte blocks,
        // so one piece can complete a partial block, fill a whole one and leave a rest.
        std::uniform_int_distribution<std::size_t> piece(0, 130);
        const std::size_t len = std::min(piece(random), message.size() - offset);
        hasher.update(Bytes(message) + offset, len);
        offset += len;
    }
    std::uint8_t digest[Hasher::kMaxDigestSize];
    hasher.finish(digest);
    return Hex(digest, hashClass.digestSize);
}

std::string OpenSslDigest(const EVP_MD* md, const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(message.data(), message.size(), digest, &len, md, nullptr);
    return Hex(digest, len);
}

std::string OpenSslHmac(const EVP_MD* md, const std::string& key, const std::string& message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // std::string::data() is not null even for an empty key, so OpenSSL gets a real key of length
    // zero.
    HMAC(md, key.data(), static_cast<int>(key.size()), Bytes(message), message.size(), mac, &len);
    return Hex(mac, len);
}

std::string OurHmac(const HashClass& hashClass, const std::string& key,
                    const std::string& message) {
    std::uint8_t mac[Hasher::kMaxDigestSize];
    Hmac hmac(hashClass, Bytes(key), key.size());
    hmac.update(Bytes(message), message.size());
    // Both arguments are evaluated before Hex reads the buffer, so the MAC is in place whichever
    // of them comes first.
    return Hex(mac, hmac.finish(mac));
}

std::string OurDigest(const HashClass& hashClass, const std::string& message) {
    Hasher hasher(hashClass);
    hasher.update(Bytes(message), message.size());
    std::uint8_t digest[Hasher::kMaxDigestSize];
    hasher.finish(digest);
    return Hex(digest, hashClass.digestSize);
}

// The hash class is held by value, so an entry can carry its own compression without changing the
// engine's constants. The peer is OpenSSL's algorithm for the same hash.
struct Implementation {
    std::string name;
    HashClass hashClass;
    const EVP_MD* peer;
};

// Every compression the engine has: the ones a build picks at run time, the portable ones, and
// the SHA-extension ones where this processor has them.
std::vector<Implementation> Implementations() {
    std::vector<Implementation> all = {
        {"md5", kMd5, EVP_md5()},
        {"sha1", kSha1, EVP_sha1()},
        {"sha256", kSha256, EVP_sha256()},
        {"sha1 portable", kSha1Portable, EVP_sha1()},
        {"sha256 portable", kSha256Portable, EVP_sha256()},
    };
#if MIRAVELTOKEN_SHA_EXTENSIONS
    if (HasShaExtensions()) {
        // Only the compression function is replaced; everything else stays as in the portable
        // class, so a mismatch points at the extension code.
        HashClass sha1 = kSha1Portable;
        sha1.compress = Sha1ShaExtensions;
        HashClass sha256 = kSha256Portable;
        sha256.compress = Sha256ShaExtensions;
        all.push_back({"sha1 extensions", sha1, EVP_sha1()});
        all.push_back({"sha256 extensions", sha256, EVP_sha256()});
    } else {
        std::printf("This processor has no SHA extensions: their code is not tested here.\n");
    }
#endif
    return all;
}

// OpenSSL's digest is computed once for a message and compared with a single update and with
// random pieces, so a buffering error can be told from a wrong compression.
TEST(OpenSslOracle, EveryCompressionAgreesAtEveryLengthWholeAndInPieces) {
    std::mt19937 random(20231023);
    // With 64-byte blocks this makes 4 * 64 + 2 = 258 entries, filled with 0 to 257, which ends
    // one past the fourth edge.
    std::vector<std::size_t> lengths(4 * Hasher::kBlockSize + 2);
    std::iota(lengths.begin(), lengths.end(), 0);
    lengths.insert(lengths.end(), {1000, 4096, 65537});
    for (const Implementation& implementation : Implementations()) {
        for (const std::size_t length : lengths) {
            const std::string message = RandomBytes(random, length);
            SCOPED_TRACE(implementation.name + ", length " + std::to_string(length));
            const std::string expected = OpenSslDigest(implementation.peer, message);
            EXPECT_EQ(OurDigest(implementation.hashClass, message), expected);
            EXPECT_EQ(OurDigestInRandomPieces(implementation.hashClass, random, message), expected);
        }
    }
}

TEST(OpenSslOracle, HmacsAgreeForRandomKeysAndMessages) {
    std::mt19937 random(1697990400);
    // Up to 140 bytes covers the empty key, keys within a block, and longer ones that HMAC hashes
    // before use.
    std::uniform_int_distribution<std::size_t> keyLength(0, 140);
    // There are 2 + 4 * 11 + 1 = 47 lengths, each tried with four fresh pairs of key and message.
    for (std::size_t length : InterestingLengths()) {
        for (int round = 0; round < 4; ++round) {
            const std::string key = RandomBytes(random, keyLength(random));
            const std::string message = RandomBytes(random, length);
            SCOPED_TRACE("key " + std::to_string(key.size()) + " message " +
                         std::to_string(length));
            EXPECT_EQ(OurHmac(kMd5, key, message), OpenSslHmac(EVP_md5(), key, message));
            EXPECT_EQ(OurHmac(kSha1, key, message), OpenSslHmac(EVP_sha1(), key, message));
            EXPECT_EQ(OurHmac(kSha256, key, message), OpenSslHmac(EVP_sha256(), key, message));
        }
    }
}

}  // namespace
}  // namespace miraveltoken::detail

namespace miraveltoken {
namespace {

using test::Bytes;

// One piece of an identifier or key, and whether the engine must accept a field made of it.
struct Piece {
    std::string text;
    bool valid;
};

// The pieces are joined in random order, so a bad one must stay bad whatever stands beside it. The
// newline sits between letters, where trimming cannot remove it, and no piece starts with a UTF-8
// continuation byte that could complete the cut character.
const Piece kIdentifierPieces[] = {
    {"a", true},
    {"TQ5378xxxx", true},
    {"\xe8\xae\xbe\xe5\xa4\x87", true},  // "设备"
    {"a b", true},
    {"+%#&=", true},
    {"%41", true},
    {"~!*()'", true},
    {std::string(120, 'x'), true},
    {"/", false},
    {"a\nb", false},
    {std::string(1, '\0'), false},
    {"\x7f", false},
    {"\xff", false},
    {"\xe8\xae", false},  // a cut character
};

// Reference token built from the request's fields without the engine: OpenSSL's HMAC and
// Base64, and escaping written out here from the published rule.
std::string Escaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        // Seven characters are escaped and other bytes, UTF-8 included, pass unchanged: "a b"
        // becomes "a%20b" and "%41" becomes "%2541".
        if (std::string_view("+ /%#&=").find(c) != std::string_view::npos) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            escaped += hex;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string OpenSslBase64(const unsigned char* bytes, std::size_t n) {
    // EVP_EncodeBlock writes four characters for each group of up to three bytes, and then a
    // terminating zero: 16 bytes need 4 * 6 + 1 = 25. The resize drops that zero.
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(n));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// Expects well-formed, trimmed Base64 of at least two characters, because it looks at the last two
// for padding.
std::string OpenSslKeyBytes(const std::string& keyText) {
    std::string bytes(keyText.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       Bytes(keyText), static_cast<int>(keyText.size()));
    // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are taken off here: "YQ=="
    // gives 3 - 2 = 1 byte.
    const std::size_t padding = std::count(keyText.end() - 2, keyText.end(), '=');
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

// Each round predicts from the pieces it drew whether the request must be accepted. A refusal must
// come out the same with a prepared key; an accepted request must match the reference token byte
// for byte, then parse and verify.
TEST(TokenProperty, EveryAcceptedRequestMatchesTheReferenceAndReadsBackWellFormed) {
    std::mt19937 random(4294915200u);
    // Gives an index from 0 to n - 1, so n must be at least 1.
    const auto pick = [&random](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const char* whiteSpace[] = {"", "", " ", "\t", "\r\n"};
    // Reports through its argument whether the field must be accepted: it needs at least one
    // piece, and one bad piece spoils it. White space added around the text does not count.
    const auto identifier = [&](bool& valid) {
        std::string text;
        const std::size_t pieces = pick(4);  // zero pieces: an empty identifier
        valid = pieces > 0;
        for (std::size_t i = 0; i < pieces; ++i) {
            const Piece& piece = kIdentifierPieces[pick(std::size(kIdentifierPieces))];
            text += piece.text;
            valid = valid && piece.valid;
        }
        return whiteSpace[pick(std::size(whiteSpace))] + text + whiteSpace[pick(2)];
    };
    const std::uint32_t expiries[] = {0, 1, 1697990400, 4294967295u};
    std::size_t accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string ids[5];
        bool idValid[5];
        for (int i = 0; i < 5; ++i) {
            ids[i] = identifier(idValid[i]);
        }
        const AppTypeInfo& type = kAppTypes[pick(std::size(kAppTypes))];
        const MethodInfo& method = kMethods[pick(std::size(kMethods))];
        std::string keyText = test::kPlaceholderKey;
        bool keyValid = true;
        // One draw in six makes a random good key and one takes a text that must be refused; the
        // other four keep the placeholder key.
        switch (pick(6)) {
            case 0: {
                // The length runs from 1 to kMaxKeyBytes, so the shortest and the longest
                // acceptable key can both come up.
                const std::string bytes = detail::RandomBytes(random, 1 + pick(kMaxKeyBytes));
                keyText = OpenSslBase64(Bytes(bytes), bytes.size());
                break;
            }
            case 1:
                // These are an empty text, a blank, a length that is no multiple of four, leftover
                // bits that are not zero ("cx=="), 84 characters that decode to 63 bytes, and a
                // "-" from the URL-safe alphabet.
                keyText = std::vector<std::string>{"",    " ", "YWJ", "cx==", std::string(84, 'A'),
                                                   "YW-j"}[pick(6)];
                keyValid = false;
                break;
            default:
                break;
        }
        Request request;
        request.type = type.type;
        request.method = method.method;
        request.et = pick(2) ? expiries[pick(4)] : static_cast<std::uint32_t>(random());
        // All five are filled whatever the type, so a bad value in a field that the type does not
        // use must not cause a refusal.
        request.productId = ids[0];
        request.deviceName = ids[1];
        request.userId = ids[2];
        request.projectId = ids[3];
        request.groupId = ids[4];
        request.key = keyText;

        // The reference's view of the request.
        const auto trimmed = [](const std::string& text) { return std::string(TrimText(text)); };
        // Turns a field into its place in ids. This relies on the enumerators from ProductId
        // onwards following the order in which the request was filled above.
        const auto index = [](Field field) {
            return static_cast<int>(field) - static_cast<int>(Field::ProductId);
        };
        std::string res = std::string(type.head) + trimmed(ids[index(type.first)]);
        bool idsValid = idValid[index(type.first)];
        if (type.second != Field::None) {
            res += std::string(type.middle) + trimmed(ids[index(type.second)]);
            idsValid = idsValid && idValid[index(type.second)];
        }
        // The string signed has four lines: expiry, method, resource and version. The limit
        // applies to the whole of it, so identifiers that are each valid can still add up to a
        // refusal.
        const std::string toSign = std::to_string(request.et) + "\n" + std::string(method.name) +
                                   "\n" + res + "\n" + std::string(type.version);
        const bool valid = idsValid && keyValid && toSign.size() <= kMaxStringToSignLength;

        const TokenResult result = MakeToken(request);
        SCOPED_TRACE(res + " key " + keyText.substr(0, 8));
        ASSERT_EQ(result.ok(), valid) << Describe(result.refusal);
        // The same request signed with the key prepared once.
        PreparedKey prepared;
        ASSERT_EQ(prepared.prepare(keyText).ok(), keyValid);
        std::vector<char> written(4 * kMaxStringToSignLength);
        std::size_t writtenLength = 0;
        const Refusal preparedRefusal =
            WriteSignedToken(request, prepared, written.data(), written.size(), &writtenLength);
        if (!result.ok()) {
            EXPECT_NE(result.refusal.field, Field::None);
            EXPECT_FALSE(NameOf(result.refusal.field).empty());
            // With a bad key, prepare has already failed and there is no usable prepared key, so
            // the two refusals are compared only when the key was good.
            if (keyValid) {
                EXPECT_EQ(preparedRefusal.code(), result.refusal.code());
                EXPECT_EQ(preparedRefusal.field, result.refusal.field);
            }
            continue;
        }
        ++accepted;
        const std::string key = OpenSslKeyBytes(std::string(TrimText(keyText)));
        // Whatever is neither MD5 nor SHA-1 is taken as SHA-256, so a new entry in kMethods needs
        // its own branch here.
        const EVP_MD* md = method.method == Method::Md5    ? EVP_md5()
                           : method.method == Method::Sha1 ? EVP_sha1()
                                                           : EVP_sha256();
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int macLength = 0;
        HMAC(md, key.data(), static_cast<int>(key.size()), Bytes(toSign), toSign.size(), mac,
             &macLength);
        const std::string signature = OpenSslBase64(mac, macLength);
        // The Base64 signature can hold "+", "/" and "=", so it is escaped as the resource is. The
        // comparison also fixes the order of the fields.
        const std::string expected = "version=" + std::string(type.version) +
                                     "&res=" + Escaped(res) + "&et=" + std::to_string(request.et) +
                                     "&method=" + std::string(method.name) +
                                     "&sign=" + Escaped(signature);
        ASSERT_EQ(result.token.text, expected);
        ASSERT_TRUE(preparedRefusal.ok()) << Describe(preparedRefusal);
        EXPECT_EQ(std::string(written.data(), writtenLength), expected);
        const TokenResult withPrepared = MakeToken(request, prepared);
        EXPECT_EQ(withPrepared.token.text, expected);
        EXPECT_EQ(withPrepared.token.res, result.token.res);
        EXPECT_EQ(withPrepared.token.stringToSign, toSign);
        EXPECT_EQ(result.token.stringToSign, toSign);
        EXPECT_EQ(result.token.signature, signature);

        // Reading must undo the escaping: the resource and signature come back as they were before
        // Escaped.
        const ParsedToken parsed = ParseToken(result.token.text);
        ASSERT_TRUE(parsed.wellFormed()) << DescribeProblem(parsed.problems[0], result.token.text);
        EXPECT_EQ(parsed.fields.res, res);
        EXPECT_EQ(parsed.fields.sign, signature);
        // Verified at time 0, because et can be 0 or 1 and a later time would find such tokens
        // expired.
        EXPECT_EQ(Verify(result.token.text, OneKey(keyText), 0).verdict, Verdict::Accepted);
    }
    // Without this floor, a generator that made almost only bad requests would let the test pass
    // while checking little. It asks for more than one round in ten.
    EXPECT_GT(accepted, 300u) << "the generator must make enough valid requests";
}

}  // namespace
}  // namespace miraveltoken
