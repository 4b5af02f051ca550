// Where a subcommand gets the access key: --key, --key-file or MIRAVELTOKEN_KEY.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace miravel::cli {

inline constexpr const char* kKeyEnvironmentVariable = "MIRAVELTOKEN_KEY";

class KeySource {
  public:
    // Adds --key and --key-file to a subcommand.
    void addOptions(CLI::App& command);

    struct Key {
        std::string text;    // trimmed
        std::string origin;  // where it came from, for messages: "--key", "MIRAVELTOKEN_KEY"…
    };

    // The key from the first source given, in the order --key, --key-file, MIRAVELTOKEN_KEY.
    // Throws CommandError when there is none or the file cannot be read.
    Key resolve() const;

    // Resolves the key and checks that it can sign; throws CommandError naming the problem.
    std::string resolveUsable() const;

  private:
    CLI::Option* keyOption_ = nullptr;
    CLI::Option* keyFileOption_ = nullptr;
    std::string key_;
    std::string keyFile_;
};

}  // namespace miravel::cli
