// Where a subcommand gets the access key: --key, --key-file or MIRAVELTOKEN_KEY.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

namespace miraveltoken::cli {

class KeySource {
  public:
    // Adds --key and --key-file to a subcommand.
    void addOptions(CLI::App& command);

    struct Key {
        std::string text;    // trimmed
        std::string origin;  // where it came from, for messages: "--key", "MIRAVELTOKEN_KEY"…
    };

    // The key from the first source given, in the order --key, --key-file, MIRAVELTOKEN_KEY;
    // nothing when no source is given. Throws CommandError when the file cannot be read.
    std::optional<Key> resolveIfGiven() const;

    // The key, checked that it can sign; throws CommandError naming the problem, or saying that
    // no key was given.
    std::string resolveUsable() const;

    // Throws CommandError when the key would come from standard input, which `other` needs.
    void refuseStdinBeside(const std::string& other) const;

  private:
    CLI::Option* keyOption_ = nullptr;
    CLI::Option* keyFileOption_ = nullptr;
    std::string key_;
    std::string keyFile_;
};

}  // namespace miraveltoken::cli
