// Rewording the argument parser's errors: its own texts quote every unexpected argument whole.
#include "parse_errors.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "message_text.h"

namespace miraveltoken::cli {
namespace {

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

// The program and the subcommands that ran, whose options the parser has read.
std::vector<const CLI::App*> Ran(const CLI::App& app) {
    const std::vector<CLI::App*> ran = app.get_subcommands();
    std::vector<const CLI::App*> commands(ran.begin(), ran.end());
    commands.push_back(&app);
    return commands;
}

// Edits (insert, delete, replace, swap two neighbours) that turn one name into the other.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        for (std::size_t j = 0; j <= b.size(); ++j) {
            if (i == 0 || j == 0) {
                d[i][j] = i + j;
                continue;
            }
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The long option of the command that ran nearest to a mistyped one, when one is near enough
// to be what was meant: "--kye" is "--key".
std::string NearestOption(const CLI::App& app, std::string_view typed) {
    std::vector<std::string> candidates;
    for (const CLI::App* command : Ran(app)) {
        for (const CLI::Option* option : command->get_options()) {
            for (const std::string& name : option->get_lnames()) {
                candidates.push_back("--" + name);
            }
        }
    }
    return NearestName(typed, candidates);
}

std::string UnexpectedArguments(const CLI::App& app, const std::vector<std::string>& arguments) {
    std::string message;
    bool afterUnknownOption = false;
    for (const std::string& argument : arguments) {
        std::string part;
        if (argument.size() > 1 && argument[0] == '-') {
            const std::size_t equals = argument.find('=');
            const std::string name = argument.substr(0, equals);
            part = "unknown option " + Quoted(name);
            if (equals != std::string::npos) {
                part += " (its value is not shown)";
            }
            if (const std::string nearest = NearestOption(app, name); !nearest.empty()) {
                part += "; did you mean " + nearest + "?";
            }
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

std::string NearestName(std::string_view typed, const std::vector<std::string>& names) {
    std::string nearest;
    std::size_t best = std::max<std::size_t>(1, typed.size() / 3) + 1;
    for (const std::string& name : names) {
        if (const std::size_t distance = EditDistance(typed, name); distance < best) {
            best = distance;
            nearest = name;
        }
    }
    return nearest;
}

void RememberKeyArguments(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == kKeyOption && i + 1 < argc) {
            RememberKey(argv[i + 1]);
        } else if (argument.substr(0, kKeyOption.size() + 1) == std::string(kKeyOption) + "=") {
            RememberKey(argument.substr(kKeyOption.size() + 1));
        }
    }
}

std::string ParseErrorMessage(const CLI::ParseError& error, const CLI::App& app) {
    const std::string text = error.what();
    // An argument the parser could not place comes first: a misspelt required option ("--kyes")
    // is what makes that option missing.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr ||
        dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        const std::vector<std::string> left = LeftOver(app);
        if (!left.empty()) {
            return UnexpectedArguments(app, left);
        }
    }
    // Said from what the parser holds, not from its wording: which option came twice, or which
    // two that exclude each other were both given.
    for (const CLI::App* command : Ran(app)) {
        for (const CLI::Option* option : command->get_options()) {
            if (option->count() == 0) {
                continue;
            }
            if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr &&
                option->get_expected_max() == 1 && option->count() > 1) {
                return option->get_name() + " is given more than once; give it once";
            }
            for (const CLI::Option* excluded : option->get_excludes()) {
                if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr &&
                    excluded->count() > 0) {
                    return "give " + option->get_name() + " or " + excluded->get_name() +
                           ", not both";
                }
            }
        }
    }
    return WithoutKeyShapes(text);
}

}  // namespace miraveltoken::cli
