// The argument parser's errors in the program's own words, with no key in them.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace miraveltoken::cli {

// Remembers the values given to --key on the command line, which the parser could not take,
// so that the message about them shows none.
void RememberKeyArguments(int argc, const char* const* argv);

// One line for a parse error: what is wrong and with which argument, never the value of an
// option the program does not know (it may be a key typed after a misspelt --key).
std::string ParseErrorMessage(const CLI::ParseError& error, const CLI::App& app);

}  // namespace miraveltoken::cli
