// Reading the keys file into blocks of entries and an open-addressed index, on every core.
#include "key_table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <miraveltoken/token_text.h>

namespace miraveltoken::keystore {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr const char* kCutShort =
    "the last line has no line end: the file may have been written part-way; write the whole "
    "file beside this one, then rename it into place";
constexpr const char* kScopeShapes =
    "the scope must be products/<product>, products/<product>/devices/<device>, "
    "userid/<user> or projectid/<project>/groupid/<group>";

// Whatever the engine trims from an identifier separates words, so that a name is stored as a
// token's identifier will look it up: "own\v KEY" is the device "own", not "own\v". A word also
// ends where a comment starts. Made once, before any file is read: a line looks up each byte.
struct WordEnds {
    bool blank[256] = {};
    bool end[256] = {};  // a blank or "#"
    WordEnds() {
        for (int c = 0; c < 256; ++c) {
            const char byte = static_cast<char>(c);
            blank[c] = TrimText(std::string_view(&byte, 1)).empty();
            end[c] = blank[c] || byte == '#';
        }
    }
    bool isBlank(char c) const { return blank[static_cast<unsigned char>(c)]; }
    bool isEnd(char c) const { return end[static_cast<unsigned char>(c)]; }
};
const WordEnds kWordEnds;

// A scope as the keys file writes it: its resource path, as written, and its names plain.
struct Scope {
    ResourcePath written;
    std::string names[2];
    std::string escaped;  // room for a name escaped anew, to compare with its writing

    // The request of the scope, its views into this scope: for checks and lookups.
    Request request() const {
        const AppTypeInfo& type = InfoOf(written.type);
        Request request;
        request.type = written.type;
        SetIdentifier(request, type.first, names[0]);
        // A whole product's keys sign for any device: a name stands in for the checks.
        SetIdentifier(request, type.second,
                      written.wholeProduct ? "device" : std::string_view(names[1]));
        return request;
    }
};

// Reads a scope; returns what is wrong with it, or an empty string.
std::string ReadScope(std::string_view written, Scope& scope) {
    const std::optional<ResourcePath> path =
        ReadResource(written, ResourceShapes::WithWholeProduct);
    if (!path) {
        return kScopeShapes;
    }
    scope.written = *path;
    for (const auto& [name, plain] :
         {std::pair{path->first, &scope.names[0]}, std::pair{path->second, &scope.names[1]}}) {
        if (!UnescapeTokenField(name, *plain)) {
            return QuoteForMessage(name) + ": a \"%\" must be followed by two hex digits";
        }
    }
    return "";
}

// Whether each name of a scope whose names the engine takes is written as a token escapes it,
// so that one name has one spelling; an empty string when it is.
std::string EscapingProblem(Scope& scope) {
    for (const auto& [written, plain] : {std::pair{scope.written.first, &scope.names[0]},
                                         std::pair{scope.written.second, &scope.names[1]}}) {
        EscapeTokenField(*plain, scope.escaped);
        if (scope.escaped != written) {
            return QuoteForMessage(written) + ": write the name as a token escapes it, " +
                   QuoteForMessage(scope.escaped);
        }
    }
    return "";
}

// A scope as the index keys it: its type and whether it is a whole product, then each name's
// length (two bytes) and plain bytes. Lookups make one from a token's scope on the stack.
class ScopeKey {
  public:
    static constexpr std::size_t kMaxSize = 1 + 2 * (2 + kMaxStringToSignLength);

    explicit ScopeKey(const ResourcePath& path) {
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

    bool valid() const { return size_ > 0; }
    const std::uint8_t* data() const { return bytes_; }
    std::size_t size() const { return size_; }
    std::uint64_t hash() const { return hash_; }

    // The size of the scope key that an entry starts with.
    static std::size_t SizeAt(const std::uint8_t* entry) {
        const std::size_t first = entry[1] | entry[2] << 8;
        const std::size_t second = entry[3 + first] | entry[4 + first] << 8;
        return 5 + first + second;
    }
    // The resource path of the scope key that an entry starts with, its names plain.
    static ResourcePath PathAt(const std::uint8_t* entry) {
        const auto name = [](const std::uint8_t* at) {
            return std::string_view(reinterpret_cast<const char*>(at + 2), at[0] | at[1] << 8);
        };
        ResourcePath path;
        path.type = static_cast<AppType>(entry[0] >> 1);
        path.wholeProduct = (entry[0] & 1) != 0;
        path.first = name(entry + 1);
        path.second = name(entry + 3 + path.first.size());
        return path;
    }

    // Eight bytes at a time, each word multiplied in and its high bits folded down, then every
    // bit mixed into every other (splitmix64's finish): a hash a line of millions.
    static std::uint64_t HashOf(const std::uint8_t* bytes, std::size_t size) {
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

  private:
    std::uint8_t bytes_[kMaxSize];
    std::size_t size_ = 0;
    std::uint64_t hash_ = 0;
};

// The most a key is held in: its bytes, or its states for one method.
constexpr std::size_t kMaxHeldSize = std::max(kMaxKeyBytes, kMaxKeyStatesSize);
// The longest entry: the longest scope key, and two of the longest held keys with their sizes.
constexpr std::size_t kMaxEntrySize =
    ScopeKey::kMaxSize + 1 + ScopeKeys::kMaxKeys * (1 + kMaxHeldSize);

// The size of the entry at entry: its scope key, its count of keys, and each key's size and bytes.
std::size_t EntrySizeAt(const std::uint8_t* entry) {
    std::size_t size = ScopeKey::SizeAt(entry);
    const std::size_t count = entry[size++];
    for (std::size_t k = 0; k < count; ++k) {
        size += 1 + entry[size];
    }
    return size;
}

// A block ends after an entry whose scope's hash has these bits clear: about every 256 entries,
// so that a reload after keys changed here and there holds few blocks twice, at about 90 bytes
// a block.
constexpr std::uint64_t kBlockEndBits = 0xFF;

// An index slot: the entry's hash's top 24 bits, so that most probes that miss read no entry,
// and its place (block number << kPlaceBits | offset) plus one; 0 is an empty slot.
constexpr unsigned kPlaceBits = 20;
constexpr unsigned kTagShift = 40;
constexpr std::size_t kMaxBlocks = (std::size_t{1} << (kTagShift - kPlaceBits)) - 1;

}  // namespace

class KeyTable::Block {
  public:
    static constexpr std::size_t kCapacity = std::size_t{1} << kPlaceBits;

    Block(const std::uint8_t* bytes, std::size_t size, std::uint64_t lastHash)
        : bytes_(new std::uint8_t[size]), size_(size), lastHash_(lastHash) {
        std::memcpy(bytes_.get(), bytes, size);
    }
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

// The index's slots, in memory of their own that is asked for in huge pages, which spares a
// lookup among millions of scopes a walk of the page tables. A slot goes from empty to taken
// once, by compare-and-swap, so that threads fill the index together without a lock.
class KeyTable::Slots {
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

    std::size_t size() const { return count_; }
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

// The blocks of a table in force, by their size and last entry's hash, for a reload to share.
using BlocksByEnd = std::unordered_multimap<std::uint64_t, std::shared_ptr<const KeyTable::Block>>;

std::uint64_t EndOf(std::size_t size, std::uint64_t lastHash) {
    return lastHash ^ (static_cast<std::uint64_t>(size) * 0x9E3779B97F4A7C15ull);
}

// How many places of short keys the warning of them names.
constexpr std::size_t kShortKeyPlacesShown = 5;

// "1 key is", "2 keys are": a count with its noun and verb agreeing.
std::string CountOf(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Something to say of a line: its number in its part, its column, and what.
struct Remark {
    std::size_t line = 0;  // 0: of the whole file
    std::size_t column = 0;
    std::string text;
};

}  // namespace

// What one thread reads: a run of whole lines of the file, into blocks of its own.
struct KeyTable::Part {
    const BlocksByEnd* shared = nullptr;  // the blocks of the table in force
    std::optional<Method> statesOf;       // the method whose states hold a key, or none: bytes
    bool first = true;                    // whether the part starts the file
    bool endsTheFile = true;              // whether the part ends the file
    bool endedInLine = false;             // whether its text ended inside a line

    std::size_t lines = 0;
    std::vector<std::shared_ptr<const Block>> blocks;
    std::size_t newBlocks = 0;              // of blocks: those not taken from the table in force
    std::vector<std::uint32_t> entryLines;  // each entry's line, for a duplicate's message
    std::deque<std::string> products;       // each product with a device scope, once
    std::unordered_set<std::string_view> productSet;  // views of products
    std::size_t shortKeys = 0;                        // keys shorter than kShortKeyBytes
    std::vector<Remark> shortKeyPlaces;               // the first kShortKeyPlacesShown of them
    std::optional<Remark> failure;

    Part() = default;
    ~Part() { WipeKeyBytes(open.data(), open.size()); }
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;

    void readLine(std::string_view line);
    void fail(std::size_t line, std::size_t column, std::string text) {
        failure = Remark{line, column, std::move(text)};
    }
    // Ends the block being filled: the table in force's block of the same bytes, or a new one.
    void endBlock();

  private:
    // Holds a key as the table does; returns why it cannot.
    Refusal hold(std::string_view keyText, std::uint8_t (&held)[kMaxHeldSize],
                 std::size_t& size) const;
    void addEntry(const ScopeKey& key, const std::uint8_t (*keys)[kMaxHeldSize],
                  const std::size_t* sizes, std::size_t count);

    std::vector<std::uint8_t> open;  // the block being filled
    std::uint64_t openLastHash = 0;  // its last entry's
    Scope scope;                     // the line's, its names' room kept from line to line
    std::string_view lastProduct;    // the product of the last device scope
};

void KeyTable::Part::endBlock() {
    if (open.empty()) {
        return;
    }
    std::shared_ptr<const Block> block;
    if (shared != nullptr) {
        const auto [from, to] = shared->equal_range(EndOf(open.size(), openLastHash));
        for (auto it = from; it != to && block == nullptr; ++it) {
            if (it->second->holds(open.data(), open.size())) {
                block = it->second;
            }
        }
    }
    if (block == nullptr) {
        block = std::make_shared<const Block>(open.data(), open.size(), openLastHash);
        ++newBlocks;
    }
    blocks.push_back(std::move(block));
    WipeKeyBytes(open.data(), open.size());
    open.clear();
}

Refusal KeyTable::Part::hold(std::string_view keyText, std::uint8_t (&held)[kMaxHeldSize],
                             std::size_t& size) const {
    if (statesOf) {
        size = KeyStatesSize(*statesOf);
        return PrepareKeyStates(keyText, *statesOf, held);
    }
    std::uint8_t bytes[kMaxKeyBytes];
    const Refusal refusal = DecodeKey(keyText, bytes, size);
    std::memcpy(held, bytes, size);
    WipeKeyBytes(bytes, sizeof bytes);
    return refusal;
}

void KeyTable::Part::addEntry(const ScopeKey& key, const std::uint8_t (*keys)[kMaxHeldSize],
                              const std::size_t* sizes, std::size_t count) {
    if (Block::kCapacity - open.size() < kMaxEntrySize) {
        endBlock();
    }
    if (open.capacity() - open.size() < kMaxEntrySize) {
        // Grown by hand, so that the room it leaves is wiped (a vector's growth would not).
        std::vector<std::uint8_t> larger;
        larger.reserve(
            std::min(Block::kCapacity, std::max(2 * open.capacity(), open.size() + kMaxEntrySize)));
        larger.assign(open.begin(), open.end());
        WipeKeyBytes(open.data(), open.size());
        open.swap(larger);
    }
    open.insert(open.end(), key.data(), key.data() + key.size());
    open.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t k = 0; k < count; ++k) {
        open.push_back(static_cast<std::uint8_t>(sizes[k]));
        open.insert(open.end(), keys[k], keys[k] + sizes[k]);
    }
    openLastHash = key.hash();
    if ((key.hash() & kBlockEndBits) == 0) {
        endBlock();
    }
}

void KeyTable::Part::readLine(std::string_view line) {
    const std::size_t number = ++lines;
    if (first && number == 1 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        line.remove_prefix(kByteOrderMark.size());  // as editors on Windows save UTF-8
    }
    // The words up to a comment: the scope, its keys, and one more to say it is one too many.
    constexpr std::size_t kMaxWords = 2 + ScopeKeys::kMaxKeys;
    std::string_view words[kMaxWords];
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size() && line[i] != '#' && count < kMaxWords;) {
        if (kWordEnds.isBlank(line[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && !kWordEnds.isEnd(line[i])) {
            ++i;
        }
        words[count++] = line.substr(start, i - start);
    }
    if (count == 0) {
        return;
    }
    const auto at = [&](std::string_view word, std::string text) {
        fail(number, static_cast<std::size_t>(word.data() - line.data()) + 1, std::move(text));
    };
    if (count < 2) {
        return at(words[0], "a scope needs a key after it, such as products/P1 c2VjcmV0");
    }
    if (count > 1 + ScopeKeys::kMaxKeys && CheckKeyText(words[1]).ok()) {
        return at(words[1 + ScopeKeys::kMaxKeys],
                  "a scope takes one key, or two while a key is rotated (the old and the new); "
                  "this is a third");
    }
    if (std::string problem = ReadScope(words[0], scope); !problem.empty()) {
        return at(words[0], std::move(problem));
    }
    // A name with a space reads as the scope and a word that is no key: say how to write it.
    // The word is not quoted: it may be a key in another form (URL-safe, unpadded).
    if (count > 2 && !CheckKeyText(words[1]).ok()) {
        return at(words[1],
                  "the word after the scope is not a key: a name with a space writes it as %20, "
                  "as a token does (products/P1/devices/hall%203)");
    }
    Request request = scope.request();
    request.method = Method::Sha256;  // with the longest et, the longest string to sign
    request.et = std::numeric_limits<std::uint32_t>::max();
    std::uint8_t keys[ScopeKeys::kMaxKeys][kMaxHeldSize];
    std::size_t sizes[ScopeKeys::kMaxKeys] = {};
    struct WipeKeys {
        std::uint8_t (&keys)[ScopeKeys::kMaxKeys][kMaxHeldSize];
        ~WipeKeys() { WipeKeyBytes(keys, sizeof keys); }
    } wipeKeys{keys};
    for (std::size_t k = 1; k < count; ++k) {
        request.key = words[k];
        if (const Refusal refusal = CheckRequest(request); !refusal.ok()) {
            return at(refusal.field == Field::Key ? words[k] : words[0], Describe(refusal));
        }
        if (std::string problem = EscapingProblem(scope); !problem.empty()) {
            return at(words[0], std::move(problem));
        }
        if (IsShortKey(words[k]) && shortKeys++ < kShortKeyPlacesShown) {
            shortKeyPlaces.push_back(
                {number, static_cast<std::size_t>(words[k].data() - line.data()) + 1, {}});
        }
        if (const Refusal refusal = hold(words[k], keys[k - 1], sizes[k - 1]); !refusal.ok()) {
            return at(words[k], Describe(refusal));
        }
    }
    addEntry(
        ScopeKey({scope.written.type, scope.names[0], scope.names[1], scope.written.wholeProduct}),
        keys, sizes, count - 1);
    entryLines.push_back(static_cast<std::uint32_t>(number));
    // A file lists a product's devices together, or its lines in any order: the last one found
    // is looked at first.
    if (scope.written.type == AppType::MqttPassword && lastProduct != scope.names[0]) {
        const auto found = productSet.find(scope.names[0]);
        lastProduct = found != productSet.end()
                          ? *found
                          : *productSet.insert(products.emplace_back(scope.names[0])).first;
    }
}

namespace {

// Feeds part the lines of what read(buffer, capacity) gives, a piece of at most 1 MiB (or of
// size, when that is less) at a time, and ends its last block; read returns the count of bytes it
// gave, 0 at the end, or -1 when it cannot read. The part that ends the file holds its last line
// to having a line end; another part notes one that has none.
template <class Read>
void ReadLines(KeyTable::Part& part, std::size_t size, Read read) {
    constexpr std::size_t kPiece = 1 << 20;
    // The text read holds keys: wiped however the reading ends, a throw included.
    struct WipedText {
        std::vector<char> bytes;
        ~WipedText() { WipeKeyBytes(bytes.data(), bytes.size()); }
    };
    WipedText text{std::vector<char>(std::clamp<std::size_t>(size, 1, kPiece))};
    std::vector<char>& buffer = text.bytes;
    std::size_t held = 0;
    while (!part.failure) {
        if (held == buffer.size()) {  // a line longer than a piece
            WipedText larger{std::vector<char>(buffer.size() * 2)};
            std::memcpy(larger.bytes.data(), buffer.data(), held);
            buffer.swap(larger.bytes);
        }
        const std::ptrdiff_t got = read(buffer.data() + held, buffer.size() - held);
        if (got < 0) {
            part.fail(0, 0, "cannot be read");
            break;
        }
        if (got == 0) {
            // A copy or an editor's save cut short ends in the middle of a line, where a key cut
            // to a multiple of four characters still reads as Base64: such a file is never put
            // in force.
            if (held > 0 && part.endsTheFile) {
                part.fail(part.lines + 1, held + 1, kCutShort);
            }
            // A part that is not the file's last was cut at a line's end: its text moved.
            part.endedInLine = held > 0 && !part.endsTheFile;
            break;
        }
        const std::size_t end = held + static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (const char* lineEnd;
             !part.failure && (lineEnd = static_cast<const char*>(std::memchr(
                                   buffer.data() + held, '\n', end - held))) != nullptr;) {
            const std::size_t length = static_cast<std::size_t>(lineEnd - buffer.data()) - start;
            part.readLine(std::string_view(buffer.data() + start, length));
            start += length + 1;
            held = start;
        }
        std::memmove(buffer.data(), buffer.data() + start, end - start);
        held = end - start;
    }
    part.endBlock();
}

}  // namespace

KeyTable::KeyTable(unsigned methods, std::size_t leastPart)
    : leastPart_(std::max<std::size_t>(leastPart, 1)) {
    for (const MethodInfo& method : kMethods) {
        if (methods == MaskOf(method.method)) {
            statesOf_ = method.method;
        }
    }
}
KeyTable::~KeyTable() = default;
KeyTable::KeyTable(KeyTable&&) noexcept = default;
KeyTable& KeyTable::operator=(KeyTable&&) noexcept = default;

namespace {

// Where the line after the one that holds offset starts, or size.
off_t AfterLineEnd(int fd, off_t offset, off_t size) {
    char piece[4096];
    while (offset < size) {
        const ssize_t got = pread(fd, piece, sizeof piece, offset);
        if (got <= 0) {
            return size;  // what cannot be read here, the part before it reads and reports
        }
        if (const void* end = std::memchr(piece, '\n', static_cast<std::size_t>(got))) {
            return offset + (static_cast<const char*>(end) - piece) + 1;
        }
        offset += got;
    }
    return size;
}

std::size_t Cores() {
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

}  // namespace

namespace {

// What tells one version of a file from another: a file replaced, truncated or written to while
// it is read differs in one of these.
struct Version {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified, changed;

    explicit Version(const struct stat& status)
        : device(status.st_dev),
          inode(status.st_ino),
          size(status.st_size),
          modified(status.st_mtim),
          changed(status.st_ctim) {}
    bool operator==(const Version& other) const {
        const auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return device == other.device && inode == other.inode && size == other.size &&
               same(modified, other.modified) && same(changed, other.changed);
    }
};

constexpr const char* kChangedWhileRead =
    ": changed while it was read: write the whole file beside this one, then rename it into "
    "place";

// Why a system call failed, as the system says it.
std::string Reason() {
    return std::strerror(errno);
}

}  // namespace

std::string KeyTable::load(const std::string& path, const KeyTable* previous) {
    try {
        return loadFile(path, previous);
    } catch (const std::bad_alloc&) {
        return path + ": there is not enough memory to hold its keys";
    } catch (const std::exception& error) {
        return path + ": cannot be read: " + error.what();
    }
}

std::string KeyTable::loadFile(const std::string& path, const KeyTable* previous) {
    // Not blocking: a FIFO without a writer would hold the process in open() until one came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return path + ": cannot be opened: " + Reason();
    }
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        return path + ": cannot be read: " + Reason();
    }
    // A pipe or a device has no size to cut into parts, nor a version to hold the reading to.
    if (!S_ISREG(status.st_mode)) {
        return path +
               ": is not a regular file (a FIFO, a device or a directory); write the keys into a "
               "file and name that";
    }
    const Version version(status);
    // Up to eight parts a core, so that the cores end together however fast each is; each part
    // of leastPart_ or more, starting at a line's start.
    constexpr off_t kPartsACore = 8;
    const off_t size = status.st_size;
    const off_t count = std::clamp<off_t>(size / static_cast<off_t>(leastPart_), 1,
                                          static_cast<off_t>(Cores()) * kPartsACore);
    std::vector<off_t> starts{0};
    for (off_t i = 1; i < count; ++i) {
        const off_t start = AfterLineEnd(fd, size / count * i, size);
        if (start > starts.back() && start < size) {
            starts.push_back(start);
        }
    }
    starts.push_back(size);

    BlocksByEnd shared;
    if (previous != nullptr && previous->statesOf_ == statesOf_) {
        for (const std::shared_ptr<const Block>& block : previous->blocks_) {
            shared.emplace(EndOf(block->size(), block->lastHash()), block);
        }
    }
    std::vector<Part> parts(starts.size() - 1);
    std::atomic<bool> short_{false};  // a part whose text ended before its planned end
    RunOnThreads(parts.size(), [&](std::size_t number) {
        Part& part = parts[number];
        part.first = number == 0;
        part.endsTheFile = number + 1 == parts.size();
        part.shared = &shared;
        part.statesOf = statesOf_;
        off_t at = starts[number];
        const off_t end = starts[number + 1];
        ReadLines(part, static_cast<std::size_t>(end - at) + 1,
                  [fd, &at, end](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
                      const auto wanted =
                          static_cast<std::size_t>(std::min<off_t>(end - at, capacity));
                      ssize_t got = 0;
                      do {
                          got = wanted == 0 ? 0 : pread(fd, buffer, wanted, at);
                      } while (got < 0 && errno == EINTR);
                      at += std::max<ssize_t>(got, 0);
                      return got;
                  });
        if (at != end && !part.failure) {
            short_ = true;
        }
    });
    // A file written to while it was read may read as lines that are each well formed: the
    // reading counts only when the file is the same version after it as before it.
    struct stat after {};
    if (fstat(fd, &after) != 0 || !(Version(after) == version) || short_ ||
        std::any_of(parts.begin(), parts.end(),
                    [](const Part& part) { return part.endedInLine; })) {
        return path + kChangedWhileRead;
    }
    std::string problem = takeParts(parts, path);
    if (problem.empty() && (status.st_mode & S_IROTH) != 0) {
        warnings_.insert(warnings_.begin(),
                         path +
                             " can be read by every user of this machine; let only the user "
                             "or group of the service that reads it read it (chmod 640)");
    }
    return problem;
}

std::string KeyTable::read(std::istream& in, const std::string& name) {
    try {
        return readStream(in, name);
    } catch (const std::bad_alloc&) {
        return name + ": there is not enough memory to hold its keys";
    } catch (const std::exception& error) {
        return name + ": cannot be read: " + error.what();
    }
}

std::string KeyTable::readStream(std::istream& in, const std::string& name) {
    std::vector<Part> parts(1);
    parts[0].statesOf = statesOf_;
    // Files read through a stream are small ones (tests, checks): a piece grows as lines need.
    constexpr std::size_t kFirstPiece = 4096;
    ReadLines(parts[0], kFirstPiece, [&in](char* buffer, std::size_t capacity) -> std::ptrdiff_t {
        in.read(buffer, static_cast<std::streamsize>(capacity));
        return in.bad() ? -1 : static_cast<std::ptrdiff_t>(in.gcount());
    });
    return takeParts(parts, name);
}

namespace {

// Puts the entries that the parts read into an index, a part at a time on each core's thread,
// their slots fetched a batch ahead, as each is a cache miss.
class Indexer {
  public:
    using BlockList = std::vector<std::shared_ptr<const KeyTable::Block>>;

    // A scope met twice: the place and line of its second entry, and the place of its first.
    struct Duplicate {
        std::uint64_t place, before;
        std::size_t line;
    };

    // blocks: every part's, in order; linesBefore: the count of lines before each part.
    Indexer(const std::vector<KeyTable::Part>& parts, const BlockList& blocks,
            const std::vector<std::size_t>& linesBefore)
        : parts_(parts), blocks_(blocks), linesBefore_(linesBefore) {
        std::size_t first = 0;
        for (const KeyTable::Part& part : parts_) {
            firstBlock_.push_back(first);
            first += part.blocks.size();
        }
    }

    const std::uint8_t* entryAt(std::uint64_t place) const {
        return blocks_[place >> kPlaceBits]->data() + (place & (KeyTable::Block::kCapacity - 1));
    }

    // Puts part p's entries into slots until one's scope is there already, or stop is set.
    std::optional<Duplicate> index(KeyTable::Slots& slots, std::size_t p,
                                   const std::atomic<bool>& stop) const {
        std::optional<Duplicate> duplicate;
        constexpr std::size_t kBatch = 16;
        Pending batch[kBatch];
        std::size_t pending = 0;
        std::size_t blockNumber = firstBlock_[p];
        std::size_t ordinal = 0;
        for (const std::shared_ptr<const KeyTable::Block>& block : parts_[p].blocks) {
            for (std::size_t offset = 0; offset < block->size() && !duplicate; ++ordinal) {
                const std::uint8_t* entry = block->data() + offset;
                const std::uint64_t hash = ScopeKey::HashOf(entry, ScopeKey::SizeAt(entry));
                slots.prefetch(hash & (slots.size() - 1));
                batch[pending++] = {std::uint64_t{blockNumber} << kPlaceBits | offset, hash,
                                    linesBefore_[p] + parts_[p].entryLines[ordinal]};
                if (pending == kBatch) {
                    duplicate = insert(slots, batch, std::exchange(pending, 0));
                }
                offset += EntrySizeAt(entry);
            }
            ++blockNumber;
            if (stop || duplicate) {
                break;
            }
        }
        return duplicate ? duplicate : insert(slots, batch, pending);
    }

    // The line of the entry at place.
    std::size_t lineOf(std::uint64_t place) const {
        const std::size_t blockNumber = place >> kPlaceBits;
        const std::size_t p = static_cast<std::size_t>(
            std::upper_bound(firstBlock_.begin(), firstBlock_.end(), blockNumber) -
            firstBlock_.begin() - 1);
        std::size_t ordinal = 0;
        for (std::size_t b = firstBlock_[p];; ++b) {
            const KeyTable::Block& block = *blocks_[b];
            for (std::size_t offset = 0; offset < block.size(); ++ordinal) {
                if ((std::uint64_t{b} << kPlaceBits | offset) == place) {
                    return linesBefore_[p] + parts_[p].entryLines[ordinal];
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

    std::optional<Duplicate> insert(KeyTable::Slots& slots, const Pending* batch,
                                    std::size_t count) const {
        const std::uint64_t mask = slots.size() - 1;
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t* entry = entryAt(batch[k].place);
            const std::size_t keySize = ScopeKey::SizeAt(entry);
            const std::uint64_t tag = batch[k].hash >> kTagShift;
            for (std::uint64_t i = batch[k].hash & mask;; i = (i + 1) & mask) {
                const std::uint64_t held = slots.take(i, tag << kTagShift | (batch[k].place + 1));
                if (held == 0) {
                    break;
                }
                const std::uint64_t other = (held & ((std::uint64_t{1} << kTagShift) - 1)) - 1;
                if (held >> kTagShift == tag && ScopeKey::SizeAt(entryAt(other)) == keySize &&
                    std::memcmp(entryAt(other), entry, keySize) == 0) {
                    return Duplicate{batch[k].place, other, batch[k].line};
                }
            }
        }
        return std::nullopt;
    }

    const std::vector<KeyTable::Part>& parts_;
    const BlockList& blocks_;
    const std::vector<std::size_t>& linesBefore_;
    std::vector<std::size_t> firstBlock_;  // the number of each part's first block
};

}  // namespace

std::string KeyTable::takeParts(std::vector<Part>& parts, const std::string& name) {
    const auto at = [&name](std::size_t line, std::size_t column) {
        return name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
    };
    std::vector<std::size_t> linesBefore;  // each part's
    std::size_t lines = 0;
    std::size_t count = 0;
    std::size_t newBlocks = 0;
    std::vector<std::shared_ptr<const Block>> blocks;
    for (Part& part : parts) {
        if (part.failure) {
            const Remark& failure = *part.failure;
            return failure.line == 0 ? name + ": " + failure.text
                                     : at(lines + failure.line, failure.column) + failure.text;
        }
        linesBefore.push_back(lines);
        lines += part.lines;
        count += part.entryLines.size();
        newBlocks += part.newBlocks;
        blocks.insert(blocks.end(), part.blocks.begin(), part.blocks.end());
    }
    if (blocks.size() > kMaxBlocks) {
        return name + ": too many keys for one file";
    }
    std::size_t slotCount = 16;
    while (slotCount < count + count / 2) {
        slotCount *= 2;
    }
    const Indexer indexer(parts, blocks, linesBefore);
    auto slots = std::make_unique<Slots>(slotCount);
    // A part's entries at a time on each core; a scope met twice stops them all.
    std::atomic<bool> twice{false};
    RunOnThreads(parts.size(), [&](std::size_t p) {
        if (indexer.index(*slots, p, twice)) {
            twice = true;
        }
    });
    if (twice) {
        // Once more on one thread, in the file's order, to name the first scope met twice.
        slots = std::make_unique<Slots>(slotCount);
        const std::atomic<bool> never{false};
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (const std::optional<Indexer::Duplicate> duplicate =
                    indexer.index(*slots, p, never)) {
                return at(duplicate->line, 1) +
                       QuoteForMessage(
                           ResourceText(ScopeKey::PathAt(indexer.entryAt(duplicate->place)))) +
                       " has keys already, on line " +
                       std::to_string(indexer.lineOf(duplicate->before)) +
                       ": give a scope one line, with its one or two keys";
            }
        }
    }
    std::set<std::string, std::less<>> productSet;
    std::size_t shortKeys = 0;
    std::string shortKeyPlaces;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        productSet.insert(parts[p].products.begin(), parts[p].products.end());
        for (const Remark& place : parts[p].shortKeyPlaces) {
            if (shortKeys + (&place - parts[p].shortKeyPlaces.data()) < kShortKeyPlacesShown) {
                shortKeyPlaces += (shortKeyPlaces.empty() ? "" : ", ") +
                                  std::to_string(linesBefore[p] + place.line) + ":" +
                                  std::to_string(place.column);
            }
        }
        shortKeys += parts[p].shortKeys;
    }
    std::vector<std::string> warnings;
    if (shortKeys > 0) {
        warnings.push_back(name + ": " + CountOf(shortKeys, "key is", "keys are") +
                           " shorter than " + std::to_string(kShortKeyBytes) +
                           " bytes, which is easy to guess, and used all the same (line:column " +
                           shortKeyPlaces + (shortKeys > kShortKeyPlacesShown ? ", …)" : ")"));
    }
    std::vector<std::string> products(std::make_move_iterator(productSet.begin()),
                                      std::make_move_iterator(productSet.end()));
    blocks_ = std::move(blocks);
    blockData_.clear();
    for (const std::shared_ptr<const Block>& block : blocks_) {
        blockData_.push_back(block->data());
    }
    slots_ = std::move(slots);
    count_ = count;
    newBlocks_ = newBlocks;
    products_ = std::move(products);
    warnings_ = std::move(warnings);
    return "";
}

bool KeyTable::hasProduct(std::string_view product) const {
    return std::binary_search(products_.begin(), products_.end(), product);
}

const std::uint8_t* KeyTable::find(const std::uint8_t* scope, std::size_t size,
                                   std::uint64_t hash) const {
    if (slots_ == nullptr) {
        return nullptr;
    }
    const Slots& slots = *slots_;
    const std::uint64_t mask = slots.size() - 1;
    const std::uint64_t tag = hash >> kTagShift;
    for (std::uint64_t i = hash & mask; slots[i] != 0; i = (i + 1) & mask) {
        if (slots[i] >> kTagShift != tag) {
            continue;
        }
        const std::uint64_t place = (slots[i] & ((std::uint64_t{1} << kTagShift) - 1)) - 1;
        const std::uint8_t* entry =
            blockData_[place >> kPlaceBits] + (place & (Block::kCapacity - 1));
        // An entry of a device with its key spans two cache lines as often as not: both are
        // fetched at once, not the second once the first has said where the key starts.
        __builtin_prefetch(entry + 64);
        if (ScopeKey::SizeAt(entry) == size && std::memcmp(entry, scope, size) == 0) {
            return entry;
        }
    }
    return nullptr;
}

void KeyTable::expect(const Request& scope) const {
    if (slots_ != nullptr) {
        const ScopeKey key(ResourcePathOf(scope));
        slots_->prefetch(key.hash() & (slots_->size() - 1));
    }
}

ScopeKeys KeyTable::keysFor(const Request& scope) const {
    ScopeKeys keys;
    ResourcePath path = ResourcePathOf(scope);
    const auto lookUp = [this](const ResourcePath& of) {
        const ScopeKey key(of);
        return key.valid() ? find(key.data(), key.size(), key.hash()) : nullptr;
    };
    const std::uint8_t* entry = lookUp(path);
    if (entry == nullptr && scope.type == AppType::MqttPassword) {
        path.wholeProduct = true;
        entry = lookUp(path);
    }
    if (entry == nullptr) {
        return keys;
    }
    std::size_t at = ScopeKey::SizeAt(entry);
    const std::size_t count = entry[at++];
    for (std::size_t k = 0; k < count && k < ScopeKeys::kMaxKeys; ++k) {
        const std::size_t size = entry[at++];
        keys.keys[keys.count++] =
            statesOf_ ? HeldKey(*statesOf_, entry + at) : HeldKey(entry + at, size);
        at += size;
    }
    return keys;
}

std::string KeyStore::reload() {
    return read(true);
}

std::string KeyStore::start() {
    return read(false);
}

std::string KeyStore::read(bool withoutKeysRefused) {
    constexpr const char* kNoKeys = ": holds no keys (no line with a scope and a key)";
    try {
        auto table = std::make_shared<KeyTable>(methods_, leastPart_);
        const std::shared_ptr<const KeyTable> inForce = this->table();
        if (std::string problem = table->load(path_, inForce.get()); !problem.empty()) {
            return problem;
        }
        if (table->size() == 0) {
            if (withoutKeysRefused) {
                return path_ + kNoKeys + ", and would refuse every token";
            }
            table->warnings_.push_back(path_ + kNoKeys +
                                       ": every token is refused until it is read again with keys");
        }
        std::atomic_store(&table_, std::shared_ptr<const KeyTable>(std::move(table)));
        return "";
    } catch (const std::bad_alloc&) {
        return path_ + ": there is not enough memory to hold its keys";
    }
}

std::string KeysReadLine(const KeyTable& table, const std::string& path) {
    return CountOf(table.size(), "key", "keys") + " read from " + path;
}

}  // namespace miraveltoken::keystore
