// A progress bar on stderr for long runs over a file, shown only when stderr is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace miraveltoken::cli {

class ProgressBar {
  public:
    // totalBytes 0 means no bar at all.
    explicit ProgressBar(std::size_t totalBytes);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Redraws at most ten times a second.
    void update(std::size_t bytesDone, std::size_t rows);

    // Draws the bar full, as the run has read everything, and ends its line, so that what
    // follows on stderr starts a line of its own.
    void finish();

    // Writes a line to stderr, on a line of its own rather than over the bar; the next update
    // draws the bar again below it.
    void message(const std::string& line);

    // Whether stderr is a terminal, where a bar can redraw itself, and whether stdout is one.
    static bool StderrIsTerminal();
    static bool StdoutIsTerminal();

  private:
    void clear();
    void draw(std::size_t bytesDone, std::size_t rows);

    std::size_t total_;
    std::chrono::steady_clock::time_point lastDrawn_;
    std::size_t rows_ = 0;
    bool drawn_ = false;
};

}  // namespace miraveltoken::cli
