// The program's exit codes, the one table that help, the man page and the README show, and the
// errors that carry a code to main.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>

namespace miraveltoken::cli {

// Scripts depend on these numbers.
enum ExitCode : int {
    kExitOk = 0,
    kExitSignatureMismatch = 1,  // verify: the signature does not match the key
    kExitBadInput = 2,           // bad usage or bad input
    kExitExpired = 3,            // verify: the signature matches but the token has expired
    kExitOutputFailed = 4,       // the output cannot be written
    kExitFailure = 5,            // any other failure that is not the input's fault
};

struct ExitCodeRow {
    ExitCode code;
    const char* meaning;
};

inline constexpr ExitCodeRow kExitCodeTable[] = {
    {kExitOk, "success; for verify, a valid token"},
    {kExitSignatureMismatch, "verify: the signature does not match the key"},
    {kExitBadInput,
     "bad usage or bad input: an unknown option or subcommand, a bad field, an unusable key, a "
     "bad date, a token that cannot be read or that holds what this system's tokens never hold; "
     "batch: some rows got no token"},
    {kExitExpired, "verify: the signature matches but the token has expired"},
    {kExitOutputFailed,
     "the output cannot be written (a full disk, a closed pipe); the run stops at once"},
    {kExitFailure, "any other failure that is not the input's fault"},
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
