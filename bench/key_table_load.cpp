// How long the key store takes to read a keys file and the memory the keys then hold. Given
// tokens too, how many of them it verifies a second, taken in turn; given a method, with the keys
// held for that method alone; given a peer's keys file and tokens, the same for the peer, the two
// measured in turns of a tenth of a second, so that a slow spell of the machine weighs on both.
// Usage: key_table_load KEYS_FILE [TOKENS_FILE SECONDS [METHOD|all [PEER_KEYS PEER_TOKENS]]]
// Prints: keys seconds resident_kib_added [verifications_per_second accepted verified
//         [peer_verifications_per_second peer_accepted peer_verified]]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <miraveltoken/verify.h>

#include "key_table.h"

namespace {

namespace mt = miraveltoken;
using Clock = std::chrono::steady_clock;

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

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> ReadTokens(const char* path) {
    std::vector<std::string> tokens;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        tokens.push_back(line);
    }
    return tokens;
}

// Tokens verified against a table, a turn at a time, with the time they took.
struct Verifier {
    const mt::keystore::KeyTable& table;
    std::vector<std::string> tokens;
    std::size_t verified = 0;
    std::size_t accepted = 0;
    double seconds = 0;
    mt::Verification result = {};  // kept from token to token, as verifiers keep it

    void turn(double length, std::int64_t now) {
        const auto begun = Clock::now();
        while (!tokens.empty() && SecondsSince(begun) < length) {
            for (const std::string& token : tokens) {
                mt::Verify(token, table, now, {}, result);
                accepted += result.accepted();
            }
            verified += tokens.size();
        }
        seconds += SecondsSince(begun);
    }
    void print() const {
        std::printf(" %.0f %zu %zu", static_cast<double>(verified) / seconds, accepted, verified);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::string methodName = argc >= 5 ? argv[4] : "all";
    const std::optional<mt::Method> method = mt::MethodFromName(methodName);
    if ((argc != 2 && argc != 4 && argc != 5 && argc != 7) || (methodName != "all" && !method)) {
        std::fprintf(stderr,
                     "usage: key_table_load KEYS_FILE [TOKENS_FILE SECONDS [METHOD|all "
                     "[PEER_KEYS PEER_TOKENS]]]\n");
        return 2;
    }
    const unsigned methods = method ? mt::MaskOf(*method) : mt::keystore::kAllMethods;
    const long before = ResidentKib();
    const auto start = Clock::now();
    mt::keystore::KeyTable table(methods);
    const std::string problem = table.load(argv[1]);
    const double seconds = SecondsSince(start);
    if (!problem.empty()) {
        std::fprintf(stderr, "key_table_load: %s\n", problem.c_str());
        return 1;
    }
    std::printf("%zu %.3f %ld", table.size(), seconds, ResidentKib() - before);
    if (argc >= 4) {
        mt::keystore::KeyTable peerTable(methods);
        if (argc == 7) {
            if (const std::string peerProblem = peerTable.load(argv[5]); !peerProblem.empty()) {
                std::fprintf(stderr, "key_table_load: %s\n", peerProblem.c_str());
                return 1;
            }
        }
        Verifier ours{table, ReadTokens(argv[2])};
        Verifier peer{peerTable, argc == 7 ? ReadTokens(argv[6]) : std::vector<std::string>()};
        const double budget = std::stod(argv[3]);
        const std::int64_t now = std::time(nullptr);
        const auto begun = Clock::now();
        // Bounded in count (a thousand turns each) and in time.
        for (int turn = 0; turn < 1000 && SecondsSince(begun) < budget; ++turn) {
            ours.turn(0.1, now);
            peer.turn(0.1, now);
        }
        ours.print();
        if (argc == 7) {
            peer.print();
        }
    }
    std::printf("\n");
    return 0;
}
