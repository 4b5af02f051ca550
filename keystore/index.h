// The index of a table's entries: one open-addressed table of 8-byte slots in memory of its own,
// filled on every core. A slot holds the top bits of its entry's scope hash, so that most probes
// that miss read no entry, and the entry's place: its block's number and its offset there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "entries.h"

namespace miraveltoken::keystore::detail {

class Slots;

// A scope given twice: the lines of its second entry and of its first, and the second entry.
struct Duplicate {
    std::size_t line = 0;
    std::size_t firstLine = 0;
    const std::uint8_t* entry = nullptr;
};

class Index {
  public:
    // The most blocks one index places.
    static const std::size_t kMaxBlocks;

    // Room for so many entries, with every slot empty.
    explicit Index(std::size_t entries);
    ~Index();
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;

    // Indexes the entries of the parts' blocks (parts: each part's writer, in the file's order;
    // linesBefore: the count of lines before each part), a part at a time on every core. Returns
    // the first scope given twice in the file's order, with this index then incomplete.
    std::optional<Duplicate> fill(const std::vector<const BlockWriter*>& parts,
                                  const std::vector<std::size_t>& linesBefore);

    // The entry of the scope, or null; blockData: each block's bytes, in the order filled.
    const std::uint8_t* find(const std::vector<const std::uint8_t*>& blockData,
                             const ScopeKey& scope) const;
    // Fetches the scope's first slot into the cache.
    void prefetch(const ScopeKey& scope) const;

  private:
    std::size_t slotCount_;
    std::unique_ptr<Slots> slots_;
};

}  // namespace miraveltoken::keystore::detail
