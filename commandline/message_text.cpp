// Quoting user input in messages: short, whole characters, and no keys.
#include "message_text.h"

#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>

#include <algorithm>
#include <vector>

namespace miraveltoken::cli {
namespace {

// Every key text given to this run: from options, files and the environment.
std::vector<std::string>& Keys() {
    static std::vector<std::string> keys;
    return keys;
}

}  // namespace

const std::vector<std::string>& KnownKeys() {
    return Keys();
}

void RememberKey(std::string_view keyText) {
    keyText = TrimText(keyText);
    if (!keyText.empty() && std::find(Keys().begin(), Keys().end(), keyText) == Keys().end()) {
        Keys().emplace_back(keyText);
    }
}

std::string WithoutKeys(std::string_view message, std::string_view extraKey) {
    std::vector<std::string> keys = Keys();
    if (!TrimText(extraKey).empty()) {
        keys.emplace_back(TrimText(extraKey));
    }
    return miraveltoken::WithoutKeys(message, keys, KeyShapes::Shown);
}

std::string WithoutKeyShapes(std::string_view message) {
    return miraveltoken::WithoutKeys(message, Keys(), KeyShapes::HiddenAnywhere);
}

std::string ShownArgument(std::string_view text) {
    return miraveltoken::WithoutKeys(text, Keys(), KeyShapes::Hidden);
}

std::string Quoted(std::string_view value) {
    return QuoteForMessage(value, Keys());
}

}  // namespace miraveltoken::cli
