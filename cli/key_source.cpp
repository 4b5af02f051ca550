// Reading the access key from an option, a file, standard input or the environment.
#include "key_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>
#include <vector>

#include <miraveltoken/token.h>
#include "exit_codes.h"

#include "message_text.h"
#include "token_request.h"

namespace miraveltoken::cli {
namespace {

// A key is at most a few dozen characters; anything far larger is the wrong file, and reading
// it whole would only waste memory.
constexpr std::size_t kMaxKeyFileBytes = 4096;

std::string ReadBounded(std::istream& in, const std::string& what) {
    std::string text(kMaxKeyFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        throw BadInput(what + ": cannot be read");
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.empty()) {
        throw BadInput(what + ": holds nothing; a key was expected there");
    }
    if (text.size() > kMaxKeyFileBytes) {
        throw BadInput(what + ": larger than " + std::to_string(kMaxKeyFileBytes) +
                       " bytes, too large to hold a key");
    }
    return text;
}

// The key text of a file: without a UTF-8 byte-order mark (as some editors write one) and, when
// the Base64 is wrapped over lines at any width, as base64 -w N and openssl write it (every line
// but the last of one width, a whole number of Base64 quanta, with no padding before the last
// line, which is no wider), joined. Other line breaks stay, so that two keys on two lines (a key
// of 16 or 32 bytes ends in padding) are refused rather than read as one.
std::string KeyTextOf(std::string text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (std::string_view(text).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        text.erase(0, kByteOrderMark.size());
    }
    const std::string_view trimmed = TrimText(text);
    constexpr std::size_t kQuantum = 4;  // Base64 characters a group of three bytes takes
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= trimmed.size();) {
        const std::size_t end = std::min(trimmed.find('\n', start), trimmed.size());
        std::string_view line = trimmed.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = end + 1;
    }
    const std::size_t width = lines.front().size();
    const bool wrapped =
        lines.size() > 1 && width > 0 && width % kQuantum == 0 && lines.back().size() <= width &&
        std::all_of(lines.begin(), lines.end() - 1, [width](std::string_view line) {
            return line.size() == width && line.find('=') == std::string_view::npos;
        });
    if (!wrapped) {
        return std::string(trimmed);
    }
    std::string joined;
    for (const std::string_view line : lines) {
        joined += line;
    }
    return joined;
}

std::string ReadKeyFile(const std::string& path) {
    if (path == "-") {
        return ReadBounded(std::cin, "--key-file -: standard input");
    }
    const std::filesystem::path keyPath = std::filesystem::u8path(path);
    std::error_code error;
    if (std::filesystem::is_directory(keyPath, error)) {
        throw BadInput("--key-file " + ShownArgument(path) + ": is a directory, not a key file");
    }
    std::ifstream file(keyPath, std::ios::binary);
    if (!file) {
        throw BadInput("--key-file " + ShownArgument(path) +
                       ": cannot be opened: " + std::strerror(errno));
    }
    return ReadBounded(file, "--key-file " + ShownArgument(path));
}

}  // namespace

void KeySource::addOptions(CLI::App& command) {
    keyOption_ = command.add_option("--key", key_,
                                    "Access key as Base64 text. Visible to other users of this "
                                    "machine in the process list: prefer --key-file or " +
                                        std::string(kKeyEnvironmentVariable));
    keyFileOption_ =
        command.add_option("--key-file", keyFile_, "Read the key from this file ('-' for stdin)")
            ->excludes(keyOption_);
}

void KeySource::RememberEnvironmentKey() {
    if (const char* fromEnvironment = std::getenv(kKeyEnvironmentVariable)) {
        RememberKey(fromEnvironment);
    }
}

std::string KeySource::NoKeyMessage(const std::string& remedy) {
    if (const char* fromEnvironment = std::getenv(kKeyEnvironmentVariable)) {
        return std::string("no key given: ") + kKeyEnvironmentVariable + " is set but " +
               (*fromEnvironment == '\0' ? "empty" : "holds only white space") + "; " + remedy;
    }
    return "no key given: " + remedy;
}

std::optional<KeySource::Key> KeySource::resolveIfGiven() const {
    std::optional<Key> key;
    if (keyOption_->count() > 0) {
        key = Key{std::string(TrimText(key_)), "--key"};
    } else if (keyFileOption_->count() > 0) {
        key = Key{KeyTextOf(ReadKeyFile(keyFile_)), "--key-file " + ShownArgument(keyFile_)};
    } else if (const char* fromEnvironment = std::getenv(kKeyEnvironmentVariable);
               fromEnvironment != nullptr && !TrimText(fromEnvironment).empty()) {
        key = Key{std::string(TrimText(fromEnvironment)), kKeyEnvironmentVariable};
    }
    if (key) {
        RememberKey(key->text);
    }
    return key;
}

void KeySource::refuseStdinBeside(const std::string& other) const {
    if (keyOption_->count() == 0 && keyFileOption_->count() > 0 && keyFile_ == "-") {
        throw BadInput("--key-file - and " + other +
                       " would both read standard input; give the key another way, such as "
                       "--key-file FILE or " +
                       std::string(kKeyEnvironmentVariable));
    }
}

KeySource::Key KeySource::resolveUsable() const {
    std::optional<Key> key = resolveIfGiven();
    if (!key) {
        throw BadInput(
            NoKeyMessage("use --key, --key-file or set " + std::string(kKeyEnvironmentVariable)));
    }
    CheckUsableKey(key->text, "key from " + key->origin);
    return std::move(*key);
}

}  // namespace miraveltoken::cli
