// The keys that verify tokens, read from a keys file's text: the one key store of the broker
// plugin and of miraveltoken-authd. The engine reads no files; this library reads the text.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/verify.h>

namespace miraveltoken::keystore {

// One entry a line: a scope as a token's res writes it, each name escaped as the token escapes
// it (a space as %20, "/" as %2F, …), and one key as Base64 text, or two while a key is being
// rotated. "#" starts a comment; blank lines and any white space around words are skipped, and so
// is a UTF-8 byte-order mark at the start.
//   products/<product> KEY [KEY]                  every device of a product
//   products/<product>/devices/<device> KEY [KEY]  a device of its own; wins over its product's
//   userid/<user> KEY [KEY]
//   projectid/<project>/groupid/<group> KEY [KEY]
// Keys are held prepared (HMAC states, about 200 bytes a key), so that a verification hashes
// the token's string to sign and nothing of the key's; the scopes in one block, and an index
// sorted by the scope's hash.
class KeyTable final : public PreparedKeyLookup {
  public:
    // Reads a keys file from in, whose name stands for FILE in messages. Returns an empty
    // string, or "FILE:LINE:COLUMN: what is wrong and how to write it" for the first line that
    // cannot be read, in which case the table is left as it was.
    std::string read(std::istream& in, const std::string& name);
    // The same from the file at path, with a warning when every user of the machine can read it.
    std::string load(const std::string& path);

    // A device's own keys when it has them, else its product's; a user's or a group's own.
    ScopeKeys keysFor(const Request& scope) const override;

    std::size_t size() const { return index_.size(); }

    // What was read but deserves a word ("FILE:LINE:COLUMN: a key shorter than 16 bytes…").
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Whether any entry holds keys for the product: its own, or one of its devices'.
    bool hasProduct(std::string_view product) const;
    // The product when the entries hold keys for exactly one product; else empty.
    std::string_view soleProduct() const {
        return products_.size() == 1 ? std::string_view(products_.front()) : std::string_view();
    }

  private:
    struct Entry {
        std::uint64_t hash;
        std::uint32_t offset;  // of the scope in scopes_
        std::uint16_t scopeLength;
        std::uint8_t keyCount;
        std::uint32_t firstKey;  // in keys_
    };
    const Entry* find(std::string_view scope) const;

    // Prepared keys in blocks of a fixed size, so that a table that grows never moves (and
    // wipes) the keys it holds, nor needs room for two copies of them as a vector's growth would.
    class KeyBlocks {
      public:
        PreparedKey& add() {
            if (count_ % kBlockKeys == 0) {
                blocks_.push_back(std::make_unique<PreparedKey[]>(kBlockKeys));
            }
            ++count_;
            return (*this)[count_ - 1];
        }
        PreparedKey& operator[](std::size_t i) const {
            return blocks_[i / kBlockKeys][i % kBlockKeys];
        }
        std::size_t size() const { return count_; }

      private:
        static constexpr std::size_t kBlockKeys = 4096;
        std::vector<std::unique_ptr<PreparedKey[]>> blocks_;
        std::size_t count_ = 0;
    };

    std::string scopes_;
    KeyBlocks keys_;  // wiped as they go
    std::vector<Entry> index_;
    std::vector<std::string> products_;  // sorted, each once
    std::vector<std::string> warnings_;
};

// The table in force, which a reload replaces whole: readers take the table they find and keep
// it as long as they use it, so that no request waits for a reload and none sees half of one.
class KeyStore {
  public:
    explicit KeyStore(std::string path) : path_(std::move(path)) {}

    // Reads the file into a new table, away from the readers, and puts it in force. Returns an
    // empty string, or what is wrong, in which case the keys in force stay.
    std::string reload();

    // The table in force; empty before the first reload that reads.
    std::shared_ptr<const KeyTable> table() const { return std::atomic_load(&table_); }

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::shared_ptr<const KeyTable> table_;
};

}  // namespace miraveltoken::keystore
