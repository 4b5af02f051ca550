// The program's exit codes (from exit_codes.def) and the errors that carry a code to main.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <miraveltoken/problem.h>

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

// Thrown with a message that names the field and the problem, never a key's text; for a
// refusal of the engine's, with its problem code and the option or column it concerns.
class CommandError : public std::runtime_error {
  public:
    CommandError(ExitCode code, const std::string& message, ProblemCode problem = ProblemCode::Ok,
                 std::string field = {})
        : std::runtime_error(message), code_(code), problem_(problem), field_(std::move(field)) {}
    ExitCode code() const { return code_; }
    ProblemCode problem() const { return problem_; }  // Ok: not one of the engine's refusals
    const std::string& field() const { return field_; }

  private:
    ExitCode code_;
    ProblemCode problem_;
    std::string field_;
};

inline CommandError BadInput(const std::string& message) {
    return CommandError(kExitBadInput, message);
}

// A refusal in the engine's words: the code's text about the option or column label, quoting
// the value given (never a key).
CommandError BadInput(ProblemCode code, const std::string& label, std::string_view value = {});

// Throws CommandError with kExitOutputFailed unless everything written to out so far is out.
void CheckOutput(std::ostream& out);

}  // namespace miraveltoken::cli
