// Temporary files beside the target, renamed over it, and removed on the way out otherwise.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "exit_codes.h"
#include "message_text.h"

namespace miraveltoken::cli {
namespace {

namespace fs = std::filesystem;

// Output is written to a new, randomly named file in the target's folder, and commit() renames it
// over the target; an existing target that is not a regular file is opened directly instead. While
// temporary_ is set, the destructor deletes that file, and outside Windows a signal handler does
// so from a copy of its path. There is one such copy, so one pending output at a time is covered.
// RefuseOutputOverInput compares the files themselves, not their names, and belongs before any
// writing.
CommandError OutputError(const std::string& shown, const std::string& what) {
    return CommandError(kExitOutputFailed, "--output " + shown + ": " + what);
}

// Creates the file, failing if it exists, with the permissions a new file gets here.
bool CreateNew(const fs::path& path) {
#ifdef _WIN32
    const int fd =
        _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    return fd >= 0 && _close(fd) == 0;
#else
    // O_EXCL makes the check and the creation one step, so a file made by another process in
    // between is not taken over. The process's umask narrows 0666.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd >= 0 && close(fd) == 0;
#endif
}

#ifndef _WIN32
// The temporary file of this run, removed by a signal that ends the run. A fixed buffer, as a
// signal handler may only read memory that is already there.
char gPendingTemporary[4096];

void RemovePendingAndDie(int signal) {
    if (gPendingTemporary[0] != '\0') {
        unlink(gPendingTemporary);
    }
    // With the default action restored, raising the signal again ends the process by that signal,
    // so its parent sees an interrupted run and not a normal exit.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void SetPending(const fs::path& temporary) {
    const std::string& text = temporary.native();
    // The path and its final zero must fit, so 4095 bytes is the longest path copied; for a longer
    // one no handler is installed here.
    if (text.size() >= sizeof gPendingTemporary) {
        return;
    }
    // The path is copied before the handlers are installed, so that a handler finds it complete.
    std::memcpy(gPendingTemporary, text.c_str(), text.size() + 1);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal, RemovePendingAndDie);
    }
}

void ClearPending() {
    // The handlers stay installed; an empty path makes them skip the unlink and just end the run.
    gPendingTemporary[0] = '\0';
}
#else
void SetPending(const fs::path&) {}
void ClearPending() {}
#endif

}  // namespace

void RefuseOutputOverInput(const std::string& input, const std::string& output) {
    const fs::path outputPath = fs::u8path(output);
    std::error_code error;
    bool same = false;
    if (input != "-") {
        // An output that does not exist yet cannot be the input, so only an existing one is
        // compared. A failed comparison sets error, does not throw, and counts as different.
        same =
            fs::exists(outputPath, error) && fs::equivalent(fs::u8path(input), outputPath, error);
    } else {
#ifndef _WIN32
        struct stat in {};
        struct stat out {};
        // Standard input has no path to compare, so device and inode numbers identify the file.
        // Only regular files count: a terminal may well be both input and output.
        same = fstat(STDIN_FILENO, &in) == 0 && stat(outputPath.c_str(), &out) == 0 &&
               S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
#endif
    }
    if (same) {
        throw BadInput("--output " + ShownArgument(output) +
                       ": is the input file, which writing would destroy; write the tokens to "
                       "another file");
    }
}

ReplacingOutput::ReplacingOutput(const std::string& path)
    : shown_(ShownArgument(path)), target_(fs::u8path(path)) {
    std::error_code error;
    // Resolving the link first also puts the temporary file in the folder of the real file, where
    // the rename will happen.
    if (fs::is_symlink(target_, error)) {
        target_ = fs::weakly_canonical(target_, error);
    }
    const fs::file_status status = fs::status(target_, error);
    if (fs::is_directory(status)) {
        throw OutputError(shown_, "is a directory");
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        // Renaming over a device or pipe would put a regular file in its place. temporary_ stays
        // empty here, which tells commit() and the destructor that there is nothing to move or
        // delete.
        stream_.open(target_, std::ios::binary);
    } else {
        // The same folder keeps the rename within one file system. A bare "out.csv" has no parent
        // path, so "." stands for it.
        const fs::path folder =
            target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
        std::random_device random;
        for (int attempt = 0; attempt < 100 && temporary_.empty(); ++attempt) {
            const fs::path candidate =
                folder / fs::u8path("." + target_.filename().u8string() + ".miraveltoken-" +
                                    std::to_string(random()) + ".tmp");
            if (CreateNew(candidate)) {
                temporary_ = candidate;
            } else if (errno != EEXIST) {
                // Only a name already in use is worth another random number; a missing folder or a
                // denied permission would fail the same way each time.
                break;
            }
        }
        if (temporary_.empty()) {
            throw OutputError(shown_, std::string("cannot be written: ") + std::strerror(errno));
        }
        SetPending(temporary_);
        stream_.open(temporary_, std::ios::binary | std::ios::trunc);
    }
    if (!stream_) {
        throw OutputError(shown_, std::string("cannot be written: ") + std::strerror(errno));
    }
}

ReplacingOutput::~ReplacingOutput() {
    if (!temporary_.empty()) {
        // Windows does not delete a file that is still open, so the stream is closed first.
        stream_.close();
        std::error_code ignored;
        fs::remove(temporary_, ignored);
        ClearPending();
    }
}

void ReplacingOutput::commit() {
    CheckOutput(stream_);
    // Closing writes out the last buffered bytes, so a full disk may show only here. It has to be
    // checked before the rename, or a cut-off file could replace a good one.
    stream_.close();
    if (stream_.fail()) {
        throw OutputError(shown_, std::string("cannot be written: ") + std::strerror(errno));
    }
    if (temporary_.empty()) {
        return;
    }
    std::error_code error;
    const fs::file_status old = fs::status(target_, error);
    if (fs::exists(old)) {
        fs::permissions(temporary_, old.permissions(), error);
    }
    fs::rename(temporary_, target_, error);
    if (error) {
        throw OutputError(shown_, "cannot replace it: " + error.message());
    }
    // From here the destructor has nothing to remove. When the rename fails, the path is still set
    // and the destructor deletes the temporary file.
    temporary_.clear();
    ClearPending();
}

}  // namespace miraveltoken::cli
