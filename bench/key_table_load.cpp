// How long the key store takes to read a keys file and the memory the keys then hold; given
// tokens too, how many of them it verifies a second, taken in turn.
// Usage: key_table_load KEYS_FILE [TOKENS_FILE SECONDS]
// Prints: keys seconds resident_kib_added [verifications_per_second accepted verified]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <miraveltoken/verify.h>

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

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: key_table_load KEYS_FILE [TOKENS_FILE SECONDS]\n");
        return 2;
    }
    const long before = ResidentKib();
    const auto start = std::chrono::steady_clock::now();
    miraveltoken::keystore::KeyTable table;
    const std::string problem = table.load(argv[1]);
    const double seconds = SecondsSince(start);
    if (!problem.empty()) {
        std::fprintf(stderr, "key_table_load: %s\n", problem.c_str());
        return 1;
    }
    std::printf("%zu %.3f %ld", table.size(), seconds, ResidentKib() - before);
    if (argc == 4) {
        std::vector<std::string> tokens;
        std::ifstream file(argv[2]);
        for (std::string line; std::getline(file, line);) {
            tokens.push_back(line);
        }
        const double budget = std::stod(argv[3]);
        const std::int64_t now = std::time(nullptr);
        std::size_t verified = 0;
        std::size_t accepted = 0;
        miraveltoken::Verification result;  // kept from token to token, as verifiers keep it
        const auto begun = std::chrono::steady_clock::now();
        // Bounded in count (a thousand rounds of the tokens) and in time.
        for (int round = 0; round < 1000 && !tokens.empty() && SecondsSince(begun) < budget;
             ++round) {
            for (const std::string& token : tokens) {
                miraveltoken::Verify(token, table, now, {}, result);
                accepted += result.accepted();
            }
            verified += tokens.size();
        }
        std::printf(" %.0f %zu %zu", static_cast<double>(verified) / SecondsSince(begun), accepted,
                    verified);
    }
    std::printf("\n");
    return 0;
}
