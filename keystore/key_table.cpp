// Reading the keys file into prepared keys, one block of scopes and an index sorted by hash.
#include "key_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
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

std::uint64_t HashOf(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash;
}

// Whatever the engine trims from an identifier separates words, so that a name is stored as a
// token's identifier will look it up: "own\v KEY" is the device "own", not "own\v".
bool IsBlank(char c) {
    return TrimText(std::string_view(&c, 1)).empty();
}

// The words of a line, up to a comment.
std::vector<std::string_view> WordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '#') {
        if (IsBlank(line[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
            ++i;
        }
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A scope as the keys file writes it: its resource path, as written, and its names plain.
struct Scope {
    ResourcePath written;
    std::string names[2];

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
    // The text its keys are found under: its resource path with the names plain. Names hold no
    // "/", so no two scopes share a text.
    std::string text() const {
        return ResourceText({written.type, names[0], names[1], written.wholeProduct});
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
std::string EscapingProblem(const Scope& scope) {
    for (const auto& [written, plain] : {std::pair{scope.written.first, &scope.names[0]},
                                         std::pair{scope.written.second, &scope.names[1]}}) {
        if (const std::string escaped = EscapeTokenField(*plain); escaped != written) {
            return QuoteForMessage(written) + ": write the name as a token escapes it, " +
                   QuoteForMessage(escaped);
        }
    }
    return "";
}

}  // namespace

std::string KeyTable::load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return path + ": cannot be opened";
    }
    std::string problem = read(file, path);
    struct stat status {};
    if (problem.empty() && stat(path.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0) {
        warnings_.insert(warnings_.begin(),
                         path +
                             " can be read by every user of this machine; let only the user "
                             "or group of the service that reads it read it (chmod 640)");
    }
    return problem;
}

std::string KeyTable::read(std::istream& in, const std::string& name) {
    std::string text;
    KeyBlocks keys;
    std::vector<Entry> index;
    std::vector<std::string> products;
    std::vector<std::size_t> lines;  // of each entry, for a duplicate's message
    std::vector<std::string> warnings;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        // A copy or an editor's save cut short ends in the middle of a line, where a key cut to
        // a multiple of four characters still reads as Base64: such a file is never put in force.
        if (in.eof() && !line.empty()) {
            return name + ":" + std::to_string(number) + ":" + std::to_string(line.size() + 1) +
                   ": " + kCutShort;
        }
        if (number == 1 && line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
            line.erase(0, kByteOrderMark.size());  // as editors on Windows save UTF-8
        }
        const std::vector<std::string_view> words = WordsOf(line);
        if (words.empty()) {
            continue;
        }
        // FILE:LINE:COLUMN of a word, as editors and compilers point at a place.
        const auto at = [&](std::string_view word) {
            return name + ":" + std::to_string(number) + ":" +
                   std::to_string(word.data() - line.data() + 1) + ": ";
        };
        if (words.size() < 2) {
            return at(words[0]) + "a scope needs a key after it, such as products/P1 c2VjcmV0";
        }
        if (words.size() > 1 + ScopeKeys::kMaxKeys && CheckKeyText(words[1]).ok()) {
            return at(words[1 + ScopeKeys::kMaxKeys]) +
                   "a scope takes one key, or two while a key is rotated (the old and the new); "
                   "this is a third";
        }
        Scope scope;
        if (const std::string problem = ReadScope(words[0], scope); !problem.empty()) {
            return at(words[0]) + problem;
        }
        // A name with a space reads as the scope and a word that is no key: say how to write it.
        if (words.size() > 2 && !CheckKeyText(words[1]).ok()) {
            return at(words[1]) + QuoteForMessage(words[1]) +
                   " is not a key: a name with a space writes it as %20, as a token does (" +
                   QuoteForMessage(std::string(words[0]) + "%20" + std::string(words[1])) + ")";
        }
        Request request = scope.request();
        request.method = Method::Sha256;  // with the longest et, the longest string to sign
        request.et = std::numeric_limits<std::uint32_t>::max();
        const std::string scopeText = scope.text();
        if (text.size() > std::numeric_limits<std::uint32_t>::max() - line.size() ||
            keys.size() > std::numeric_limits<std::uint32_t>::max() - ScopeKeys::kMaxKeys) {
            return at(words[0]) + "too many keys for one file";
        }
        const Entry entry{HashOf(scopeText), static_cast<std::uint32_t>(text.size()),
                          static_cast<std::uint16_t>(scopeText.size()),
                          static_cast<std::uint8_t>(words.size() - 1),
                          static_cast<std::uint32_t>(keys.size())};
        for (std::size_t k = 1; k < words.size(); ++k) {
            request.key = words[k];
            if (const Refusal refusal = CheckRequest(request); !refusal.ok()) {
                return at(refusal.field == Field::Key ? words[k] : words[0]) + Describe(refusal);
            }
            if (const std::string problem = EscapingProblem(scope); !problem.empty()) {
                return at(words[0]) + problem;
            }
            if (IsShortKey(words[k])) {
                warnings.push_back(at(words[k]) + "this key is shorter than " +
                                   std::to_string(kShortKeyBytes) +
                                   " bytes, which is easy to guess; it is used all the same");
            }
            if (const Refusal refusal = keys.add().prepare(words[k]); !refusal.ok()) {
                return at(words[k]) + Describe(refusal);
            }
        }
        text.append(scopeText);
        index.push_back(entry);
        // A file lists a product's devices together: one entry for each run of them.
        if (scope.written.type == AppType::MqttPassword &&
            (products.empty() || products.back() != scope.names[0])) {
            products.push_back(scope.names[0]);
        }
        lines.push_back(number);
    }
    if (in.bad()) {
        return name + ": cannot be read";
    }
    std::vector<std::size_t> order(index.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto scopeOf = [&text](const Entry& entry) {
        return std::string_view(text).substr(entry.offset, entry.scopeLength);
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return index[a].hash != index[b].hash ? index[a].hash < index[b].hash
                                              : scopeOf(index[a]) < scopeOf(index[b]);
    });
    std::vector<Entry> sorted;
    sorted.reserve(index.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Entry& entry = index[order[k]];
        if (k > 0 && sorted.back().hash == entry.hash && scopeOf(sorted.back()) == scopeOf(entry)) {
            const std::size_t first = std::min(lines[order[k - 1]], lines[order[k]]);
            const std::size_t second = std::max(lines[order[k - 1]], lines[order[k]]);
            return name + ":" + std::to_string(second) + ":1: " + QuoteForMessage(scopeOf(entry)) +
                   " has keys already, on line " + std::to_string(first) +
                   ": give a scope one line, with its one or two keys";
        }
        sorted.push_back(entry);
    }
    std::sort(products.begin(), products.end());
    products.erase(std::unique(products.begin(), products.end()), products.end());
    text.shrink_to_fit();
    scopes_ = std::move(text);
    keys_ = std::move(keys);
    index_ = std::move(sorted);
    products_ = std::move(products);
    warnings_ = std::move(warnings);
    return "";
}

bool KeyTable::hasProduct(std::string_view product) const {
    return std::binary_search(products_.begin(), products_.end(), product);
}

const KeyTable::Entry* KeyTable::find(std::string_view scope) const {
    const std::uint64_t hash = HashOf(scope);
    auto it = std::lower_bound(index_.begin(), index_.end(), hash,
                               [](const Entry& entry, std::uint64_t h) { return entry.hash < h; });
    for (; it != index_.end() && it->hash == hash; ++it) {
        if (std::string_view(scopes_).substr(it->offset, it->scopeLength) == scope) {
            return &*it;
        }
    }
    return nullptr;
}

ScopeKeys KeyTable::keysFor(const Request& scope) const {
    ResourcePath path = ResourcePathOf(scope);
    const Entry* entry = find(ResourceText(path));
    if (entry == nullptr && scope.type == AppType::MqttPassword) {
        path.wholeProduct = true;
        entry = find(ResourceText(path));
    }
    ScopeKeys keys;
    if (entry == nullptr) {
        return keys;
    }
    for (std::size_t k = 0; k < entry->keyCount && k < ScopeKeys::kMaxKeys; ++k) {
        keys.keys[keys.count++] = &keys_[entry->firstKey + k];
    }
    return keys;
}

std::string KeyStore::reload() {
    auto table = std::make_shared<KeyTable>();
    if (std::string problem = table->load(path_); !problem.empty()) {
        return problem;
    }
    std::atomic_store(&table_, std::shared_ptr<const KeyTable>(std::move(table)));
    return "";
}

}  // namespace miraveltoken::keystore
