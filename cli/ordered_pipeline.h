// Work items run on worker threads and taken back in the order they were handed in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace miraveltoken::cli {

// A fixed ring of reusable items, twice as many as workers, so that memory stays flat however
// long the input: the caller fills a vacant item and submits it, a worker runs the work on it,
// and the caller takes the oldest back, uses its result and recycles it. With one job there are
// no threads: submit() runs the work at once.
template <class Item>
class OrderedPipeline {
  public:
    using Work = std::function<void(Item& item, std::size_t worker)>;

    OrderedPipeline(std::size_t jobs, Work work)
        : work_(std::move(work)), slots_(jobs > 1 ? 2 * jobs : 1) {
        if (jobs > 1) {
            for (std::size_t worker = 0; worker < jobs; ++worker) {
                threads_.emplace_back([this, worker] { runWorker(worker); });
            }
        }
    }

    ~OrderedPipeline() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        workAvailable_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

    OrderedPipeline(const OrderedPipeline&) = delete;
    OrderedPipeline& operator=(const OrderedPipeline&) = delete;

    bool full() const { return submitted_ - oldest_ == slots_.size(); }
    bool empty() const { return submitted_ == oldest_; }

    // The item to fill next; only when !full().
    Item& vacant() { return slots_[submitted_ % slots_.size()].item; }

    // Hands the vacant item to the workers.
    void submit() {
        if (threads_.empty()) {
            Slot& slot = slots_[submitted_++ % slots_.size()];
            run(slot, 0);
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++submitted_;
        }
        workAvailable_.notify_one();
    }

    // The oldest item handed in, once its work is done; only when !empty(). Rethrows what the
    // work threw.
    Item& oldest() {
        Slot& slot = slots_[oldest_ % slots_.size()];
        std::unique_lock<std::mutex> lock(mutex_);
        workDone_.wait(lock, [&slot] { return slot.done; });
        if (slot.error) {
            std::rethrow_exception(slot.error);
        }
        return slot.item;
    }

    // Makes the oldest item vacant again.
    void recycleOldest() {
        const std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_[oldest_++ % slots_.size()];
        slot.done = false;
        slot.error = nullptr;
    }

  private:
    struct Slot {
        Item item;
        bool done = false;
        std::exception_ptr error;
    };

    void run(Slot& slot, std::size_t worker) {
        std::exception_ptr error;
        try {
            work_(slot.item, worker);
        } catch (...) {
            error = std::current_exception();
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        slot.error = error;
        slot.done = true;
    }

    void runWorker(std::size_t worker) {
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                workAvailable_.wait(lock, [this] { return stopping_ || started_ < submitted_; });
                if (stopping_) {
                    return;
                }
                slot = &slots_[started_++ % slots_.size()];
            }
            run(*slot, worker);
            workDone_.notify_all();
        }
    }

    Work work_;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable workDone_;
    // Counts since the start; item n lives in slots_[n % slots_.size()].
    std::uint64_t submitted_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t oldest_ = 0;
    bool stopping_ = false;
};

}  // namespace miraveltoken::cli
