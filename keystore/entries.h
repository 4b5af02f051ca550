// Blocks of entries: how a scope and its keys lie in memory, and the blocks that hold them one
// after another. An entry is its scope key, the count of its keys, then each key's size and held
// bytes. A block ends after an entry whose scope's hash has its low bits clear, so that a file's
// blocks end at the same entries however it is cut into parts, and a reload can share each block
// that did not change with the table in force.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

#include "held_keys.h"

namespace miraveltoken::keystore::detail {

// A scope as the index keys it: its type and whether it is a whole product, then each name's
// length (two bytes) and plain bytes. Lookups make one from a token's scope on the stack.
class ScopeKey {
  public:
    static constexpr std::size_t kMaxSize = 1 + 2 * (2 + kMaxStringToSignLength);

    explicit ScopeKey(const ResourcePath& path);

    bool valid() const { return size_ > 0; }
    const std::uint8_t* data() const { return bytes_; }
    std::size_t size() const { return size_; }
    std::uint64_t hash() const { return hash_; }

    // The size of the scope key that an entry starts with.
    static std::size_t SizeAt(const std::uint8_t* entry);
    // The resource path of the scope key that an entry starts with, its names plain.
    static ResourcePath PathAt(const std::uint8_t* entry);
    // Eight bytes at a time, each word multiplied in and its high bits folded down, then every
    // bit mixed into every other (splitmix64's finish): a hash a line of millions.
    static std::uint64_t HashOf(const std::uint8_t* bytes, std::size_t size);

  private:
    std::uint8_t bytes_[kMaxSize];
    std::size_t size_ = 0;
    std::uint64_t hash_ = 0;
};

// The longest entry: the longest scope key, and two of the longest held keys with their sizes.
inline constexpr std::size_t kMaxEntrySize =
    ScopeKey::kMaxSize + 1 + ScopeKeys::kMaxKeys * (1 + kMaxHeldSize);

// The size of the entry at entry.
std::size_t EntrySizeAt(const std::uint8_t* entry);
// The keys of the entry at entry, held as statesOf says.
ScopeKeys KeysAt(const std::uint8_t* entry, std::optional<Method> statesOf);

// An entry's offset in its block takes this many bits: a block holds at most 1 MiB.
inline constexpr unsigned kBlockOffsetBits = 20;

// Entries, one after another, in memory of their own that is wiped when the block goes.
class Block {
  public:
    static constexpr std::size_t kCapacity = std::size_t{1} << kBlockOffsetBits;

    Block(const std::uint8_t* bytes, std::size_t size, std::uint64_t lastHash);
    ~Block() { WipeKeyBytes(bytes_.get(), size_); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::uint64_t lastHash() const { return lastHash_; }
    bool holds(const std::uint8_t* bytes, std::size_t size) const {
        return size == size_ && std::memcmp(bytes, bytes_.get(), size) == 0;
    }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_;
    std::uint64_t lastHash_;  // of its last entry's scope: what finds it again on a reload
};

using Blocks = std::vector<std::shared_ptr<const Block>>;

// The blocks of a table in force, by their size and last entry's hash, for a reload to share.
class SharedBlocks {
  public:
    explicit SharedBlocks(const Blocks& blocks);
    // The block of these bytes, or null.
    std::shared_ptr<const Block> find(const std::uint8_t* bytes, std::size_t size,
                                      std::uint64_t lastHash) const;

  private:
    static std::uint64_t EndOf(std::size_t size, std::uint64_t lastHash);
    std::unordered_multimap<std::uint64_t, std::shared_ptr<const Block>> byEnd_;
};

// Writes entries into blocks, each block ending where the file's entries say; a block whose
// bytes the table in force holds already is taken from it rather than held twice.
class BlockWriter {
  public:
    // shared: the blocks of the table in force, or null.
    explicit BlockWriter(const SharedBlocks* shared = nullptr) : shared_(shared) {}
    ~BlockWriter() { WipeKeyBytes(open_.data(), open_.size()); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Adds the scope's entry with its count keys, read from the file's line.
    void add(const ScopeKey& scope, const HeldBytes* keys, std::size_t count, std::size_t line);
    // Ends the block being filled.
    void end();

    const Blocks& blocks() const { return blocks_; }
    const std::vector<std::uint32_t>& entryLines() const { return entryLines_; }
    std::size_t newBlocks() const { return newBlocks_; }

  private:
    const SharedBlocks* shared_;
    Blocks blocks_;
    std::vector<std::uint32_t> entryLines_;  // each entry's line, for a duplicate's message
    std::size_t newBlocks_ = 0;              // of blocks_: those not taken from the table in force
    std::vector<std::uint8_t> open_;         // the block being filled
    std::uint64_t openLastHash_ = 0;         // its last entry's
};

}  // namespace miraveltoken::keystore::detail
