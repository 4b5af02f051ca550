// The keys a broker checks device tokens with, read from a keys file: a product's key, and the
// keys of devices that have their own.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace miraveltoken::broker {

// The keys, held compactly enough for a million devices: each entry's scope and Base64 key text
// in one block of text, and an index sorted by the scope's hash.
class KeyTable {
  public:
    // Reads a keys file: one entry a line, "products/<product> <key>" or
    // "products/<product>/devices/<device> <key>", the key as Base64 text; "#" starts a comment,
    // blank lines are skipped. Returns an empty string, or "FILE:LINE: what is wrong" for the
    // first line that cannot be read, in which case the table is left as it was.
    std::string load(const std::string& path);
    // The same from a stream, whose name stands for FILE in the message.
    std::string read(std::istream& in, const std::string& name);

    // The key of the device when it has its own, else its product's; empty when neither has one.
    std::string_view keyFor(std::string_view product, std::string_view device) const;

    std::size_t size() const { return index_.size(); }

  private:
    struct Entry {
        std::uint64_t hash;
        std::uint32_t offset;  // of the scope in text_, its key following it
        std::uint16_t scopeLength;
        std::uint16_t keyLength;
    };
    std::string_view find(std::string_view scope) const;

    std::string text_;
    std::vector<Entry> index_;
};

}  // namespace miraveltoken::broker
