// Quoting user input in messages: short, whole characters, and no keys.
#include "message_text.h"

#include <miraveltoken/base64.h>

namespace miraveltoken::cli {
namespace {

constexpr std::size_t kShortestKeyText = 20;
constexpr std::size_t kQuotedBytes = 60;
constexpr std::string_view kHidden = "(not shown: it looks like a key)";

bool IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

bool MayBeKey(std::string_view text) {
    return text.size() >= kShortestKeyText && IsCanonicalBase64(text);
}

std::string WithoutKeys(std::string_view message) {
    std::string shown;
    std::size_t i = 0;
    while (i < message.size()) {
        if (!IsBase64Character(message[i])) {
            shown += message[i++];
            continue;
        }
        std::size_t end = i;
        while (end < message.size() && IsBase64Character(message[end])) {
            ++end;
        }
        const std::string_view run = message.substr(i, end - i);
        shown += MayBeKey(run) ? kHidden : run;
        i = end;
    }
    return shown;
}

std::string ShownArgument(std::string_view text) {
    return MayBeKey(text) ? std::string(kHidden) : std::string(text);
}

std::string Quoted(std::string_view text) {
    if (MayBeKey(text)) {
        return std::string(kHidden);
    }
    if (text.size() <= kQuotedBytes) {
        return "\"" + std::string(text) + "\"";
    }
    // Back up over UTF-8 continuation bytes, so that no character is cut in two.
    std::size_t cut = kQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return "\"" + std::string(text.substr(0, cut)) + "…\" (" + std::to_string(text.size()) +
           " bytes)";
}

}  // namespace miraveltoken::cli
