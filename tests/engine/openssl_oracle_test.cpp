// Digests and HMACs against OpenSSL over random keys, lengths around block edges and pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "hex.h"
#include "hmac.h"

namespace miravel {
namespace {

using test::Bytes;
using test::Hex;

// Lengths where the padding and the block loop change course, and a few between them.
std::vector<std::size_t> InterestingLengths() {
    std::vector<std::size_t> lengths;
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

std::string RandomBytes(std::mt19937& random, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(n, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(byte(random));
    }
    return bytes;
}

template <class Hasher>
std::string OurDigestInRandomPieces(std::mt19937& random, const std::string& message) {
    Hasher hasher;
    std::size_t offset = 0;
    while (offset < message.size()) {
        std::uniform_int_distribution<std::size_t> piece(0, 130);
        const std::size_t len = std::min(piece(random), message.size() - offset);
        hasher.update(Bytes(message) + offset, len);
        offset += len;
    }
    std::uint8_t digest[Hasher::kDigestSize];
    hasher.finish(digest);
    return Hex(digest, sizeof digest);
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
    HMAC(md, key.data(), static_cast<int>(key.size()), Bytes(message), message.size(), mac, &len);
    return Hex(mac, len);
}

template <class Hasher>
std::string OurHmac(const std::string& key, const std::string& message) {
    std::uint8_t mac[Hasher::kDigestSize];
    HmacSign<Hasher>(Bytes(key), key.size(), Bytes(message), message.size(), mac);
    return Hex(mac, sizeof mac);
}

TEST(OpenSslOracle, DigestsAgreeForEveryLengthAndPiecing) {
    std::mt19937 random(20231023);
    for (std::size_t length : InterestingLengths()) {
        const std::string message = RandomBytes(random, length);
        SCOPED_TRACE("length " + std::to_string(length));
        EXPECT_EQ(OurDigestInRandomPieces<Md5Hasher>(random, message),
                  OpenSslDigest(EVP_md5(), message));
        EXPECT_EQ(OurDigestInRandomPieces<Sha1Hasher>(random, message),
                  OpenSslDigest(EVP_sha1(), message));
        EXPECT_EQ(OurDigestInRandomPieces<Sha256Hasher>(random, message),
                  OpenSslDigest(EVP_sha256(), message));
    }
}

TEST(OpenSslOracle, HmacsAgreeForRandomKeysAndMessages) {
    std::mt19937 random(1697990400);
    std::uniform_int_distribution<std::size_t> keyLength(0, 140);
    for (std::size_t length : InterestingLengths()) {
        for (int round = 0; round < 4; ++round) {
            const std::string key = RandomBytes(random, keyLength(random));
            const std::string message = RandomBytes(random, length);
            SCOPED_TRACE("key " + std::to_string(key.size()) + " message " +
                         std::to_string(length));
            EXPECT_EQ(OurHmac<Md5Hasher>(key, message), OpenSslHmac(EVP_md5(), key, message));
            EXPECT_EQ(OurHmac<Sha1Hasher>(key, message), OpenSslHmac(EVP_sha1(), key, message));
            EXPECT_EQ(OurHmac<Sha256Hasher>(key, message), OpenSslHmac(EVP_sha256(), key, message));
        }
    }
}

}  // namespace
}  // namespace miravel
