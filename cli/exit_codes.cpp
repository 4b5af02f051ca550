// Checking that output went out, and showing the exit codes.
#include "exit_codes.h"

#include <cerrno>
#include <cstring>

#include "message_text.h"

namespace miraveltoken::cli {

CommandError BadInput(ProblemCode code, const std::string& label, std::string_view value) {
    return CommandError(kExitBadInput, DescribeProblem(code, label, value, KnownKeys()), code,
                        label);
}

void CheckOutput(std::ostream& out) {
    if (out) {
        errno = 0;
        out.flush();
        if (out) {
            return;
        }
    }
    // errno still tells why the write that failed did, when this runs right after it.
    // A reader that closed the pipe has all it wanted: the run ends without a word.
    const int error = errno;
    throw CommandError(kExitOutputFailed,
                       error == EPIPE ? std::string()
                                      : std::string("cannot write the output") +
                                            (error != 0 ? std::string(": ") + std::strerror(error)
                                                        : std::string()));
}

}  // namespace miraveltoken::cli
