// `miraveltoken verify`: whether a token's signature fits its fields and a key, and its expiry.
#pragma once

#include "command.h"
#include "exit_codes.h"
#include "key_source.h"

namespace miraveltoken::cli {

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
