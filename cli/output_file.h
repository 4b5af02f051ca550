// Output files that are replaced only by a complete run, and never by a run that reads them.
#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace miraveltoken::cli {

// Throws CommandError when the output file is the input file ("-": standard input), through
// links too: writing it would destroy the rows still to be read.
void RefuseOutputOverInput(const std::string& input, const std::string& output);

// Writes to a temporary file beside the target, which takes the target's place on commit(): a
// run that fails or is interrupted leaves the old file whole. A target that exists and is no
// regular file (a device, a pipe) is written directly. A link is followed, so that the file it
// names is replaced, not the link.
class ReplacingOutput {
  public:
    // Throws CommandError when the temporary file cannot be made.
    explicit ReplacingOutput(const std::string& path);
    // Removes the temporary file unless it was committed.
    ~ReplacingOutput();
    ReplacingOutput(const ReplacingOutput&) = delete;
    ReplacingOutput& operator=(const ReplacingOutput&) = delete;

    std::ostream& stream() { return stream_; }

    // Puts everything written in the target's place, with the target's permissions when it
    // existed. Throws CommandError when the output cannot be written or moved.
    void commit();

  private:
    std::string shown_;  // the path as messages show it
    std::filesystem::path target_;
    std::filesystem::path temporary_;  // empty when writing the target directly
    std::ofstream stream_;
};

}  // namespace miraveltoken::cli
