// Drawing and clearing the progress bar with carriage returns.
#include "progress_bar.h"

#include <cstdio>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace miraveltoken::cli {
namespace {

// The bar is a single line on stderr, overwritten after a carriage return. drawn_ says whether it
// is on screen: update() holds back a redraw only while it is, and message() erases it first, so
// the next update draws at once. A total of 0 turns drawing off, and finish() sets it so that
// later updates do nothing.
constexpr int kWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

namespace {

bool IsTerminal(FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

}  // namespace

bool ProgressBar::StderrIsTerminal() {
    return IsTerminal(stderr);
}

bool ProgressBar::StdoutIsTerminal() {
    return IsTerminal(stdout);
}

ProgressBar::ProgressBar(std::size_t totalBytes) : total_(totalBytes) {}

ProgressBar::~ProgressBar() {
    clear();
    std::cerr << std::flush;
}

void ProgressBar::clear() {
    if (drawn_) {
        // The 70 spaces cover the longest line: 44 characters at 100% plus at most 20 digits of a
        // 64-bit row count.
        std::cerr << '\r' << std::string(kWidth + 40, ' ') << '\r';
        drawn_ = false;
    }
}

void ProgressBar::message(const std::string& line) {
    clear();
    std::cerr << line << '\n';
}

void ProgressBar::finish() {
    if (total_ == 0) {
        return;
    }
    draw(total_, rows_);
    std::cerr << '\n' << std::flush;
    drawn_ = false;
    total_ = 0;
}

void ProgressBar::update(std::size_t bytesDone, std::size_t rows) {
    // Kept even when the redraw is skipped, so that finish() shows the latest row count.
    rows_ = rows;
    const auto now = std::chrono::steady_clock::now();
    if (total_ == 0 || (drawn_ && now - lastDrawn_ < kRedrawInterval)) {
        return;
    }
    lastDrawn_ = now;
    draw(bytesDone, rows);
}

void ProgressBar::draw(std::size_t bytesDone, std::size_t rows) {
    drawn_ = true;
    // The cap at 1 keeps filled within kWidth, as the padding length below must not go negative.
    // With 45 of 60 bytes done, the fraction 0.75 gives 22 marks, 8 spaces and 75%.
    const double fraction = bytesDone >= total_ ? 1.0 : static_cast<double>(bytesDone) / total_;
    const int filled = static_cast<int>(fraction * kWidth);
    std::cerr << "\r[" << std::string(filled, '#') << std::string(kWidth - filled, ' ') << "] "
              << static_cast<int>(fraction * 100) << "%  " << rows << " rows" << std::flush;
}

}  // namespace miraveltoken::cli
