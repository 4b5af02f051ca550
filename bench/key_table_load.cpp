// How long the key store takes to read a keys file, and the memory the keys then hold.
// Usage: key_table_load KEYS_FILE    Prints: keys seconds resident_kib_added
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "key_table.h"

namespace {

// The resident size of this process, from the kernel's own count.
long ResidentKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: key_table_load KEYS_FILE\n");
        return 2;
    }
    const long before = ResidentKib();
    const auto start = std::chrono::steady_clock::now();
    miraveltoken::keystore::KeyTable table;
    const std::string problem = table.load(argv[1]);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!problem.empty()) {
        std::fprintf(stderr, "key_table_load: %s\n", problem.c_str());
        return 1;
    }
    std::printf("%zu %.3f %ld\n", table.size(), seconds, ResidentKib() - before);
    return 0;
}
