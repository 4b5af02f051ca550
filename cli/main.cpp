// miraveltoken: computes IoT platform access tokens from the command line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "batch_command.h"
#include "compute_command.h"
#include "exit_codes.h"
#include "inspect_command.h"
#include "key_source.h"
#include "message_text.h"
#include "parse_errors.h"
#include "verify_command.h"

namespace {

std::string ExitCodeHelp() {
    std::string help = "Exit codes:\n";
    for (const miraveltoken::cli::ExitCodeRow& row : miraveltoken::cli::kExitCodeTable) {
        help += "  " + std::to_string(row.code) + "  " + row.meaning + "\n";
    }
    return help;
}

int Run(int argc, char** argv) {
    using namespace miraveltoken::cli;
    CLI::App app(
        "Computes the access tokens of an IoT device cloud: MQTT passwords and API "
        "authorisation values.",
        "miraveltoken");
    app.set_version_flag("-V,--version", kVersionText);
    app.require_subcommand(1);
    app.footer(std::string("The key is read from --key, --key-file FILE ('-' for stdin) or the "
                           "environment variable MIRAVELTOKEN_KEY, in that order.\n\n") +
               ExitCodeHelp() +
               "\nExamples:\n"
               "  miraveltoken compute --key-file device.key --product-id P1 --device-name d-01\n"
               "  miraveltoken compute --key-file user.key --type user --user-id 42 |"
               " miraveltoken inspect\n"
               "  miraveltoken verify --key-file device.key 'version=...&sign=...'\n"
               "  miraveltoken batch devices.csv --key-file product.key > tokens.csv\n"
               "Each subcommand has --help of its own.");

    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(std::make_unique<ComputeCommand>(app));
    commands.push_back(std::make_unique<InspectCommand>(app));
    commands.push_back(std::make_unique<VerifyCommand>(app));
    commands.push_back(std::make_unique<BatchCommand>(app));

    // CLI11 would only say that a subcommand is required; name the word that is not one.
    if (argc > 1 && argv[1][0] != '-') {
        std::vector<std::string> names;
        for (const CLI::App* sub : app.get_subcommands({})) {
            names.push_back(sub->get_name());
        }
        if (std::find(names.begin(), names.end(), argv[1]) == names.end()) {
            std::string all;
            for (const std::string& name : names) {
                all += (all.empty() ? "" : ", ") + name;
            }
            const std::string nearest = NearestName(argv[1], names);
            std::cerr << "miraveltoken: error: " << Quoted(argv[1])
                      << " is not a subcommand (they are " << all << ")"
                      << (nearest.empty() ? "" : "; did you mean " + nearest + "?") << '\n';
            return kExitBadInput;
        }
    }

    KeySource::RememberEnvironmentKey();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are successes and go to stdout; every other parse error is usage,
        // told on one line like every other error, and its message may quote a key given in
        // the wrong place.
        if (e.get_exit_code() == 0) {
            return app.exit(e, std::cout, std::cerr);
        }
        RememberKeyArguments(argc, argv);
        std::cerr << "miraveltoken: error: " << ParseErrorMessage(e, app) << " (see --help)\n";
        return kExitBadInput;
    }

    for (const auto& command : commands) {
        if (!command->selected()) {
            continue;
        }
        try {
            const int code = command->run(std::cout);
            CheckOutput(std::cout);
            return code;
        } catch (const CommandError& e) {
            if (*e.what() != '\0') {
                std::cerr << "miraveltoken: error: " << WithoutKeys(e.what()) << '\n';
            }
            return e.code();
        }
    }
    return kExitBadInput;
}

int Main(int argc, char** argv) {
#ifdef SIGPIPE
    // A reader that closes the pipe shows as a failed write, which ends the run quietly with its
    // exit code, rather than as a signal that kills the program with none of ours.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "miraveltoken: error: " << miraveltoken::cli::WithoutKeys(e.what()) << '\n';
        return miraveltoken::cli::kExitFailure;
    }
}

}  // namespace

#ifdef _WIN32
// Windows passes the arguments as UTF-16; they go on as UTF-8, like every other text here.
int wmain(int argc, wchar_t** wideArgv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(std::filesystem::path(wideArgv[i]).u8string());
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return Main(argc, argv.data());
}
#else
int main(int argc, char** argv) {
    return Main(argc, argv);
}
#endif
