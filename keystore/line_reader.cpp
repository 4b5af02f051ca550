// A keys file's lines read into entries.
#include "line_reader.h"

#include <limits>
#include <utility>

#include <miraveltoken/problem.h>

namespace miraveltoken::keystore::detail {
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

}  // namespace

Request Scope::request() const {
    const AppTypeInfo& type = InfoOf(written.type);
    Request request;
    request.type = written.type;
    SetIdentifier(request, type.first, names[0]);
    // A whole product's keys sign for any device: a name stands in for the checks.
    SetIdentifier(request, type.second,
                  written.wholeProduct ? "device" : std::string_view(names[1]));
    return request;
}

void Part::endText(std::size_t held) {
    // A copy or an editor's save cut short ends in the middle of a line, where a key cut to a
    // multiple of four characters still reads as Base64: such a file is never put in force. A
    // part that is not the file's last was cut at a line's end: its text moved.
    if (held > 0 && last_) {
        fail(lines_ + 1, held + 1, kCutShort);
    }
    endedInLine_ = held > 0 && !last_;
    writer_.end();
}

void Part::readLine(std::string_view line) {
    const std::size_t number = ++lines_;
    if (first_ && number == 1 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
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
    if (std::string problem = ReadScope(words[0], scope_); !problem.empty()) {
        return at(words[0], std::move(problem));
    }
    // A name with a space reads as the scope and a word that is no key: say how to write it.
    // The word is not quoted: it may be a key in another form (URL-safe, unpadded).
    if (count > 2 && !CheckKeyText(words[1]).ok()) {
        return at(words[1],
                  "the word after the scope is not a key: a name with a space writes it as %20, "
                  "as a token does (products/P1/devices/hall%203)");
    }
    Request request = scope_.request();
    request.method = Method::Sha256;  // with the longest et, the longest string to sign
    request.et = std::numeric_limits<std::uint32_t>::max();
    HeldBytes keys[ScopeKeys::kMaxKeys];
    for (std::size_t k = 1; k < count; ++k) {
        request.key = words[k];
        if (const Refusal refusal = CheckRequest(request); !refusal.ok()) {
            return at(refusal.field == Field::Key ? words[k] : words[0], Describe(refusal));
        }
        if (std::string problem = EscapingProblem(scope_); !problem.empty()) {
            return at(words[0], std::move(problem));
        }
        if (IsShortKey(words[k]) && shortKeys_++ < kShortKeyPlacesShown) {
            shortKeyPlaces_.push_back(
                {number, static_cast<std::size_t>(words[k].data() - line.data()) + 1, {}});
        }
        if (const Refusal refusal = Hold(words[k], statesOf_, keys[k - 1]); !refusal.ok()) {
            return at(words[k], Describe(refusal));
        }
    }
    writer_.add(ScopeKey({scope_.written.type, scope_.names[0], scope_.names[1],
                          scope_.written.wholeProduct}),
                keys, count - 1, number);
    // A file lists a product's devices together, or its lines in any order: the last one found
    // is looked at first.
    if (scope_.written.type == AppType::MqttPassword && lastProduct_ != scope_.names[0]) {
        const auto found = productSet_.find(scope_.names[0]);
        lastProduct_ = found != productSet_.end()
                           ? *found
                           : *productSet_.insert(products_.emplace_back(scope_.names[0])).first;
    }
}

}  // namespace miraveltoken::keystore::detail
