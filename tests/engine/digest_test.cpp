// Digest engines against the vectors of RFC 1321 and FIPS 180-4, whole and in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "digest.h"  // private: the engine's own digests
#include "hex.h"

namespace miraveltoken::detail {
namespace {

using test::Bytes;
using test::Hex;

// Checks the MD5, SHA-1 and SHA-256 engines through the one Hasher class, which takes its
// algorithm from a HashClass. kVectors pairs messages with their known digests, and DigestInPieces
// feeds each message in the splits of kPiecePatterns, so the result must not depend on where
// updates are cut. The remaining tests cover the life of a context: reset has to make it usable
// again at any point, and finish has to leave its memory zeroed.
struct Vector {
    std::string message;
    const char* md5;
    const char* sha1;
    const char* sha256;
};

// Must be defined before kVectors, which copies it during initialisation in the order of the file.
const std::string kMillionA(1000000, 'a');

// The lengths 0, 3, 56, 80 and 1000000 matter: 56 bytes leave no room in a 64-byte block for the
// padding and the length, so a second block is needed. ResetStartsANewMessage uses index 1 as
// "abc".
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732",
     "f371bc4a311f2b009eef952dd83ca80e2b60026c8e935592d0f9c308453c813e"},
    {kMillionA, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Feeds the message in pieces of the given sizes, cycling through them.
std::string DigestInPieces(const HashClass& hashClass, const std::string& message,
                           const std::vector<std::size_t>& pieces) {
    Hasher hasher(hashClass);
    std::size_t offset = 0;
    // pieces must not be empty or all zero, or the loop could not advance. An empty message skips
    // it and goes straight to finish.
    for (std::size_t i = 0; offset < message.size(); ++i) {
        // The cut to what is left makes npos mean one whole update. With {55, 9, 120} an 80-byte
        // message goes in as 55, 9 and 16.
        const std::size_t len = std::min(pieces[i % pieces.size()], message.size() - offset);
        hasher.update(Bytes(message) + offset, len);
        offset += len;
    }
    std::uint8_t digest[Hasher::kMaxDigestSize];
    hasher.finish(digest);
    return Hex(digest, hashClass.digestSize);
}

// The sizes lie around the 64-byte block: just under, exact and just over. 55 and 9 together fill
// one block across two updates.
const std::vector<std::vector<std::size_t>> kPiecePatterns = {
    {std::string::npos}, {1}, {63}, {64}, {65}, {1, 63, 64, 65}, {55, 9, 120}};

TEST(Digest, MeetsTheStandardsVectorsWholeAndInPieces) {
    for (const Vector& v : kVectors) {
        for (const auto& pieces : kPiecePatterns) {
            if (v.message.size() > 100000 && pieces[0] == 1) {
                continue;  // a million single-byte updates adds time and no coverage
            }
            SCOPED_TRACE(v.message.substr(0, 16) + " pieces " + std::to_string(pieces[0]));
            EXPECT_EQ(DigestInPieces(kMd5, v.message, pieces), v.md5);
            EXPECT_EQ(DigestInPieces(kSha1, v.message, pieces), v.sha1);
            EXPECT_EQ(DigestInPieces(kSha256, v.message, pieces), v.sha256);
        }
    }
}

TEST(Digest, ResetStartsANewMessage) {
    Hasher sha(kSha256);
    sha.update(Bytes("junk"), 4);
    // Resetting in the middle of a message must drop both the buffered bytes and the count of 4.
    sha.reset(kSha256);
    sha.update(Bytes("abc"), 3);
    std::uint8_t digest[32];
    sha.finish(digest);
    EXPECT_EQ(Hex(digest, 32), kVectors[1].sha256);

    Hasher md5(kMd5);
    md5.update(Bytes("abc"), 3);
    md5.finish(digest);
    // finish has zeroed the context, so reset has to set up everything again, including which
    // algorithm is in use.
    md5.reset(kMd5);
    md5.update(Bytes("abc"), 3);
    md5.finish(digest);
    EXPECT_EQ(Hex(digest, 16), kVectors[1].md5);
}

// A hasher built in storage that was filled with a marker: after finish() not one byte of it
// may be left as the context had it.
bool FinishLeavesOnlyZeros(const HashClass& hashClass) {
    // Raw storage keeps the bytes readable after finish; the alignment is what placement new
    // requires.
    alignas(Hasher) unsigned char storage[sizeof(Hasher)];
    std::memset(storage, 0xA5, sizeof storage);
    auto* hasher = new (storage) Hasher(hashClass);
    hasher->update(Bytes("secret-derived state, more than one block long: " + std::string(80, 'k')),
                   129);
    std::uint8_t digest[Hasher::kMaxDigestSize];
    hasher->finish(digest);
    // Looks at the whole object, padding included, so clearing it member by member could leave
    // 0xA5 behind and fail.
    return std::all_of(storage, storage + sizeof storage, [](unsigned char b) { return b == 0; });
}

TEST(Digest, FinishWipesTheWholeContext) {
    EXPECT_TRUE(FinishLeavesOnlyZeros(kMd5));
    EXPECT_TRUE(FinishLeavesOnlyZeros(kSha1));
    EXPECT_TRUE(FinishLeavesOnlyZeros(kSha256));
}

}  // namespace
}  // namespace miraveltoken::detail
