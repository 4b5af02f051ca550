// The index's slots, how a slot and a place are written, and the filling of the index on every
// core.
#include "index.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "threads.h"

namespace miraveltoken::keystore::detail {
namespace {

// A slot: its entry's hash's top 24 bits, then its place plus one; 0 is an empty slot. A place:
// the block's number, then the entry's offset in its block.
constexpr unsigned kTagShift = 40;
constexpr std::uint64_t kPlaceMask = (std::uint64_t{1} << kTagShift) - 1;

std::uint64_t PlaceOf(std::size_t block, std::size_t offset) {
    return std::uint64_t{block} << kBlockOffsetBits | offset;
}
std::size_t BlockOf(std::uint64_t place) {
    return static_cast<std::size_t>(place >> kBlockOffsetBits);
}
std::size_t OffsetOf(std::uint64_t place) {
    return static_cast<std::size_t>(place & (Block::kCapacity - 1));
}
std::uint64_t SlotOf(std::uint64_t hash, std::uint64_t place) {
    return (hash >> kTagShift) << kTagShift | (place + 1);
}
bool Tagged(std::uint64_t slot, std::uint64_t hash) {
    return slot >> kTagShift == hash >> kTagShift;
}
std::uint64_t PlaceIn(std::uint64_t slot) {
    return (slot & kPlaceMask) - 1;
}

}  // namespace

const std::size_t Index::kMaxBlocks = (std::size_t{1} << (kTagShift - kBlockOffsetBits)) - 1;

// The index's slots, in memory of their own that is asked for in huge pages, which spares a
// lookup among millions of scopes a walk of the page tables. A slot goes from empty to taken
// once, by compare-and-swap, so that threads fill the index together without a lock.
class Slots {
  public:
    explicit Slots(std::size_t count) : count_(count), bytes_(count * sizeof(Slot)) {
        void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);  // zeros: every slot empty
        if (memory == MAP_FAILED) {
            throw std::bad_alloc();
        }
        madvise(memory, bytes_, MADV_HUGEPAGE);  // a hint: without it, pages of 4 KiB
        slots_ = static_cast<Slot*>(memory);
    }
    ~Slots() { munmap(slots_, bytes_); }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    std::uint64_t mask() const { return count_ - 1; }
    std::uint64_t operator[](std::size_t i) const {
        return slots_[i].load(std::memory_order_relaxed);
    }
    // Takes slot i for value when it is empty; else returns what holds it.
    std::uint64_t take(std::size_t i, std::uint64_t value) {
        std::uint64_t held = 0;
        slots_[i].compare_exchange_strong(held, value, std::memory_order_relaxed);
        return held;
    }
    void prefetch(std::size_t i) const { __builtin_prefetch(&slots_[i]); }

  private:
    using Slot = std::atomic<std::uint64_t>;
    static_assert(sizeof(Slot) == sizeof(std::uint64_t) && Slot::is_always_lock_free);
    std::size_t count_;
    std::size_t bytes_;
    Slot* slots_ = nullptr;
};

namespace {

// Puts the entries of parts' blocks into slots, a part at a time on each core's thread, their
// slots fetched a batch ahead, as each is a cache miss.
class Indexer {
  public:
    // A scope met twice: the place and line of its second entry, and the place of its first.
    struct Twice {
        std::uint64_t place, before;
        std::size_t line;
    };

    Indexer(const std::vector<const BlockWriter*>& parts,
            const std::vector<std::size_t>& linesBefore)
        : parts_(parts), linesBefore_(linesBefore) {
        for (const BlockWriter* part : parts_) {
            firstBlock_.push_back(blocks_.size());
            blocks_.insert(blocks_.end(), part->blocks().begin(), part->blocks().end());
        }
    }

    const std::uint8_t* entryAt(std::uint64_t place) const {
        return blocks_[BlockOf(place)]->data() + OffsetOf(place);
    }

    // Puts part p's entries into slots until one's scope is there already, or stop is set.
    std::optional<Twice> index(Slots& slots, std::size_t p, const std::atomic<bool>& stop) const {
        std::optional<Twice> twice;
        constexpr std::size_t kBatch = 16;
        Pending batch[kBatch];
        std::size_t pending = 0;
        std::size_t blockNumber = firstBlock_[p];
        std::size_t ordinal = 0;
        for (const std::shared_ptr<const Block>& block : parts_[p]->blocks()) {
            for (std::size_t offset = 0; offset < block->size() && !twice; ++ordinal) {
                const std::uint8_t* entry = block->data() + offset;
                const std::uint64_t hash = ScopeKey::HashOf(entry, ScopeKey::SizeAt(entry));
                slots.prefetch(hash & slots.mask());
                batch[pending++] = {PlaceOf(blockNumber, offset), hash,
                                    linesBefore_[p] + parts_[p]->entryLines()[ordinal]};
                if (pending == kBatch) {
                    twice = insert(slots, batch, std::exchange(pending, 0));
                }
                offset += EntrySizeAt(entry);
            }
            ++blockNumber;
            if (stop || twice) {
                break;
            }
        }
        return twice ? twice : insert(slots, batch, pending);
    }

    // The line of the entry at place.
    std::size_t lineOf(std::uint64_t place) const {
        const std::size_t p = static_cast<std::size_t>(
            std::upper_bound(firstBlock_.begin(), firstBlock_.end(), BlockOf(place)) -
            firstBlock_.begin() - 1);
        std::size_t ordinal = 0;
        for (std::size_t b = firstBlock_[p];; ++b) {
            const Block& block = *blocks_[b];
            for (std::size_t offset = 0; offset < block.size(); ++ordinal) {
                if (PlaceOf(b, offset) == place) {
                    return linesBefore_[p] + parts_[p]->entryLines()[ordinal];
                }
                offset += EntrySizeAt(block.data() + offset);
            }
        }
    }

  private:
    struct Pending {
        std::uint64_t place, hash;
        std::size_t line;
    };

    std::optional<Twice> insert(Slots& slots, const Pending* batch, std::size_t count) const {
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t* entry = entryAt(batch[k].place);
            const std::size_t keySize = ScopeKey::SizeAt(entry);
            for (std::uint64_t i = batch[k].hash & slots.mask();; i = (i + 1) & slots.mask()) {
                const std::uint64_t held = slots.take(i, SlotOf(batch[k].hash, batch[k].place));
                if (held == 0) {
                    break;
                }
                if (!Tagged(held, batch[k].hash)) {
                    continue;
                }
                const std::uint8_t* other = entryAt(PlaceIn(held));
                if (ScopeKey::SizeAt(other) == keySize && std::memcmp(other, entry, keySize) == 0) {
                    return Twice{batch[k].place, PlaceIn(held), batch[k].line};
                }
            }
        }
        return std::nullopt;
    }

    const std::vector<const BlockWriter*>& parts_;
    const std::vector<std::size_t>& linesBefore_;
    Blocks blocks_;                        // every part's, in order
    std::vector<std::size_t> firstBlock_;  // the number of each part's first block
};

// Room for entries in slots at most two thirds full, a power of two of them.
std::size_t SlotCountFor(std::size_t entries) {
    std::size_t count = 16;
    while (count < entries + entries / 2) {
        count *= 2;
    }
    return count;
}

}  // namespace

Index::Index(std::size_t entries)
    : slotCount_(SlotCountFor(entries)), slots_(std::make_unique<Slots>(slotCount_)) {}

Index::~Index() = default;

std::optional<Duplicate> Index::fill(const std::vector<const BlockWriter*>& parts,
                                     const std::vector<std::size_t>& linesBefore) {
    const Indexer indexer(parts, linesBefore);
    // A part's entries at a time on each core; a scope met twice stops them all.
    std::atomic<bool> twice{false};
    RunOnThreads(parts.size(), [&](std::size_t p) {
        if (indexer.index(*slots_, p, twice)) {
            twice = true;
        }
    });
    if (!twice) {
        return std::nullopt;
    }
    // Once more on one thread, in the file's order, to name the first scope met twice.
    slots_ = std::make_unique<Slots>(slotCount_);
    const std::atomic<bool> never{false};
    for (std::size_t p = 0; p < parts.size(); ++p) {
        if (const std::optional<Indexer::Twice> found = indexer.index(*slots_, p, never)) {
            return Duplicate{found->line, indexer.lineOf(found->before),
                             indexer.entryAt(found->place)};
        }
    }
    return std::nullopt;
}

const std::uint8_t* Index::find(const std::vector<const std::uint8_t*>& blockData,
                                const ScopeKey& scope) const {
    const Slots& slots = *slots_;
    for (std::uint64_t i = scope.hash() & slots.mask(); slots[i] != 0; i = (i + 1) & slots.mask()) {
        if (!Tagged(slots[i], scope.hash())) {
            continue;
        }
        const std::uint64_t place = PlaceIn(slots[i]);
        const std::uint8_t* entry = blockData[BlockOf(place)] + OffsetOf(place);
        // An entry of a device with its key spans two cache lines as often as not: both are
        // fetched at once, not the second once the first has said where the key starts.
        __builtin_prefetch(entry + 64);
        if (ScopeKey::SizeAt(entry) == scope.size() &&
            std::memcmp(entry, scope.data(), scope.size()) == 0) {
            return entry;
        }
    }
    return nullptr;
}

void Index::prefetch(const ScopeKey& scope) const {
    slots_->prefetch(scope.hash() & slots_->mask());
}

}  // namespace miraveltoken::keystore::detail
