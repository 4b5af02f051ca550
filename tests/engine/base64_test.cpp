// Base64 encoding limits, lenient decoding and the strict check that keys must pass.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base64.h"
#include "hex.h"

namespace miravel {
namespace {

using test::Bytes;

// What an encoding leaves in a buffer prefilled with '#': the text, or "" if nothing was written.
std::string Encode(const std::string& bytes) {
    char out[kBase64BufferSize];
    std::memset(out, '#', sizeof out);
    Base64Encode(Bytes(bytes), bytes.size(), out);
    return out[0] == '#' ? std::string() : std::string(out);
}

struct Decoded {
    std::size_t result;
    std::string bytes;  // up to the appended zero
    bool untouched;     // nothing written at all
};

Decoded Decode(const std::string& text) {
    std::uint8_t out[kBase64BufferSize];
    std::memset(out, 0xEE, sizeof out);
    const std::size_t result = Base64Decode(text.data(), text.size(), out);
    const bool untouched = out[0] == 0xEE;
    std::string bytes;
    if (result > 0) {
        bytes.assign(reinterpret_cast<const char*>(out), result - 1);
        EXPECT_EQ(out[result - 1], 0) << "decoder must append a zero";
    }
    return {result, bytes, untouched};
}

TEST(Base64Encode, WritesWholeEncodingsOrNothing) {
    EXPECT_EQ(Encode("abc"), "YWJj");
    EXPECT_EQ(Encode("ab"), "YWI=");
    EXPECT_EQ(Encode("a"), "YQ==");
    EXPECT_EQ(Encode(std::string("\xfb\xff", 2)), "+/8=");
    EXPECT_EQ(Encode(std::string(16, 'x')).size(), 24u);
    EXPECT_EQ(Encode(std::string(20, 'x')).size(), 28u);
    EXPECT_EQ(Encode(std::string(32, 'x')).size(), 44u);
    EXPECT_EQ(Encode(std::string(45, 'x')).size(), 60u);
    // 46 bytes need 64 characters and a zero: 65 bytes do not fit, so none are written.
    EXPECT_EQ(Encode(std::string(46, 'x')), "");
    EXPECT_EQ(Encode(std::string(47, 'x')), "");
    EXPECT_EQ(Encode(""), "");

    char out[kBase64BufferSize] = "kept";
    Base64Encode(nullptr, 3, out);
    EXPECT_STREQ(out, "kept");
    Base64Encode(Bytes("abc"), 3, nullptr);  // must simply return
}

TEST(Base64Decode, DecodesLenientlyWithinItsLimit) {
    struct Case {
        std::string text;
        std::size_t result;
        std::string bytes;
    };
    const Case cases[] = {
        {"YWJj", 4, "abc"},
        {"YQ==", 2, "a"},
        {"YWI=", 3, "ab"},
        {"", 1, ""},
        {"AB", 1, ""},                                // fewer than four characters: nothing decoded
        {"YWJjZ", 4, "abc"},                          // a trailing partial group is ignored
        {"A-B_", 4, std::string("\x00\x00@", 3)},     // outside the alphabet counts as 0
        {"YQ==YWJj", 5, "aabc"},                      // decoding carries on past padding
        {"=QAA", 4, std::string("\x01\x00\x00", 3)},  // "=" elsewhere is just 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Decoded d = Decode(c.text);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.bytes, c.bytes);
    }
}

TEST(Base64Decode, AcceptsAtMost81Characters) {
    EXPECT_EQ(Decode(std::string(44, 'A')).result, 34u);
    EXPECT_EQ(Decode(std::string(43, 'A') + "=").result, 33u);  // a 32-byte key
    const Decoded longest = Decode(std::string(81, 'B'));
    EXPECT_EQ(longest.result, 61u);
    const Decoded refused = Decode(std::string(82, 'B'));
    EXPECT_EQ(refused.result, 0u);
    EXPECT_TRUE(refused.untouched);
    std::uint8_t out[kBase64BufferSize];
    EXPECT_EQ(Base64Decode(nullptr, 0, out), 0u);
}

TEST(Base64Decode, RoundTripsEveryEncodableLength) {
    for (std::size_t n = 1; n <= kBase64MaxEncodeBytes; ++n) {
        std::string bytes;
        for (std::size_t i = 0; i < n; ++i) {
            bytes += static_cast<char>(i * 37 + n);
        }
        const std::string text = Encode(bytes);
        EXPECT_TRUE(IsStrictBase64(text.data(), text.size())) << text;
        EXPECT_EQ(Decode(text).bytes, bytes) << n;
    }
}

TEST(IsStrictBase64, RefusesWhatTheLenientDecoderLetsThrough) {
    const std::pair<const char*, bool> cases[] = {
        {"YWJj", true},    {"YQ==", true},      {"YWI=", true},
        {"+/+/", true},    {"", false},         {"YWJ", false},
        {"YWJjZ", false},  {"A-B_", false},     {"Y===", false},
        {"=WJj", false},   {"YQ==YWJj", false}, {"YW=j", false},
        {"YWJj\n", false}, {"YW Jj", false},    {"\xc3\xa9\xc3\xa9", false},
    };
    for (const auto& [text, strict] : cases) {
        EXPECT_EQ(IsStrictBase64(text, std::strlen(text)), strict) << text;
    }
}

}  // namespace
}  // namespace miravel
