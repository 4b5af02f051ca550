// A keys file read into a table of keys, a part of the file on each core, and put in force whole
// or not at all.
#include "key_table.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <utility>

#include "entries.h"
#include "index.h"
#include "keys_file.h"
#include "line_reader.h"
#include "threads.h"

namespace miraveltoken::keystore {

namespace detail {

// What a reading put in force.
struct Contents {
    Blocks blocks;
    std::vector<const std::uint8_t*> blockData;  // each block's bytes: a lookup's one step less
    // Built only once every part's entries are counted, because an Index is made with room for a
    // given number of entries.
    std::optional<Index> index;
    std::size_t count = 0;
    std::size_t newBlocks = 0;
    std::vector<std::string> products;  // sorted, each once
    std::vector<std::string> warnings;
};

}  // namespace detail

namespace {

using detail::Contents;
using detail::Part;

// "1 key is", "2 keys are": a count with its noun and verb agreeing.
std::string CountOf(std::size_t count, std::string_view one, std::string_view many) {
    // Only exactly 1 takes the singular, so a count of 0 reads "0 keys".
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Up to eight parts a core, so that the cores end together however fast each is.
constexpr std::size_t kPartsACore = 8;

// What the parts read, in the file's order, as contents to put in force; or what is wrong.
std::string ContentsOf(const std::deque<Part>& parts, const std::string& name, Contents& contents) {
    const auto at = [&name](std::size_t line, std::size_t column) {
        return name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
    };
    std::vector<std::size_t> linesBefore;  // each part's
    std::vector<const detail::BlockWriter*> entries;
    std::size_t lines = 0;
    // Parts are taken in the file's order, so the first failure met is the earliest in the file,
    // and the parts before it were read whole, which makes their line counts exact.
    for (const Part& part : parts) {
        if (const std::optional<detail::Remark>& failure = part.failure()) {
            return failure->line == 0 ? name + ": " + failure->text
                                      : at(lines + failure->line, failure->column) + failure->text;
        }
        linesBefore.push_back(lines);
        lines += part.lines();
        entries.push_back(&part.entries());
        contents.count += part.entries().entryLines().size();
        contents.newBlocks += part.entries().newBlocks();
        // The blocks must be appended in the same order as the writers in entries: a slot of the
        // index names its block by number, and lookups use that number on blockData.
        contents.blocks.insert(contents.blocks.end(), part.entries().blocks().begin(),
                               part.entries().blocks().end());
    }
    // Checked before the index is filled, since a slot can name no more blocks than this.
    if (contents.blocks.size() > detail::Index::kMaxBlocks) {
        return name + ": too many keys for one file";
    }
    contents.index.emplace(contents.count);
    // fill was given linesBefore, so the lines it returns already count from the file's start and
    // are not shifted again. A Duplicate carries no column, hence column 1, where the line starts.
    if (const std::optional<detail::Duplicate> twice = contents.index->fill(entries, linesBefore)) {
        return at(twice->line, 1) +
               QuoteForMessage(ResourceText(detail::ScopeKey::PathAt(twice->entry))) +
               " has keys already, on line " + std::to_string(twice->firstLine) +
               ": give a scope one line, with its one or two keys";
    }
    for (const std::shared_ptr<const detail::Block>& block : contents.blocks) {
        contents.blockData.push_back(block->data());
    }
    // Merges products that several parts met, and sorts them. The views point into the parts, so
    // they are good only while the parts live.
    std::set<std::string_view> products;
    std::size_t shortKeys = 0;
    std::string shortKeyPlaces;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        products.insert(parts[p].products().begin(), parts[p].products().end());
        for (const detail::Remark& place : parts[p].shortKeyPlaces()) {
            // The count goes up for each place, shown or not, so that places stop being added at
            // the limit across all parts together.
            if (shortKeys++ < Part::kShortKeyPlacesShown) {
                shortKeyPlaces += (shortKeyPlaces.empty() ? "" : ", ") +
                                  std::to_string(linesBefore[p] + place.line) + ":" +
                                  std::to_string(place.column);
            }
        }
        // A part counts all its short keys but keeps places for the first few. Were the limit 3, a
        // part with 5 would add 3 in the loop and 5 - 3 = 2 here; a later part's single short key
        // would then make 6, with no place shown.
        shortKeys += parts[p].shortKeys() - parts[p].shortKeyPlaces().size();
    }
    if (shortKeys > 0) {
        contents.warnings.push_back(
            name + ": " + CountOf(shortKeys, "key is", "keys are") + " shorter than " +
            std::to_string(kShortKeyBytes) +
            " bytes, which is easy to guess, and used all the same (line:column " + shortKeyPlaces +
            (shortKeys > Part::kShortKeyPlacesShown ? ", …)" : ")"));
    }
    // Copied into strings that outlive the parts, in the set's sorted order, which the binary
    // search of hasProduct depends on.
    contents.products.assign(products.begin(), products.end());
    return "";
}

// Reads what the parts hold, and puts it into contents; what is wrong, or an empty string.
// Nothing thrown leaves it: no memory, no thread or anything else is what is wrong.
template <class Reading>
std::string Guarded(const std::string& name, Reading reading) {
    // std::bad_alloc derives from std::exception, so its handler has to come first to give its own
    // message.
    try {
        return reading();
    } catch (const std::bad_alloc&) {
        return name + ": there is not enough memory to hold its keys";
    } catch (const std::exception& error) {
        return name + ": cannot be read: " + error.what();
    }
}

}  // namespace

KeyTable::KeyTable(unsigned methods, std::size_t leastPart)
    : leastPart_(std::max<std::size_t>(leastPart, 1)) {
    // Only a mask equal to a single method's bit sets statesOf_; with several methods it stays
    // empty and keys are held as bytes.
    for (const MethodInfo& method : kMethods) {
        if (methods == MaskOf(method.method)) {
            statesOf_ = method.method;
        }
    }
}
// Defined here rather than in the header, where Contents is incomplete: destroying or moving the
// unique_ptr to it needs the whole type.
KeyTable::~KeyTable() = default;
KeyTable::KeyTable(KeyTable&&) noexcept = default;
KeyTable& KeyTable::operator=(KeyTable&&) noexcept = default;

std::string KeyTable::load(const std::string& path, const KeyTable* previous) {
    return Guarded(path, [&] { return loadFile(path, previous); });
}

std::string KeyTable::loadFile(const std::string& path, const KeyTable* previous) {
    detail::KeysFile file;
    if (std::string problem = file.open(path); !problem.empty()) {
        return problem;
    }
    // With parts of 8 MiB on 4 cores, a 100 MiB file is cut into at most 12 parts (100 / 8,
    // rounded down), and no file into more than 4 * 8 = 32.
    const std::vector<off_t> starts = file.partStarts(leastPart_, detail::Cores() * kPartsACore);
    // Blocks are shared only between tables that hold keys in the same form, as states of the same
    // method or as bytes. The parts keep a pointer to this object, so it is declared before them
    // and outlives them.
    const std::optional<detail::SharedBlocks> shared =
        previous != nullptr && previous->statesOf_ == statesOf_ && previous->contents_
            ? std::optional<detail::SharedBlocks>(previous->contents_->blocks)
            : std::nullopt;
    // The last start is the file's end, so there is one part fewer than starts; an empty file
    // gives {0, 0} and still one part.
    const std::size_t count = starts.size() - 1;
    std::deque<Part> parts;  // in place: a part is not moved
    for (std::size_t number = 0; number < count; ++number) {
        parts.emplace_back(number == 0, number + 1 == count, statesOf_,
                           shared ? &*shared : nullptr);
    }
    std::atomic<bool> cutShort{false};  // a part whose text ended before its planned end
    // Each thread writes only its own part and its own offset. The reads name their offset
    // (pread), so the threads share one descriptor without moving a common position.
    detail::RunOnThreads(count, [&](std::size_t number) {
        off_t at = starts[number];
        const off_t end = starts[number + 1];
        // The extra byte keeps the first piece from being of size 0 when the part is empty.
        detail::ReadLines(parts[number], static_cast<std::size_t>(end - at) + 1,
                          [&file, &at, end](char* buffer, std::size_t capacity) {
                              return file.read(buffer, capacity, at, end);
                          });
        // A part with a failure of its own may have stopped early because of it, so only a part
        // without one counts as cut short.
        if (at != end && !parts[number].failure()) {
            cutShort = true;
        }
    });
    // A file written to while it was read may read as lines that are each well formed: the
    // reading counts only when the file is the same version after it as before it.
    if (!file.unchanged() || cutShort ||
        std::any_of(parts.begin(), parts.end(),
                    [](const Part& part) { return part.endedInLine(); })) {
        // Returned before the parts' failures are looked at, since a bad line may itself come from
        // the change.
        return path + detail::kChangedWhileRead;
    }
    auto contents = std::make_unique<Contents>();
    if (std::string problem = ContentsOf(parts, path, *contents); !problem.empty()) {
        return problem;
    }
    if (file.readableByAll()) {
        contents->warnings.insert(contents->warnings.begin(),
                                  path +
                                      " can be read by every user of this machine; let only the "
                                      "user or group of the service that reads it read it (chmod "
                                      "640)");
    }
    // The only step that alters the table: every return above leaves the former contents in force.
    // Blocks shared with another table live on through their shared pointers.
    contents_ = std::move(contents);
    return "";
}

std::string KeyTable::read(std::istream& in, const std::string& name) {
    return Guarded(name, [&] { return readStream(in, name); });
}

std::string KeyTable::readStream(std::istream& in, const std::string& name) {
    std::deque<Part> parts;
    // One part is both the file's first and its last, so it looks for the byte-order mark and for
    // a cut last line; there is no earlier table to share blocks with.
    parts.emplace_back(true, true, statesOf_, nullptr);
    // Files read through a stream are small ones (tests, checks): a piece grows as lines need.
    constexpr std::size_t kFirstPiece = 4096;
    detail::ReadLines(parts[0], kFirstPiece, [&in](char* buffer, std::size_t capacity) {
        in.read(buffer, static_cast<std::streamsize>(capacity));
        // A short last read sets eofbit and failbit, which is no error here: gcount gives the
        // bytes that came, then 0 at the end. Only badbit counts as a failed read.
        return in.bad() ? std::ptrdiff_t{-1} : static_cast<std::ptrdiff_t>(in.gcount());
    });
    auto contents = std::make_unique<Contents>();
    if (std::string problem = ContentsOf(parts, name, *contents); !problem.empty()) {
        return problem;
    }
    contents_ = std::move(contents);
    return "";
}

std::size_t KeyTable::size() const {
    return contents_ ? contents_->count : 0;
}

std::size_t KeyTable::blocks() const {
    return contents_ ? contents_->blocks.size() : 0;
}

std::size_t KeyTable::newBlocks() const {
    return contents_ ? contents_->newBlocks : 0;
}

const std::vector<std::string>& KeyTable::warnings() const {
    // An empty list that outlives the call, as the result is a reference.
    static const std::vector<std::string> none;
    return contents_ ? contents_->warnings : none;
}

bool KeyTable::hasProduct(std::string_view product) const {
    return contents_ &&
           std::binary_search(contents_->products.begin(), contents_->products.end(), product);
}

// The view points into the contents, so it lasts only until another reading replaces them or the
// table goes.
std::string_view KeyTable::soleProduct() const {
    return contents_ && contents_->products.size() == 1
               ? std::string_view(contents_->products.front())
               : std::string_view();
}

void KeyTable::expect(const Request& scope) const {
    if (contents_) {
        contents_->index->prefetch(detail::ScopeKey(ResourcePathOf(scope)));
    }
}

ScopeKeys KeyTable::keysFor(const Request& scope) const {
    if (!contents_) {
        return {};
    }
    ResourcePath path = ResourcePathOf(scope);
    const auto lookUp = [this](const ResourcePath& of) {
        const detail::ScopeKey key(of);
        return key.valid() ? contents_->index->find(contents_->blockData, key) : nullptr;
    };
    const std::uint8_t* entry = lookUp(path);
    // Only a device without an entry falls back to its product: with just products/P1 in the file,
    // a request for device d7 of P1 misses first and then finds the product's keys. A device with
    // its own entry is never given its product's.
    if (entry == nullptr && scope.type == AppType::MqttPassword) {
        path.wholeProduct = true;
        entry = lookUp(path);
    }
    return entry == nullptr ? ScopeKeys{} : detail::KeysAt(entry, statesOf_);
}

std::string KeyStore::reload() {
    return read(true);
}

std::string KeyStore::start() {
    return read(false);
}

bool KeyStore::changedSinceRead() const {
    const std::optional<detail::FileVersion> now = detail::VersionAt(path_);
    // True before any reading, and when the file has appeared or gone since. The versions are
    // compared only when both exist; a file missing then and now is no change.
    return !read_ || now.has_value() != (readVersion_ != nullptr) || (now && *now != *readVersion_);
}

std::string KeyStore::read(bool withoutKeysRefused) {
    constexpr const char* kNoKeys = ": holds no keys (no line with a scope and a key)";
    return Guarded(path_, [&]() -> std::string {
        // Taken before the file is read, so that a change during or after the reading still
        // differs from it and changedSinceRead reports it.
        const std::optional<detail::FileVersion> version = detail::VersionAt(path_);
        readVersion_ = version ? std::make_shared<detail::FileVersion>(*version) : nullptr;
        // Set even if the reading then fails, so that a faulty file is not reported as changed
        // until it is written again.
        read_ = true;
        auto table = std::make_shared<KeyTable>(methods_, leastPart_);
        // Holding this pointer keeps the table in force, and the blocks to be shared, alive
        // throughout the load. The local variable table hides the method, hence this->.
        const std::shared_ptr<const KeyTable> inForce = this->table();
        if (std::string problem = table->load(path_, inForce.get()); !problem.empty()) {
            return problem;
        }
        if (table->size() == 0) {
            if (withoutKeysRefused) {
                return path_ + kNoKeys + ", and would refuse every token";
            }
            // Added before the table is published, as readers see it only as const; a load that
            // succeeded has set contents_.
            table->contents_->warnings.push_back(
                path_ + kNoKeys + ": every token is refused until it is read again with keys");
        }
        // Pairs with the atomic load in table(): readers holding the former table keep it, and the
        // last of them to let go frees it.
        std::atomic_store(&table_, std::shared_ptr<const KeyTable>(std::move(table)));
        return "";
    });
}

std::string KeysReadLine(const KeyTable& table, const std::string& path) {
    return CountOf(table.size(), "key", "keys") + " read from " + path;
}

}  // namespace miraveltoken::keystore
