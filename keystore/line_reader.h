// The reader of a keys file's lines: each line's scope and keys checked as a token would carry
// them, and written as an entry; what is wrong said with its line and column, never with a word
// that stands where a key does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <miraveltoken/token_text.h>

#include "entries.h"

namespace miraveltoken::keystore::detail {

// A scope as the keys file writes it: its resource path, as written, and its names plain.
struct Scope {
    ResourcePath written;
    std::string names[2];
    std::string escaped;  // room for a name escaped anew, to compare with its writing

    // The request of the scope, its views into this scope: for checks and lookups.
    Request request() const;
};

// Something to say of a line: its number in its part, its column, and what.
struct Remark {
    std::size_t line = 0;  // 0: of the whole file
    std::size_t column = 0;
    std::string text;
};

// What one thread reads: a run of whole lines of the file, into blocks of its own.
class Part {
  public:
    // The first part starts the file (and may start with a byte-order mark); the last ends it
    // (and its last line must have a line end). shared: the table in force's blocks, or null.
    Part(bool first, bool last, std::optional<Method> statesOf, const SharedBlocks* shared)
        : first_(first), last_(last), statesOf_(statesOf), writer_(shared) {}

    // Reads a line without its line end.
    void readLine(std::string_view line);
    // The text ended, with held bytes after the last line end.
    void endText(std::size_t held);
    // The text could not be read.
    void cannotRead() { fail(0, 0, "cannot be read"); }

    const std::optional<Remark>& failure() const { return failure_; }
    // Whether its text ended inside a line, where a part that is not the last cannot.
    bool endedInLine() const { return endedInLine_; }
    std::size_t lines() const { return lines_; }
    const BlockWriter& entries() const { return writer_; }
    const std::deque<std::string>& products() const { return products_; }
    std::size_t shortKeys() const { return shortKeys_; }
    const std::vector<Remark>& shortKeyPlaces() const { return shortKeyPlaces_; }

    // How many places of short keys a part notes, and a warning names.
    static constexpr std::size_t kShortKeyPlacesShown = 5;

  private:
    void fail(std::size_t line, std::size_t column, std::string text) {
        failure_ = Remark{line, column, std::move(text)};
    }

    bool first_, last_;
    std::optional<Method> statesOf_;  // the method whose states hold a key, or none: bytes
    BlockWriter writer_;
    std::size_t lines_ = 0;
    std::optional<Remark> failure_;
    bool endedInLine_ = false;
    std::deque<std::string> products_;                 // each product with a device scope, once
    std::unordered_set<std::string_view> productSet_;  // views of products_
    std::string_view lastProduct_;                     // the product of the last device scope
    std::size_t shortKeys_ = 0;                        // keys shorter than kShortKeyBytes
    std::vector<Remark> shortKeyPlaces_;               // the first kShortKeyPlacesShown of them
    Scope scope_;  // the line's, its names' room kept from line to line
};

// Feeds part the lines of what read(buffer, capacity) gives, a piece of at most 1 MiB (or of
// size, when that is less) at a time, and ends its last block; read returns the count of bytes it
// gave, 0 at the end, or -1 when it cannot read. The text read is wiped however it ends.
template <class Read>
void ReadLines(Part& part, std::size_t size, Read read) {
    constexpr std::size_t kPiece = 1 << 20;
    struct WipedText {
        std::vector<char> bytes;
        ~WipedText() { WipeKeyBytes(bytes.data(), bytes.size()); }
    };
    WipedText text{std::vector<char>(std::clamp<std::size_t>(size, 1, kPiece))};
    std::vector<char>& buffer = text.bytes;
    std::size_t held = 0;
    while (!part.failure()) {
        if (held == buffer.size()) {  // a line longer than a piece
            WipedText larger{std::vector<char>(buffer.size() * 2)};
            std::memcpy(larger.bytes.data(), buffer.data(), held);
            buffer.swap(larger.bytes);
        }
        const std::ptrdiff_t got = read(buffer.data() + held, buffer.size() - held);
        if (got <= 0) {
            got < 0 ? part.cannotRead() : part.endText(held);
            break;
        }
        const std::size_t end = held + static_cast<std::size_t>(got);
        std::size_t start = 0;
        for (const char* lineEnd;
             !part.failure() && (lineEnd = static_cast<const char*>(std::memchr(
                                     buffer.data() + held, '\n', end - held))) != nullptr;) {
            const std::size_t length = static_cast<std::size_t>(lineEnd - buffer.data()) - start;
            part.readLine(std::string_view(buffer.data() + start, length));
            start += length + 1;
            held = start;
        }
        std::memmove(buffer.data(), buffer.data() + start, end - start);
        held = end - start;
    }
}

}  // namespace miraveltoken::keystore::detail
