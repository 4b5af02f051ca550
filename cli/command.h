// A subcommand of the program: its options, registered on construction, and its action.
#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>

namespace miraveltoken::cli {

inline constexpr const char* kVersionText = "miraveltoken " MIRAVELTOKEN_VERSION;

class Command {
  public:
    Command(CLI::App& app, const std::string& name, const std::string& description)
        : subcommand_(app.add_subcommand(name, description)) {
        subcommand_->set_version_flag("-V,--version", kVersionText);
    }
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    bool selected() const { return subcommand_->parsed(); }

    // Writes results to out and returns the exit code; throws CommandError for anything the
    // user has to fix.
    virtual int run(std::ostream& out) = 0;

  protected:
    CLI::App* subcommand_;
};

}  // namespace miraveltoken::cli
