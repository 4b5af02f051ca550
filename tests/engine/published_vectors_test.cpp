// The digests and HMAC against the published vectors Debian ships in python3-cryptography-vectors:
// NIST CAVP SHA-1 and SHA-256 (short, long and Monte Carlo messages), RFC 1321 for MD5, and
// RFC 2202 and RFC 4231 for HMAC.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hex.h"
#include "hmac.h"  // private: the engine's own digests and HMAC

namespace miraveltoken::detail {
namespace {

using test::Bytes;
using test::FromHex;
using test::Hex;

// One "Name = value" block of a vectors file; blocks are separated by blank lines.
using Block = std::map<std::string, std::string>;

std::vector<Block> ReadBlocks(const std::string& relativePath) {
    const std::string path = std::string(MIRAVEL_VECTORS_DIR) + "/" + relativePath;
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot open " << path;
    std::vector<Block> blocks(1);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t equals = line.find(" = ");
        if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) {
            if (line.empty() && !blocks.back().empty()) {
                blocks.emplace_back();
            }
            continue;
        }
        blocks.back()[line.substr(0, equals)] = line.substr(equals + 3);
    }
    if (blocks.back().empty()) {
        blocks.pop_back();
    }
    return blocks;
}

std::string Digest(const HashClass& hashClass, const std::string& message) {
    Hasher hasher(hashClass);
    hasher.update(Bytes(message), message.size());
    std::uint8_t digest[Hasher::kMaxDigestSize];
    hasher.finish(digest);
    return std::string(reinterpret_cast<const char*>(digest), hashClass.digestSize);
}

// "Len" counts bits; a zero length still has a "Msg = 00" placeholder.
std::string MessageOf(const Block& block) {
    const std::string message = FromHex(block.at("Msg"));
    return message.substr(0, std::stoul(block.at("Len")) / 8);
}

struct HashFiles {
    const char* name;
    const HashClass& hashClass;
    std::vector<std::string> messageFiles;
    const char* monteFile;  // nullptr when there is none
};

const HashFiles kHashFiles[] = {
    {"MD5", kMd5, {"hashes/MD5/rfc-1321.txt"}, nullptr},
    {"SHA-1",
     kSha1,
     {"hashes/SHA1/SHA1ShortMsg.rsp", "hashes/SHA1/SHA1LongMsg.rsp"},
     "hashes/SHA1/SHA1Monte.rsp"},
    {"SHA-256",
     kSha256,
     {"hashes/SHA2/SHA256ShortMsg.rsp", "hashes/SHA2/SHA256LongMsg.rsp"},
     "hashes/SHA2/SHA256Monte.rsp"},
};

TEST(PublishedVectors, DigestsOfEveryMessage) {
    for (const HashFiles& files : kHashFiles) {
        for (const std::string& file : files.messageFiles) {
            std::size_t count = 0;
            for (const Block& block : ReadBlocks(file)) {
                if (block.count("Msg") == 0) {
                    continue;
                }
                ++count;
                ASSERT_EQ(Hex(Bytes(Digest(files.hashClass, MessageOf(block))),
                              files.hashClass.digestSize),
                          block.at("MD"))
                    << file << " Len = " << block.at("Len");
            }
            EXPECT_GT(count, 0u) << file;
        }
    }
}

// The CAVP Monte Carlo test: each checkpoint is the digest of the three before it, a thousand
// times over, starting from the seed.
TEST(PublishedVectors, DigestsOfTheMonteCarloChains) {
    for (const HashFiles& files : kHashFiles) {
        if (files.monteFile == nullptr) {
            continue;
        }
        const std::vector<Block> blocks = ReadBlocks(files.monteFile);
        ASSERT_FALSE(blocks.empty());
        std::string seed = FromHex(blocks.front().at("Seed"));
        std::size_t checkpoints = 0;
        for (const Block& block : blocks) {
            if (block.count("COUNT") == 0) {
                continue;
            }
            std::string md[3] = {seed, seed, seed};
            for (int i = 3; i < 1003; ++i) {
                const std::string next = Digest(files.hashClass, md[0] + md[1] + md[2]);
                md[0] = md[1];
                md[1] = md[2];
                md[2] = next;
            }
            seed = md[2];
            ++checkpoints;
            ASSERT_EQ(Hex(Bytes(seed), seed.size()), block.at("MD"))
                << files.monteFile << " COUNT = " << block.at("COUNT");
        }
        EXPECT_EQ(checkpoints, 100u) << files.monteFile;
    }
}

TEST(PublishedVectors, HmacOfEveryKeyAndMessage) {
    const std::pair<const char*, const HashClass&> files[] = {
        {"HMAC/rfc-2202-md5.txt", kMd5},
        {"HMAC/rfc-2202-sha1.txt", kSha1},
        {"HMAC/rfc-4231-sha256.txt", kSha256},
    };
    for (const auto& [file, hashClass] : files) {
        std::size_t count = 0;
        for (const Block& block : ReadBlocks(file)) {
            const std::string key = FromHex(block.at("Key"));
            const std::string message = FromHex(block.at("Msg"));
            Hmac mac(hashClass, Bytes(key), key.size());
            mac.update(Bytes(message), message.size());
            std::uint8_t out[Hasher::kMaxDigestSize];
            const std::size_t size = mac.finish(out);
            // A vector may give a truncated MAC: its leading bytes must match.
            const std::string expected = block.at("MD");
            EXPECT_EQ(Hex(out, size).substr(0, expected.size()), expected)
                << file << " key of " << key.size() << " bytes";
            ++count;
        }
        EXPECT_GT(count, 0u) << file;
    }
}

}  // namespace
}  // namespace miraveltoken::detail
