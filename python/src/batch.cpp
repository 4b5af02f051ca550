// tokens(): requests read in chunks with the GIL held, signed by threads without it, and made
// into str in order.
#include "batch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "requests.h"

namespace miraveltoken::python {
namespace {

// A request of a batch: the request, and the key text of a key given as bytes.
struct BatchRequest {
    Request request;
    KeyText keyText;
};

// A chunk of a batch's requests, read with the GIL held and then signed without it, each token
// into a slot of one buffer: memory stays a chunk's whatever the batch's.
struct Chunk {
    static constexpr std::size_t kSize = 1024;
    std::vector<BatchRequest> requests = std::vector<BatchRequest>(kSize);
    std::vector<const PreparedKey*> keys = std::vector<const PreparedKey*>(kSize);
    std::vector<Refusal> refusals = std::vector<Refusal>(kSize);  // a key's, then signing's
    std::vector<std::size_t> lengths = std::vector<std::size_t>(kSize);
    std::vector<char> slots = std::vector<char>(kSize * kTokenCapacity);
    std::size_t first = 0;  // the index of its first request in the batch
    std::size_t size = 0;

    // Signs every step-th request from the one at from.
    void sign(std::size_t from, std::size_t step) {
        for (std::size_t i = from; i < size; i += step) {
            if (refusals[i].ok()) {
                refusals[i] =
                    WriteSignedToken(requests[i].request, *keys[i], &slots[i * kTokenCapacity],
                                     kTokenCapacity, &lengths[i]);
            }
        }
    }
};

// The keys of a batch, each prepared once for a run of requests with the same key. Elements of a
// deque never move, so signers hold pointers to them while more are added.
class BatchKeys {
  public:
    const PreparedKey* keyFor(std::string_view text, Refusal& refusal) {
        if (keys_.empty() || text != last_.text()) {
            lastRefusal_ = keys_.emplace_back().prepare(text);
            last_.text().assign(text);
        }
        refusal = lastRefusal_;
        return &keys_.back();
    }

  private:
    std::deque<PreparedKey> keys_;
    KeyText last_;  // the text of the key prepared last
    Refusal lastRefusal_;
};

// Reads the requests of a chunk from the batch's items, with the GIL held, adding the codes of
// their warnings to warnings once each.
void ReadChunk(PyObject** items, std::size_t first, std::size_t count, BatchKeys& keys,
               Chunk& chunk, std::vector<ProblemCode>& warnings) {
    chunk.first = first;
    chunk.size = std::min(Chunk::kSize, count - first);
    for (std::size_t i = 0; i < chunk.size; ++i) {
        PyObject* item = items[first + i];
        try {
            if (!PyDict_Check(item)) {
                Refuse(ProblemCode::NotARequest, "requests", TypeName(item));
            }
            PyObject* values[kInputs] = {};
            InputsOf(item, values);
            chunk.requests[i].keyText.text().clear();
            chunk.requests[i].request = RequestOf(values, chunk.requests[i].keyText);
        } catch (Refused& refused) {
            chunk.size = i;  // the requests before it, which are still signed
            refused.message = "requests[" + std::to_string(first + i) + "]: " + refused.message;
            throw;
        }
        chunk.keys[i] = keys.keyFor(chunk.requests[i].request.key, chunk.refusals[i]);
        for (const ProblemCode code :
             WarningsOf(chunk.requests[i].request, chunk.requests[i].keyText)) {
            if (std::find(warnings.begin(), warnings.end(), code) == warnings.end()) {
                warnings.push_back(code);
            }
        }
    }
}

// Puts a signed chunk's tokens into the list as str, with the GIL held; raises its first
// refusal.
void PutChunk(const Chunk& chunk, PyObject* list) {
    for (std::size_t i = 0; i < chunk.size; ++i) {
        if (!chunk.refusals[i].ok()) {
            Refuse(ProblemOf(chunk.refusals[i]),
                   "requests[" + std::to_string(chunk.first + i) + "]: ");
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(chunk.first + i),
                        TextObject(&chunk.slots[i * kTokenCapacity], chunk.lengths[i]));
    }
}

// Signs on this thread what was read of a chunk whose reading failed, so that a refusal of a
// request before the one unread, which comes first, is the one raised; else raises why.
[[noreturn]] void RaiseInOrder(Chunk& chunk, PyObject* list, Refused unreadable) {
    {
        py::gil_scoped_release released;
        chunk.sign(0, 1);
    }
    PutChunk(chunk, list);
    throw std::move(unreadable);
}

// Threads that sign a chunk between them while the thread that holds the GIL reads the next
// chunk and makes the last one's strings. Stopped and joined when it goes, after the chunk at
// hand.
class Signers {
  public:
    explicit Signers(std::size_t count) {
        for (std::size_t t = 0; t < count; ++t) {
            threads_.emplace_back([this, t, count] { run(t, count); });
        }
    }
    ~Signers() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    Signers(const Signers&) = delete;
    Signers& operator=(const Signers&) = delete;

    void start(Chunk& chunk) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            chunk_ = &chunk;
            ++generation_;
            busy_ = threads_.size();
        }
        changed_.notify_all();
    }

    // Waits for the chunk started last, without the GIL.
    void wait() {
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return busy_ == 0; });
    }

  private:
    void run(std::size_t from, std::size_t step) {
        std::uint64_t seen = 0;
        for (;;) {
            Chunk* chunk = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (generation_ == seen) {
                    return;  // stopped, with no chunk left to sign
                }
                seen = generation_;
                chunk = chunk_;
            }
            chunk->sign(from, step);
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                --busy_;
            }
            changed_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Chunk* chunk_ = nullptr;
    std::uint64_t generation_ = 0;
    std::size_t busy_ = 0;
    bool stop_ = false;
};

}  // namespace

// Signs every request, in order: on one thread, chunk by chunk; on more, in a pipeline where
// threads - 1 signers sign a chunk while this thread, holding the GIL, makes the strings of the
// chunk before and reads the chunk after. The first refusal, in the requests' order, is raised
// with the request's index.
py::list Tokens(py::handle requests, std::size_t threads) {
    const py::object sequence = py::reinterpret_steal<py::object>(
        PySequence_Fast(requests.ptr(), "requests must be a list of requests"));
    if (!sequence) {
        PyErr_Clear();
        Refuse(ProblemCode::NotAList, "requests");
    }
    const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequence.ptr()));
    PyObject** items = PySequence_Fast_ITEMS(sequence.ptr());
    py::list made(count);
    BatchKeys keys;
    Chunk chunks[2];
    std::vector<ProblemCode> warnings;
    const auto read = [&](std::size_t first, Chunk& chunk) {
        try {
            ReadChunk(items, first, count, keys, chunk, warnings);
        } catch (Refused& refused) {
            RaiseInOrder(chunk, made.ptr(), std::move(refused));
        }
    };
    if (threads <= 1 || count <= Chunk::kSize) {
        for (std::size_t first = 0; first < count; first += Chunk::kSize) {
            read(first, chunks[0]);
            {
                py::gil_scoped_release released;
                chunks[0].sign(0, 1);
            }
            PutChunk(chunks[0], made.ptr());
        }
        Warn(warnings);
        return made;
    }
    read(0, chunks[0]);
    Signers signers(threads - 1);  // after the chunks: it stops before they go
    signers.start(chunks[0]);
    for (std::size_t k = 0;; ++k) {
        Chunk& current = chunks[k % 2];
        Chunk& next = chunks[(k + 1) % 2];
        if (k > 0) {
            PutChunk(next, made.ptr());  // the chunk before, signed in the last round
        }
        const std::size_t following = current.first + current.size;
        std::optional<Refused> unreadable;
        if (following < count) {
            try {
                ReadChunk(items, following, count, keys, next, warnings);
            } catch (Refused& refused) {
                unreadable = std::move(refused);
            }
        }
        signers.wait();
        if (unreadable || following >= count) {
            PutChunk(current, made.ptr());  // its refusal comes before the next chunk's
            if (unreadable) {
                RaiseInOrder(next, made.ptr(), std::move(*unreadable));
            }
            Warn(warnings);
            return made;
        }
        signers.start(next);
    }
}

}  // namespace miraveltoken::python
