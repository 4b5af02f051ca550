// Reading the keys file into one block of text and a sorted index.
#include "key_table.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include <miraveltoken/token.h>

namespace miraveltoken::broker {
namespace {

constexpr std::string_view kProducts = "products/";
constexpr std::string_view kDevices = "/devices/";

// The hash only narrows a search: scopes that share one are told apart by their text, both when
// sorting and in find. The cast keeps bytes above 127 from being sign-extended, which would make
// the hash depend on whether char is signed.
std::uint64_t HashOf(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash;
}

// Whatever the engine trims from an identifier separates words here, so that a name is stored as
// the token's identifier will look it up: "own\v KEY" is the device "own", not "own\v".
bool IsBlank(char c) {
    return TrimText(std::string_view(&c, 1)).empty();
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The words of a line, up to a comment.
std::vector<std::string_view> WordsOf(std::string_view line) {
    // The words are views into the line, so they last only until the caller reads the next one. A
    // '#' ends a word even with no blank before it.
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

// Why a scope and key cannot be an entry, or an empty string. The engine's own checks decide
// what an identifier and a key may be.
std::string CheckEntry(std::string_view scope, std::string_view key) {
    if (scope.substr(0, kProducts.size()) != kProducts) {
        return "the scope must be products/<product> or products/<product>/devices/<device>";
    }
    const std::string_view rest = scope.substr(kProducts.size());
    const std::size_t devices = rest.find(kDevices);
    Request request;
    request.type = AppType::MqttPassword;
    request.productId = rest.substr(0, devices);
    // A product's scope names no device, so the field is filled with a fixed name and the check
    // turns on the product and key. "products/P1/devices/d1" gives P1 and d1.
    request.deviceName =
        devices == std::string_view::npos ? "device" : rest.substr(devices + kDevices.size());
    request.key = key;
    const Refusal refusal = CheckRequest(request);
    if (!refusal.ok()) {
        return Describe(refusal);
    }
    return "";
}

}  // namespace

std::string KeyTable::load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return path + ": cannot be opened";
    }
    return read(file, path);
}

// Everything is built in locals and moved into the members at the very end, so each early return
// leaves the table answering from its former keys.
std::string KeyTable::read(std::istream& file, const std::string& path) {
    std::string text;
    std::vector<Entry> index;
    std::vector<std::size_t> lines;  // of each entry, for a duplicate's message
    std::string line;
    for (std::size_t number = 1; std::getline(file, line); ++number) {
        // Left in place, these three bytes would become part of the first word, and a scope there
        // would fail the "products/" check.
        if (number == 1 && line.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
            line.erase(0, kByteOrderMark.size());  // as editors on Windows save UTF-8
        }
        const std::vector<std::string_view> words = WordsOf(line);
        if (words.empty()) {
            continue;
        }
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (words.size() != 2) {
            return where + "expected a scope and a key, such as products/P1 c2VjcmV0";
        }
        if (const std::string problem = CheckEntry(words[0], words[1]); !problem.empty()) {
            return where + problem;
        }
        // Offsets are 32 bits wide. The line is at least as long as its two words together, so
        // passing this test means the text still fits after they are appended.
        if (text.size() > std::numeric_limits<std::uint32_t>::max() - line.size()) {
            return where + "too many keys for one file";
        }
        // The offset is the text's size before the append below, so the entry must be made first.
        // "products/P1 c2VjcmV0" as the first entry gets offset 0, scope length 11 and key length
        // 8, and the next entry starts at 19.
        index.push_back({HashOf(words[0]), static_cast<std::uint32_t>(text.size()),
                         static_cast<std::uint16_t>(words[0].size()),
                         static_cast<std::uint16_t>(words[1].size())});
        lines.push_back(number);
        text.append(words[0]).append(words[1]);
    }
    // The loop also ends on a read error; without this test the part read so far would pass for
    // the whole file.
    if (file.bad()) {
        return path + ": cannot be read";
    }
    // Positions are sorted rather than entries, so that order[k] still leads to both an entry and
    // its line number.
    std::vector<std::size_t> order(index.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto scopeOf = [&text](const Entry& entry) {
        return std::string_view(text).substr(entry.offset, entry.scopeLength);
    };
    // find needs the order by hash. The scope breaks ties, so that equal scopes end up side by
    // side even when a different scope shares their hash.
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
            return path + ":" + std::to_string(second) + ": " + std::string(scopeOf(entry)) +
                   " has a key already, on line " + std::to_string(first);
        }
        sorted.push_back(entry);
    }
    text.shrink_to_fit();
    // Entries hold offsets, not pointers, so they stay right when the text moves. Text and index
    // must be replaced together.
    text_ = std::move(text);
    index_ = std::move(sorted);
    return "";
}

// Jumps to the first entry with the hash, then walks those sharing it until the scope's text
// matches. The view returned points into text_, so it must not be used after a later successful
// load.
std::string_view KeyTable::find(std::string_view scope) const {
    const std::uint64_t hash = HashOf(scope);
    auto it = std::lower_bound(index_.begin(), index_.end(), hash,
                               [](const Entry& entry, std::uint64_t h) { return entry.hash < h; });
    for (; it != index_.end() && it->hash == hash; ++it) {
        const std::string_view text(text_);
        if (text.substr(it->offset, it->scopeLength) == scope) {
            return text.substr(it->offset + it->scopeLength, it->keyLength);
        }
    }
    return {};
}

// Builds the device's scope once and uses its front part as the product's: for P1 and d1,
// "products/P1/devices/d1" is looked up first, then its first 11 characters, "products/P1". An
// empty result from find is what sends the search on to the product.
std::string_view KeyTable::keyFor(std::string_view product, std::string_view device) const {
    std::string scope;
    scope.reserve(kProducts.size() + product.size() + kDevices.size() + device.size());
    scope.append(kProducts).append(product);
    const std::size_t productLength = scope.size();
    scope.append(kDevices).append(device);
    const std::string_view own = find(scope);
    return own.empty() ? find(std::string_view(scope).substr(0, productLength)) : own;
}

}  // namespace miraveltoken::broker
