// The layout of a scope key and of an entry, and the blocks that hold entries.
#include "entries.h"

#include <algorithm>

namespace miraveltoken::keystore::detail {
namespace {

// A block ends after an entry whose scope's hash has these bits clear: about every 256 entries,
// so that a reload after keys changed here and there holds few blocks twice, at about 90 bytes
// a block.
constexpr std::uint64_t kBlockEndBits = 0xFF;

// A scope key's name at: its length in two bytes, then its bytes.
std::string_view NameAt(const std::uint8_t* at) {
    return std::string_view(reinterpret_cast<const char*>(at + 2), at[0] | at[1] << 8);
}

// Calls found(bytes, size) for each key of the entry at entry; returns the entry's size.
template <class Found>
std::size_t ForEachKey(const std::uint8_t* entry, Found found) {
    std::size_t at = ScopeKey::SizeAt(entry);
    const std::size_t count = entry[at++];
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t size = entry[at++];
        found(entry + at, size);
        at += size;
    }
    return at;
}

}  // namespace

ScopeKey::ScopeKey(const ResourcePath& path) {
    const std::string_view second = path.wholeProduct ? std::string_view() : path.second;
    if (path.first.size() + second.size() > kMaxSize - 5) {
        return;  // longer than any scope a token can have: found nowhere
    }
    bytes_[0] = static_cast<std::uint8_t>(static_cast<unsigned>(path.type) << 1 |
                                          (path.wholeProduct ? 1u : 0u));
    size_ = 1;
    for (const std::string_view name : {path.first, second}) {
        bytes_[size_++] = static_cast<std::uint8_t>(name.size() & 0xFF);
        bytes_[size_++] = static_cast<std::uint8_t>(name.size() >> 8);
        if (!name.empty()) {  // an empty view may hold no address at all
            std::memcpy(bytes_ + size_, name.data(), name.size());
            size_ += name.size();
        }
    }
    hash_ = HashOf(bytes_, size_);
}

std::size_t ScopeKey::SizeAt(const std::uint8_t* entry) {
    const std::size_t first = NameAt(entry + 1).size();
    return 5 + first + NameAt(entry + 3 + first).size();
}

ResourcePath ScopeKey::PathAt(const std::uint8_t* entry) {
    ResourcePath path;
    path.type = static_cast<AppType>(entry[0] >> 1);
    path.wholeProduct = (entry[0] & 1) != 0;
    path.first = NameAt(entry + 1);
    path.second = NameAt(entry + 3 + path.first.size());
    return path;
}

std::uint64_t ScopeKey::HashOf(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ size;
    for (; size >= 8; bytes += 8, size -= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, 8);
        hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
        hash ^= hash >> 32;
    }
    std::uint64_t rest = 0;
    std::memcpy(&rest, bytes, size);
    hash = (hash ^ rest) * 0x94D049BB133111EBull;
    hash ^= hash >> 31;
    hash *= 0xBF58476D1CE4E5B9ull;
    return hash ^ hash >> 29;
}

std::size_t EntrySizeAt(const std::uint8_t* entry) {
    return ForEachKey(entry, [](const std::uint8_t*, std::size_t) {});
}

ScopeKeys KeysAt(const std::uint8_t* entry, std::optional<Method> statesOf) {
    ScopeKeys keys;
    ForEachKey(entry, [&keys, statesOf](const std::uint8_t* bytes, std::size_t size) {
        if (keys.count < ScopeKeys::kMaxKeys) {
            keys.keys[keys.count++] = HeldKeyAt(statesOf, bytes, size);
        }
    });
    return keys;
}

Block::Block(const std::uint8_t* bytes, std::size_t size, std::uint64_t lastHash)
    : bytes_(new std::uint8_t[size]), size_(size), lastHash_(lastHash) {
    std::memcpy(bytes_.get(), bytes, size);
}

SharedBlocks::SharedBlocks(const Blocks& blocks) {
    for (const std::shared_ptr<const Block>& block : blocks) {
        byEnd_.emplace(EndOf(block->size(), block->lastHash()), block);
    }
}

std::shared_ptr<const Block> SharedBlocks::find(const std::uint8_t* bytes, std::size_t size,
                                                std::uint64_t lastHash) const {
    const auto [from, to] = byEnd_.equal_range(EndOf(size, lastHash));
    for (auto it = from; it != to; ++it) {
        if (it->second->holds(bytes, size)) {
            return it->second;
        }
    }
    return nullptr;
}

std::uint64_t SharedBlocks::EndOf(std::size_t size, std::uint64_t lastHash) {
    return lastHash ^ (static_cast<std::uint64_t>(size) * 0x9E3779B97F4A7C15ull);
}

void BlockWriter::add(const ScopeKey& scope, const HeldBytes* keys, std::size_t count,
                      std::size_t line) {
    if (Block::kCapacity - open_.size() < kMaxEntrySize) {
        end();
    }
    if (open_.capacity() - open_.size() < kMaxEntrySize) {
        // Grown by hand, so that the room it leaves is wiped (a vector's growth would not).
        std::vector<std::uint8_t> larger;
        larger.reserve(std::min(Block::kCapacity,
                                std::max(2 * open_.capacity(), open_.size() + kMaxEntrySize)));
        larger.assign(open_.begin(), open_.end());
        WipeKeyBytes(open_.data(), open_.size());
        open_.swap(larger);
    }
    entryLines_.push_back(static_cast<std::uint32_t>(line));
    open_.insert(open_.end(), scope.data(), scope.data() + scope.size());
    open_.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t k = 0; k < count; ++k) {
        open_.push_back(static_cast<std::uint8_t>(keys[k].size));
        open_.insert(open_.end(), keys[k].bytes, keys[k].bytes + keys[k].size);
    }
    openLastHash_ = scope.hash();
    if ((scope.hash() & kBlockEndBits) == 0) {
        end();
    }
}

void BlockWriter::end() {
    if (open_.empty()) {
        return;
    }
    std::shared_ptr<const Block> block =
        shared_ != nullptr ? shared_->find(open_.data(), open_.size(), openLastHash_) : nullptr;
    if (block == nullptr) {
        block = std::make_shared<const Block>(open_.data(), open_.size(), openLastHash_);
        ++newBlocks_;
    }
    blocks_.push_back(std::move(block));
    WipeKeyBytes(open_.data(), open_.size());
    open_.clear();
}

}  // namespace miraveltoken::keystore::detail
