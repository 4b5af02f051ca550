// The program's exit codes (from exit_codes.def) and the errors that carry a code to main.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>

namespace miraveltoken::cli {

enum ExitCode : int {
#define MIRAVEL_EXIT_CODE(number, name, meaning) name = number,
#include "exit_codes.def"
#undef MIRAVEL_EXIT_CODE
};

struct ExitCodeRow {
    ExitCode code;
    const char* meaning;
};

inline constexpr ExitCodeRow kExitCodeTable[] = {
#define MIRAVEL_EXIT_CODE(number, name, meaning) {name, meaning},
#include "exit_codes.def"
#undef MIRAVEL_EXIT_CODE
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

// Throws CommandError with kExitOutputFailed unless everything written to out so far is out.
void CheckOutput(std::ostream& out);

}  // namespace miraveltoken::cli
