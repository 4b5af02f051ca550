// Quoting user input in messages: short, whole characters, and no keys.
#include "message_text.h"

#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>

#include <algorithm>
#include <vector>

namespace miraveltoken::cli {
namespace {

// Key texts gathered by RememberKey sit in one list shared by the functions here. Text for a
// message is checked against it by exact match, and WithoutKeyShapes and ShownArgument also hide
// text that only has a key's shape. A key therefore has to be remembered before a message that
// might contain it is built.
constexpr std::string_view kHidden = "(not shown: it is a key)";
constexpr std::string_view kHiddenShape = "(not shown: it looks like a key)";

bool IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Every key text given to this run: from options, files and the environment.
std::vector<std::string>& Keys() {
    static std::vector<std::string> keys;
    return keys;
}

void HideAll(std::string& message, std::string_view key) {
    // An empty key is found at every position, so the loop below would insert notes without end;
    // WithoutKeys gets here with one when its extra key is blank.
    if (key.empty()) {
        return;
    }
    // The search goes on after the inserted note. The note itself contains the word "key", so a
    // key spelt that way would otherwise be found in it again and again.
    for (std::size_t at = message.find(key); at != std::string::npos;
         at = message.find(key, at + kHidden.size())) {
        message.replace(at, key.size(), kHidden);
    }
}

bool IsKnownKey(std::string_view text) {
    const std::vector<std::string>& keys = Keys();
    return std::find(keys.begin(), keys.end(), TrimText(text)) != keys.end();
}

// A run of Base64 characters with a key's shape, or whose part after an "=" inside it has one
// ("kye=c2VjcmV0…", where a mistyped option carries a key).
std::string ShownRun(std::string_view run) {
    if (LooksLikeKey(run)) {
        return std::string(kHiddenShape);
    }
    for (std::size_t equals = run.find('='); equals != std::string_view::npos;
         equals = run.find('=', equals + 1)) {
        // For "kye=" followed by a key, the run as a whole fails the test, but the part after the
        // "=" passes, so the name stays readable and only the value is replaced.
        if (LooksLikeKey(run.substr(equals + 1))) {
            return std::string(run.substr(0, equals + 1)) + std::string(kHiddenShape);
        }
    }
    return std::string(run);
}

}  // namespace

const std::vector<std::string>& KnownKeys() {
    return Keys();
}

void RememberKey(std::string_view keyText) {
    keyText = TrimText(keyText);
    // Keys are stored trimmed and once each, which is what lets IsKnownKey compare its own trimmed
    // text with them directly.
    if (!keyText.empty() && !IsKnownKey(keyText)) {
        Keys().emplace_back(keyText);
    }
}

std::string WithoutKeys(std::string_view message, std::string_view extraKey) {
    std::string shown(message);
    for (const std::string& key : KnownKeys()) {
        HideAll(shown, key);
    }
    HideAll(shown, TrimText(extraKey));
    return shown;
}

std::string WithoutKeyShapes(std::string_view message) {
    // Exact keys go first, because a key joined to neighbouring Base64 characters may no longer
    // have a key's shape as a run.
    const std::string known = WithoutKeys(message);
    std::string shown;
    std::size_t i = 0;
    while (i < known.size()) {
        if (!IsBase64Character(known[i])) {
            shown += known[i++];
            continue;
        }
        std::size_t end = i;
        while (end < known.size() && IsBase64Character(known[end])) {
            ++end;
        }
        shown += ShownRun(std::string_view(known).substr(i, end - i));
        i = end;
    }
    return shown;
}

std::string ShownArgument(std::string_view text) {
    if (IsKnownKey(text)) {
        return std::string(kHidden);
    }
    return LooksLikeKey(text) ? std::string(kHiddenShape) : std::string(text);
}

std::string Quoted(std::string_view value) {
    return QuoteForMessage(value, Keys());
}

}  // namespace miraveltoken::cli
