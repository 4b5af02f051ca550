// posix_spawn with three pipes, drained together so no side can block the other.
#include "process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

// Runs the program at MIRAVELTOKEN_PATH and returns its exit code and all it printed.
// RunMiravelToken prepares the argument and environment arrays with the two helpers, spawns the
// child on three pipes and serves them from one poll loop. It waits for the exit status only after
// both outputs have reached their end.
extern char** environ;

namespace miraveltoken::test {
namespace {

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // An inherited key would answer for a test that gives none, so it is dropped; an override
        // can still set it. Overridden names are dropped too, leaving one entry for each when they
        // are appended below.
        if (name != "MIRAVELTOKEN_KEY" && overrides.count(name) == 0) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : overrides) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// The pointers borrow the strings' buffers, so the vector must outlive their use unchanged.
// posix_spawn finds the end of each array by the closing null.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ProcessResult RunMiravelToken(const std::vector<std::string>& args, const ProcessOptions& options) {
    // A child that exits without reading its input must not take the test down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        throw std::runtime_error(std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Actions run in the order added, so the originals close after the duplicates exist. A copy of
    // in[1] left in the child would keep its own input from ever ending.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<std::string> argv = {MIRAVELTOKEN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = ChildEnvironment(options.environment);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, MIRAVELTOKEN_PATH, &actions, nullptr,
                                    Pointers(argv).data(), Pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end of out or err, read would never return 0 and the loop
    // below would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        throw std::runtime_error(std::string("spawn: ") + std::strerror(spawned));
    }

    ProcessResult result;
    std::size_t written = 0;
    int inFd = in[1];
    // Closing at once gives the child an immediate end of input; poll ignores an entry whose
    // descriptor is -1.
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        poll(fds, 3, -1);
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN, so any event leads to a read, and
            // its 0 marks the end.
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                } else {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n =
                write(fds[2].fd, options.input.data() + written, options.input.size() - written);
            // A failed write counts as all written, so the pipe is closed and the outputs are
            // still collected.
            written += n > 0 ? static_cast<std::size_t>(n) : options.input.size();
            if (written >= options.input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 11 gives 139, as a shell would report it.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace miraveltoken::test
