// Reading the access key from an option, a file, standard input or the environment.
#include "key_source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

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

std::optional<KeySource::Key> KeySource::resolveIfGiven() const {
    if (keyOption_->count() > 0) {
        return Key{std::string(TrimText(key_)), "--key"};
    }
    if (keyFileOption_->count() > 0) {
        return Key{std::string(TrimText(ReadKeyFile(keyFile_))),
                   "--key-file " + ShownArgument(keyFile_)};
    }
    if (const char* fromEnvironment = std::getenv(kKeyEnvironmentVariable)) {
        if (*fromEnvironment != '\0') {
            return Key{std::string(TrimText(fromEnvironment)), kKeyEnvironmentVariable};
        }
    }
    return std::nullopt;
}

void KeySource::refuseStdinBeside(const std::string& other) const {
    if (keyOption_->count() == 0 && keyFileOption_->count() > 0 && keyFile_ == "-") {
        throw BadInput("--key-file - and " + other +
                       " would both read standard input; give the key another way, such as "
                       "--key-file FILE or " +
                       std::string(kKeyEnvironmentVariable));
    }
}

std::string KeySource::resolveUsable() const {
    std::optional<Key> key = resolveIfGiven();
    if (!key) {
        throw BadInput(std::string("no key given: use --key, --key-file or set ") +
                       kKeyEnvironmentVariable);
    }
    CheckUsableKey(key->text, "key from " + key->origin);
    return std::move(key->text);
}

}  // namespace miraveltoken::cli
