// HMAC against RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256), and its key padding rule.
#include <gtest/gtest.h>

#include <string>

#include "hex.h"
#include "hmac.h"  // private: the engine's own HMAC

namespace miraveltoken::detail {
namespace {

using test::Bytes;
using test::FromHex;
using test::Hex;

// Checks the engine's HMAC against known vectors, and against itself for keys that differ only in
// trailing zeros. A vector's key is decoded from hex, signed with in the order construct, update
// twice, finish, and the result compared as hex. Both tests go through one signing helper, so they
// cover the split update as well.
std::string Repeat(const char* hexByte, int times) {
    std::string hex;
    for (int i = 0; i < times; ++i) {
        hex += hexByte;
    }
    return hex;
}

// The method name must be one that MethodFromName knows, since its result is dereferenced
// unchecked.
std::string Sign(const std::string& method, const std::string& key, const std::string& message) {
    Hmac mac(HashClassOf(*MethodFromName(method)), Bytes(key), key.size());
    // In two pieces, so that the three-phase update is part of every vector.
    const std::size_t half = message.size() / 2;
    // The half rounds down, so an odd length puts the extra byte in the second piece; "Hi There"
    // splits into 4 and 4.
    mac.update(Bytes(message), half);
    mac.update(Bytes(message) + half, message.size() - half);
    // 32 bytes hold a SHA-256 MAC, the longest of the three; finish returns the size, so MD5
    // prints 32 digits and SHA-1 prints 40.
    std::uint8_t out[32];
    const std::size_t size = mac.finish(out);
    return Hex(out, size);
}

// The message holds raw bytes, while keyHex and mac are hex. mac must be in lower case, because
// Hex prints it so and the comparison is exact.
struct RfcCase {
    const char* method;
    std::string keyHex;
    std::string message;
    const char* mac;
};

// These two strings must stay above the table, which copies them while the file's globals are
// initialized in order.
const std::string kJefeMessage = "what do ya want for nothing?";
const std::string kIncreasingKey = "0102030405060708090a0b0c0d0e0f10111213141516171819";

const RfcCase kRfcCases[] = {
    {"md5", Repeat("0b", 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"md5", "4a656665", kJefeMessage, "750c783e6ab0b503eaa86e310a5db738"},
    {"md5", Repeat("aa", 16), FromHex(Repeat("dd", 50)), "56be34521d144c88dbb8c733f0e8b3f6"},
    {"md5", kIncreasingKey, FromHex(Repeat("cd", 50)), "697eaf0aca3a3aea3a75164746ffaa79"},
    {"md5", Repeat("0c", 16), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
    {"md5", Repeat("aa", 80), "Test Using Larger Than Block-Size Key - Hash Key First",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"sha1", Repeat("0b", 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"sha1", "4a656665", kJefeMessage, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"sha1", Repeat("aa", 20), FromHex(Repeat("dd", 50)),
     "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"sha1", kIncreasingKey, FromHex(Repeat("cd", 50)), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"sha1", Repeat("aa", 80),
     "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {"sha256", Repeat("0b", 20), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"sha256", "4a656665", kJefeMessage,
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"sha256", Repeat("aa", 20), FromHex(Repeat("dd", 50)),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"sha256", kIncreasingKey, FromHex(Repeat("cd", 50)),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"sha256", Repeat("aa", 131), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};

TEST(Hmac, MeetsTheRfcVectors) {
    for (const RfcCase& c : kRfcCases) {
        SCOPED_TRACE(std::string(c.method) + " key " + c.keyHex.substr(0, 16));
        EXPECT_EQ(Sign(c.method, FromHex(c.keyHex), c.message), c.mac);
    }
}

// Keys are zero-padded to a block, so trailing zero bytes within the block change nothing.
TEST(Hmac, TrailingZeroBytesWithinABlockLeaveTheMacUnchanged) {
    const std::string message = "1697990400\nmd5\nuserid/42\n2020-05-29";
    for (const char* method : {"md5", "sha1", "sha256"}) {
        SCOPED_TRACE(method);
        // An empty key and a single zero byte both pad to a block of nothing but zeros.
        EXPECT_EQ(Sign(method, "", message), Sign(method, std::string(1, '\0'), message));
        // The explicit length 6 keeps the three zeros, which a plain C string would lose at the
        // first.
        EXPECT_EQ(Sign(method, "key", message), Sign(method, std::string("key\0\0\0", 6), message));
        // 60 + 4 is exactly 64, the block size of all three hashes. One more zero would make the
        // key longer than a block, so it would be hashed first and the MACs would differ.
        EXPECT_EQ(Sign(method, std::string(60, 'k'), message),
                  Sign(method, std::string(60, 'k') + std::string(4, '\0'), message));
    }
}

}  // namespace
}  // namespace miraveltoken::detail
