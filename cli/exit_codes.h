// The program's exit codes and the errors that carry them to main.
#pragma once

#include <stdexcept>
#include <string>

namespace miraveltoken::cli {

// Documented in --help and the README; scripts depend on these numbers.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,   // anything that is not the user's input: an output that cannot be written
    kExitBadInput = 2,  // bad usage or bad input: an option, a field, a key, a date
};

// Thrown with a message that names the field and the problem, never a key's text.
class CommandError : public std::runtime_error {
  public:
    CommandError(ExitCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    ExitCode code() const { return code_; }

  private:
    ExitCode code_;
};

inline CommandError BadInput(const std::string& message) {
    return CommandError(kExitBadInput, message);
}

}  // namespace miraveltoken::cli
