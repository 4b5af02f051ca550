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

    // Remembers the environment's key before the arguments are parsed, so that no message about
    // them can show it.
    static void RememberEnvironmentKey();

    // The key from the first source given, in the order --key, --key-file, MIRAVELTOKEN_KEY;
    // nothing when no source is given. Throws CommandError when the file cannot be read. The key
    // is remembered, so that no message shows it.
    std::optional<Key> resolveIfGiven() const;

    // The key, checked that it can sign; throws CommandError naming the problem, or saying that
    // no key was given.
    Key resolveUsable() const;

    // "no key given: " and the remedy, or why MIRAVELTOKEN_KEY gave none when it is set.
    static std::string NoKeyMessage(const std::string& remedy);

    // Throws CommandError when the key would come from standard input, which `other` needs.
    void refuseStdinBeside(const std::string& other) const;

  private:
    CLI::Option* keyOption_ = nullptr;
    CLI::Option* keyFileOption_ = nullptr;
    std::string key_;
    std::string keyFile_;
};

}  // namespace miraveltoken::cli
