// The keys that verify tokens, read from a keys file's text: the one key store of the broker
// plugin and of miraveltoken-authd. The engine reads no files; this library reads the text.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/verify.h>

namespace miraveltoken::keystore {

namespace detail {
struct Contents;  // what a reading put in force: blocks of entries, their index, what it said
struct FileVersion;
}  // namespace detail

inline constexpr unsigned kAllMethods = VerifyPolicy{}.methods;
// A file is read in parts of at least this many bytes, each on a core's thread.
inline constexpr std::size_t kLeastPart = std::size_t{8} << 20;

// One entry a line: a scope as a token's res writes it, each name escaped as the token escapes
// it (a space as %20, "/" as %2F, …), and one key as Base64 text, or two while a key is being
// rotated. "#" starts a comment; blank lines and any white space around words are skipped, and so
// is a UTF-8 byte-order mark at the start.
//   products/<product> KEY [KEY]                  every device of a product
//   products/<product>/devices/<device> KEY [KEY]  a device of its own; wins over its product's
//   userid/<user> KEY [KEY]
//   projectid/<project>/groupid/<group> KEY [KEY]
// A table that serves verifiers accepting one method holds each key as its HMAC states for that
// method (32 to 64 bytes: a verification hashes its string to sign alone); one that serves
// several methods holds each key as its bytes (a verification also hashes the key's two pad
// blocks, about 100 ns). The scopes' names are in blocks of entries, with one open-addressed
// index of 8 bytes a slot: about 65 bytes a device key of 32 bytes in all, 95 for SHA-256 alone.
// A file is read on every core.
class KeyTable final : public ScopeKeyLookup {
  public:
    // methods: a mask of MaskOf(Method), the methods the tokens it verifies may have;
    // leastPart: the fewest bytes of a file that a thread of their own reads.
    explicit KeyTable(unsigned methods = kAllMethods, std::size_t leastPart = kLeastPart);
    ~KeyTable();
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    KeyTable(KeyTable&&) noexcept;
    KeyTable& operator=(KeyTable&&) noexcept;

    // Reads a keys file from in, whose name stands for FILE in messages. Returns an empty
    // string, or "FILE:LINE:COLUMN: what is wrong and how to write it" for the first line that
    // cannot be read, or "FILE: why" when it cannot be read whole (no memory, no threads, …), in
    // which case the table is left as it was. No message quotes a key.
    std::string read(std::istream& in, const std::string& name);
    // The same from the regular file at path, with a warning when every user of the machine can
    // read it. A file that is not one version from the first byte read to the last (replaced or
    // written to meanwhile) is refused. The blocks of entries that previous holds byte for byte
    // are shared with it rather than held twice: a reload of a file that changed in a few places
    // needs room for those alone.
    std::string load(const std::string& path, const KeyTable* previous = nullptr);

    // A device's own keys when it has them, else its product's; a user's or a group's own.
    ScopeKeys keysFor(const Request& scope) const override;
    // Fetches the index's slot of the scope's own keys into the cache.
    void expect(const Request& scope) const override;

    std::size_t size() const;
    // The blocks of entries it holds, and of them those that the table it was loaded beside did
    // not: what a reload cost in memory.
    std::size_t blocks() const;
    std::size_t newBlocks() const;

    // What was read but deserves a word ("FILE: 3 keys are shorter than 16 bytes…"), a line
    // for each kind.
    const std::vector<std::string>& warnings() const;

    // Whether any entry holds keys for the product: its own, or one of its devices'.
    bool hasProduct(std::string_view product) const;
    // The product when the entries hold keys for exactly one product; else empty.
    std::string_view soleProduct() const;

  private:
    friend class KeyStore;  // adds the warning of a file without keys at a start

    std::string loadFile(const std::string& path, const KeyTable* previous);
    std::string readStream(std::istream& in, const std::string& name);

    std::optional<Method> statesOf_;  // the one method whose states it holds, or none: bytes
    std::size_t leastPart_;
    std::unique_ptr<detail::Contents> contents_;  // none before a reading puts any in force
};

// The table in force, which a reload replaces whole: readers take the table they find and keep
// it as long as they use it, so that no request waits for a reload and none sees half of one.
class KeyStore {
  public:
    // methods and leastPart: as KeyTable takes them.
    explicit KeyStore(std::string path, unsigned methods = kAllMethods,
                      std::size_t leastPart = kLeastPart)
        : path_(std::move(path)), methods_(methods), leastPart_(leastPart) {}

    // Reads the file into a new table, away from the readers, sharing what is unchanged with the
    // table in force, and puts it in force. Returns an empty string, or what is wrong, in which
    // case the keys in force stay. A file without keys is refused: it would refuse every token.
    // Nothing it meets ends the process: no memory, no thread, any exception is what is wrong.
    std::string reload();
    // The first reading, at a service's start: as reload, but a file without keys is put in
    // force with a warning among its table's warnings, so that the service starts and says so.
    std::string start();

    // The table in force; empty before the first reload that reads.
    std::shared_ptr<const KeyTable> table() const { return std::atomic_load(&table_); }

    // Whether the path names another version of the file (or none, or one again) than when the
    // last reading began: a cheap look, for a service that reads the file again when it changes.
    // Like reload, one caller at a time.
    bool changedSinceRead() const;

    const std::string& path() const { return path_; }

  private:
    std::string read(bool withoutKeysRefused);

    std::string path_;
    unsigned methods_;
    std::size_t leastPart_;
    std::shared_ptr<const KeyTable> table_;
    std::shared_ptr<const detail::FileVersion> readVersion_;  // none: no file, or not read yet
    bool read_ = false;
};

// "1 key read from PATH", "3 keys read from PATH": what a service logs when it puts keys in force.
std::string KeysReadLine(const KeyTable& table, const std::string& path);

}  // namespace miraveltoken::keystore
