// `miraveltoken compute`: one token from options, printed on stdout.
#pragma once

#include "command.h"
#include "exit_codes.h"
#include "key_source.h"
#include "token_request.h"

namespace miraveltoken::cli {

class ComputeCommand : public Command {
  public:
    explicit ComputeCommand(CLI::App& app);
    int run(std::ostream& out) override;

  private:
    int compute(std::ostream& out);
    // Throws BadInput for an identifier given that the type does not sign.
    void RefuseIdentifiersNotSigned() const;

    RequestText request_;
    KeySource keySource_;
    bool json_ = false;
};

}  // namespace miraveltoken::cli
