// Quoting user input in messages: short, whole characters, and no keys.
#include "message_text.h"

#include <miraveltoken/base64.h>

#include <cstdio>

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
    std::size_t cut = text.size();
    if (cut > kQuotedBytes) {
        // Back up over UTF-8 continuation bytes, so that no character is cut in two.
        cut = kQuotedBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;
        }
    }
    // Control characters are spelt out, so that a message stays on its one line.
    std::string quoted = "\"";
    for (const char c : text.substr(0, cut)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    quoted += cut < text.size() ? "…\" (" + std::to_string(text.size()) + " bytes)" : "\"";
    return quoted;
}

}  // namespace miraveltoken::cli
