// `miraveltoken batch`: a token for every row of a CSV file, streamed.
#pragma once

#include "command.h"
#include "key_source.h"

namespace miraveltoken::cli {

class BatchCommand : public Command {
  public:
    explicit BatchCommand(CLI::App& app);
    int run(std::ostream& out) override;

  private:
    std::string input_ = "-";
    KeySource keySource_;
};

}  // namespace miraveltoken::cli
