// `miraveltoken verify`: whether a token's signature fits its fields and a key, and its expiry.
#pragma once

#include "command.h"
#include "key_source.h"

namespace miraveltoken::cli {

// Exit codes of verify beyond the common ones.
enum VerifyExitCode : int {
    kExitSignatureMismatch = 1,
    kExitExpired = 3,
};

class VerifyCommand : public Command {
  public:
    explicit VerifyCommand(CLI::App& app);
    int run(std::ostream& out) override;

  private:
    std::string token_;
    CLI::Option* tokenOption_;
    KeySource keySource_;
    bool json_ = false;
    bool ignoreExpiry_ = false;
};

}  // namespace miraveltoken::cli
