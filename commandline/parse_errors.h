// The argument parser's errors in the program's own words, with no key in them.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace miraveltoken::cli {

// Remembers the values given to --key on the command line, which the parser could not take,
// so that the message about them shows none.
void RememberKeyArguments(int argc, const char* const* argv);

// The name nearest to a mistyped one, when one is near enough to be what was meant (a third of
// its length in edits, at least one); else empty.
std::string NearestName(std::string_view typed, const std::vector<std::string>& names);

// One line for a parse error: what is wrong and with which argument, never the value of an
// option the program does not know (it may be a key typed after a misspelt --key).
std::string ParseErrorMessage(const CLI::ParseError& error, const CLI::App& app);

}  // namespace miraveltoken::cli
