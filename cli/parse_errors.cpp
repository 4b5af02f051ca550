// Rewording the argument parser's errors: its own texts quote every unexpected argument whole.
#include "parse_errors.h"

#include <string_view>
#include <vector>

#include "message_text.h"

namespace miraveltoken::cli {
namespace {

// RememberKeyArguments takes key values from the raw command line, and ParseErrorMessage turns a
// parser error into one line. The first has to run before the second, so that the quoting helpers
// recognise those values. Leftover arguments, a repeated option and two options that exclude each
// other get wording of their own. Other errors, and texts without the expected phrase, keep the
// parser's text with keys replaced.
constexpr std::string_view kKeyOption = "--key";

// The arguments the parser was left with, from the program and whichever subcommand ran.
std::vector<std::string> LeftOver(const CLI::App& app) {
    std::vector<std::string> left = app.remaining();
    for (const CLI::App* sub : app.get_subcommands({})) {
        const std::vector<std::string> more = sub->remaining();
        left.insert(left.end(), more.begin(), more.end());
    }
    return left;
}

std::string UnexpectedArguments(const std::vector<std::string>& arguments) {
    std::string message;
    bool afterUnknownOption = false;
    for (const std::string& argument : arguments) {
        std::string part;
        // A lone "-" is one character long and counts as a plain argument, not an option.
        if (argument.size() > 1 && argument[0] == '-') {
            const std::size_t equals = argument.find('=');
            // "--kye=abc" is reported as unknown option "--kye" with a note that its value is not
            // shown. Without an "=", substr takes the whole argument.
            part = "unknown option " + Quoted(argument.substr(0, equals));
            if (equals != std::string::npos) {
                part += " (its value is not shown)";
            }
            // Only an option without "=" may have its value in the next argument. For "--kye abc
            // def", the option is reported, "abc" is skipped and "def" is quoted.
            afterUnknownOption = equals == std::string::npos;
        } else if (afterUnknownOption) {
            afterUnknownOption = false;
            continue;  // the unknown option's value, not shown: it may be a key
        } else {
            part = "unexpected argument " + Quoted(argument);
        }
        message += (message.empty() ? "" : "; ") + part;
    }
    return message;
}

}  // namespace

void RememberKeyArguments(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == kKeyOption && i + 1 < argc) {
            RememberKey(argv[i + 1]);
        } else if (argument.substr(0, kKeyOption.size() + 1) == std::string(kKeyOption) + "=") {
            // The "=" is part of the compared prefix, so "--keys=abc" does not match, while
            // "--key=abc" remembers "abc".
            RememberKey(argument.substr(kKeyOption.size() + 1));
        }
    }
}

std::string ParseErrorMessage(const CLI::ParseError& error, const CLI::App& app) {
    const std::string text = error.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        const std::vector<std::string> left = LeftOver(app);
        if (!left.empty()) {
            return UnexpectedArguments(left);
        }
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        // "--key: At Most 1 required but received 2"
        const std::size_t colon = text.find(": At Most 1 required but received ");
        if (colon != std::string::npos) {
            // The example above becomes "--key is given more than once; give it once".
            return text.substr(0, colon) + " is given more than once; give it once";
        }
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
        // "--expires excludes --et"
        const std::size_t excludes = text.find(" excludes ");
        if (excludes != std::string::npos) {
            // The example above becomes "give --expires or --et, not both".
            return "give " + text.substr(0, excludes) + " or " +
                   text.substr(excludes + std::string_view(" excludes ").size()) + ", not both";
        }
    }
    return WithoutKeyShapes(text);
}

}  // namespace miraveltoken::cli
