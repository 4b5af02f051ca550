// `miraveltoken batch`: a token for every row of a CSV file, streamed.
#pragma once

#include "command.h"
#include "key_source.h"
#include "token_request.h"

namespace miraveltoken::cli {

class BatchCommand : public Command {
  public:
    explicit BatchCommand(CLI::App& app);
    int run(std::ostream& out) override;

  private:
    std::string input_ = "-";
    std::string output_;  // empty: standard output
    std::string format_ = "csv";
    bool crlf_ = false;
    std::size_t jobs_ = 1;
    RequestText options_;  // compute's options, for blank cells and the columns a file lacks
    KeySource keySource_;
};

}  // namespace miraveltoken::cli
