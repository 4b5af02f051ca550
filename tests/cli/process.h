// Runs the miraveltoken program as a child process for end-to-end tests (POSIX).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace miraveltoken::test {

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::map<std::string, std::string> environment;  // set on top of ours, less MIRAVELTOKEN_KEY
    std::string input;                               // written to its standard input
};

ProcessResult RunMiravelToken(const std::vector<std::string>& args,
                              const ProcessOptions& options = {});

}  // namespace miraveltoken::test
