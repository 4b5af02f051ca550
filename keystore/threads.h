// Work shared among a thread a core: reading a keys file's parts, and indexing what they hold.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace miraveltoken::keystore::detail {

inline std::size_t Cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs run(0) to run(count - 1) on a thread a core, this one among them, each thread taking the
// next number until none is left: a core that is slower or busier than the others takes fewer.
// A thread that cannot be started leaves its share to the others; the first exception that a run
// throws is thrown here once every thread has ended, and the numbers not yet taken are not run.
template <class Run>
void RunOnThreads(std::size_t count, Run run) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr thrown;
    std::mutex thrownMutex;
    const auto work = [&] {
        for (std::size_t number = next++; number < count; number = next++) {
            try {
                run(number);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(thrownMutex);
                thrown = thrown ? thrown : std::current_exception();
                next = count;
            }
        }
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(Cores());
        for (std::size_t i = 1; i < std::min(count, Cores()); ++i) {
            threads.emplace_back(work);
        }
    } catch (const std::exception&) {
        // No thread (the process's limit, no memory for a stack): fewer threads read it.
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (thrown) {
        std::rethrow_exception(thrown);
    }
}

}  // namespace miraveltoken::keystore::detail
