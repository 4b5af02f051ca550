// Base64: whole encodings or none, and a decoder that takes canonical text only.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include <miraveltoken/base64.h>

#include "hex.h"

namespace miraveltoken {
namespace {

using test::Bytes;

// What an encoding leaves in a buffer of this capacity prefilled with '#': the text, or ""
// when nothing was written.
std::string Encode(const std::string& bytes, std::size_t capacity = 64) {
    char out[128];
    std::memset(out, '#', sizeof out);
    const std::size_t length = Base64Encode(Bytes(bytes), bytes.size(), out, capacity);
    if (length == 0) {
        EXPECT_EQ(out[0], '#') << "a refused encoding must write nothing";
        return "";
    }
    EXPECT_EQ(std::strlen(out), length);
    return out;
}

std::optional<std::string> Decode(const std::string& text, std::size_t capacity = 64) {
    std::uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    const std::optional<std::size_t> size = Base64Decode(text, out, capacity);
    if (!size) {
        EXPECT_EQ(out[0], 0xEE) << "a refused decoding must write nothing";
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(out), *size);
}

TEST(Base64Encode, WritesWholeEncodingsOrNothing) {
    EXPECT_EQ(Encode("abc"), "YWJj");
    EXPECT_EQ(Encode("ab"), "YWI=");
    EXPECT_EQ(Encode("a"), "YQ==");
    EXPECT_EQ(Encode(std::string("\xfb\xff", 2)), "+/8=");
    EXPECT_EQ(Encode(std::string(16, 'x')).size(), 24u);
    EXPECT_EQ(Encode(std::string(20, 'x')).size(), 28u);
    EXPECT_EQ(Encode(std::string(32, 'x')).size(), 44u);
    // The text and its zero must fit: 44 characters need 45 bytes.
    EXPECT_EQ(Encode(std::string(32, 'x'), 45).size(), 44u);
    EXPECT_EQ(Encode(std::string(32, 'x'), 44), "");
    EXPECT_EQ(Encode(std::string(46, 'x'), 128).size(), 64u);
    char out[8] = "kept";
    EXPECT_EQ(Base64Encode(nullptr, 3, out, sizeof out), 0u);
    EXPECT_STREQ(out, "kept");
    EXPECT_EQ(Base64Encode(Bytes("abc"), 3, nullptr, 8), 0u);
}

TEST(Base64Decode, TakesCanonicalTextOnly) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"YWJj", "abc"},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"", std::nullopt},
        {"YWJ", std::nullopt},       // not a multiple of 4
        {"YWJjZ", std::nullopt},     // a partial group
        {"A-B_", std::nullopt},      // outside the alphabet
        {"YQ==YWJj", std::nullopt},  // padding before the end
        {"Y===", std::nullopt},
        {"=WJj", std::nullopt},
        {"YW=j", std::nullopt},
        {"YWJj\n", std::nullopt},
        {"YW Jj", std::nullopt},
        {"\xc3\xa9\xc3\xa9", std::nullopt},
        // Unused bits under the padding must be zero, so no two texts decode alike.
        {"cx==", std::nullopt},
        {"cw==", "s"},
        {"YWJ=", std::nullopt},
        {"YWI=", "ab"},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Decode(text), bytes);
        EXPECT_EQ(IsCanonicalBase64(text), bytes.has_value());
    }
}

TEST(Base64Decode, WritesNothingWhenTheBytesDoNotFit) {
    EXPECT_EQ(Decode("YWJj", 3), "abc");
    EXPECT_EQ(Decode("YWJj", 2), std::nullopt);
    EXPECT_EQ(Decode("YWI=", 2), "ab");
    std::uint8_t out[4];
    EXPECT_EQ(Base64Decode("YWJj", nullptr, 4), std::nullopt);
    EXPECT_EQ(Base64Decode("YWJj", out, 4), 3u);
}

TEST(Base64, RoundTripsEveryLengthUpToTwoBlocks) {
    for (std::size_t n = 1; n <= 48; ++n) {
        std::string bytes;
        for (std::size_t i = 0; i < n; ++i) {
            bytes += static_cast<char>(i * 37 + n);
        }
        const std::string text = Encode(bytes, 128);
        EXPECT_EQ(text.size(), Base64EncodedLength(n));
        EXPECT_TRUE(IsCanonicalBase64(text)) << text;
        EXPECT_EQ(Decode(text), bytes) << n;
    }
}

}  // namespace
}  // namespace miraveltoken
