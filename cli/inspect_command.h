// `miraveltoken inspect`: a token's fields, expiry and whatever is odd about it.
#pragma once

#include "command.h"

namespace miraveltoken::cli {

class InspectCommand : public Command {
  public:
    explicit InspectCommand(CLI::App& app);
    int run(std::ostream& out) override;

  private:
    std::string token_;
    CLI::Option* tokenOption_;
    bool json_ = false;
};

}  // namespace miraveltoken::cli
