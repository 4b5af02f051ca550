// Jobs that each take the next piece of input in turn, work on it alone, and hand their results
// on in the order they took the pieces.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace miraveltoken::cli {

// Runs `jobs` jobs, the calling thread one of them. Each job owns one Piece, reused from one
// turn to the next, so memory stays flat however long the input. A job takes a piece with take()
// (false: the input is at its end), runs work() on it, then emit(), in the order the pieces were
// taken. take() and emit() run one at a time; work() runs on all jobs at once, on data that stays
// in its own processor's cache from reading to writing. The first exception stops every job and
// is rethrown here.
template <class Piece>
void TakeTurns(std::size_t jobs, const std::function<bool(Piece&)>& take,
               const std::function<void(Piece&, std::size_t job)>& work,
               const std::function<void(Piece&)>& emit) {
    std::mutex takeMutex;
    std::uint64_t taken = 0;
    bool atEnd = false;
    std::mutex emitMutex;
    std::condition_variable emitted;
    std::uint64_t nextToEmit = 0;
    std::atomic<bool> stopping{false};  // read by jobs before they take more input
    std::exception_ptr failure;

    const auto stop = [&](std::exception_ptr error) {
        const std::lock_guard<std::mutex> lock(emitMutex);
        if (!failure) {
            failure = error;
        }
        stopping = true;
        emitted.notify_all();
    };
    const auto runJob = [&](std::size_t job) {
        try {
            Piece piece;
            for (;;) {
                std::uint64_t turn = 0;
                {
                    const std::lock_guard<std::mutex> lock(takeMutex);
                    if (atEnd || stopping || !take(piece)) {
                        atEnd = true;
                        return;
                    }
                    turn = taken++;
                }
                work(piece, job);
                std::unique_lock<std::mutex> lock(emitMutex);
                emitted.wait(lock, [&] { return stopping || nextToEmit == turn; });
                if (stopping) {
                    return;
                }
                emit(piece);
                ++nextToEmit;
                emitted.notify_all();
            }
        } catch (...) {
            stop(std::current_exception());
        }
    };

    std::vector<std::thread> threads;
    try {
        for (std::size_t job = 1; job < jobs; ++job) {
            threads.emplace_back(runJob, job);
        }
    } catch (...) {
        stop(std::current_exception());  // the threads started stop too, and are joined
    }
    runJob(0);
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace miraveltoken::cli
