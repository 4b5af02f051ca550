// Fuzzes the key store's reader of keys files, read as a file in parts of a few lines, each on a
// thread, and as a stream: any text either loads, and then every scope it holds is found again by
// its names, or is refused with its line named, and then the keys in force stay as they were; and
// no message, of a refusal or a warning, quotes a word that stands where a key does.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <miraveltoken/problem.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

#include "key_table.h"

namespace mt = miraveltoken;
using miraveltoken::keystore::KeyTable;

namespace {

// The request a scope written in a keys file names, or nothing when it names none; its views
// point into names.
std::optional<mt::Request> ScopeRequest(std::string_view written, std::string (&names)[2]) {
    for (const mt::AppTypeInfo& type : mt::kAppTypes) {
        if (written.substr(0, type.head.size()) != type.head) {
            continue;
        }
        std::string_view rest = written.substr(type.head.size());
        const std::size_t middle =
            type.second == mt::Field::None ? std::string_view::npos : rest.find(type.middle);
        if (!mt::UnescapeTokenField(rest.substr(0, middle), names[0]) ||
            (middle != std::string_view::npos &&
             !mt::UnescapeTokenField(rest.substr(middle + type.middle.size()), names[1]))) {
            return std::nullopt;
        }
        mt::Request request;
        request.type = type.type;
        mt::SetIdentifier(request, type.first, names[0]);
        mt::SetIdentifier(request, type.second,
                          middle == std::string_view::npos ? std::string_view("some-device")
                                                           : std::string_view(names[1]));
        return request;
    }
    return std::nullopt;
}

// Whether the table accepts a token of a scope's request signed with the key text.
bool AcceptsAs(const KeyTable& table, const mt::Request& scope, std::string_view keyText) {
    mt::Request request = scope;
    request.et = 1893427200;
    request.key = keyText;
    const mt::TokenResult made = mt::MakeToken(request);
    return made.ok() && mt::Verify(made.token.text, table, request.et).accepted();
}

// A line's words as the keys file splits them: up to a "#", between what the engine trims.
std::vector<std::string_view> WordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size() && line[i] != '#';) {
        if (mt::TrimText(line.substr(i, 1)).empty()) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != '#' && !mt::TrimText(line.substr(i, 1)).empty()) {
            ++i;
        }
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

// A file of the text, as the key store reads files: a memory file, by its /proc path.
class MemoryFile {
  public:
    explicit MemoryFile(const std::string& text) : fd_(memfd_create("keys", 0)) {
        if (fd_ < 0 || write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::abort();
        }
    }
    ~MemoryFile() { close(fd_); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  private:
    int fd_;
};

// What reading the text into the table says: its refusal, or else its warnings, a line each;
// with the file's name in them as name.
std::string MessagesOf(KeyTable& table, const std::string& text, const std::string& name) {
    const MemoryFile file(text);
    std::string messages = table.load(file.path());
    if (messages.empty()) {
        for (const std::string& warning : table.warnings()) {
            messages += "\n" + warning;
        }
    }
    for (std::size_t at; (at = messages.find(file.path())) != std::string::npos;) {
        messages.replace(at, file.path().size(), name);
    }
    return messages;
}

// The wording of the key store's messages, with no word of a file's in it: every text of the
// engine's problems, and what the key store says of a line of each kind it refuses or warns of.
const std::string& Wording() {
    static const std::string wording = [] {
        std::string all;
        for (const mt::ProblemInfo& problem : mt::kProblems) {
            all.append(problem.text).append("\n");
        }
        const std::string key = "cHJvZHVjdC1rZXk=";
        for (const std::string& text :
             {std::string("p\n"), "p " + key + "\n", "products/P1 x " + key + "\n",
              "products/P1 " + key + " " + key + " " + key + "\n", "products/a+b " + key + "\n",
              "products/a%zz " + key + "\n", "products/P1 " + key + "\nproducts/P1 " + key + "\n",
              "products/P1 " + key, "products/ " + key + "\n", "products/P/devices/ " + key + "\n",
              "userid/ " + key + "\n", "projectid//groupid/g " + key + "\n",
              "projectid/p/groupid/ " + key + "\n", std::string("products/P1 AAA\n")}) {
            KeyTable table;
            std::istringstream in(text);
            all.append(table.read(in, "keys")).append("\n");
            for (const std::string& warning : table.warnings()) {
                all.append(warning).append("\n");
            }
        }
        return all;
    }();
    return wording;
}

// Text with every digit as 0: numbers (lines, columns, counts) are not what is looked for.
std::string WithoutNumbers(std::string_view text) {
    std::string plain(text);
    for (char& c : plain) {
        c = c >= '0' && c <= '9' ? '0' : c;
    }
    return plain;
}

// Aborts when messages quote eight characters of a word that stands where a key does, other than
// in the scopes or their names (as written or as they should be) that they quote, the place each
// starts with (FILE:LINE:COLUMN:), and their wording; numbers aside.
void RequireNoKeyIn(const std::string& allMessages, const std::string& text,
                    const std::string& name) {
    std::vector<std::string> quotedScopes;  // each scope and each of its names, as quoted
    std::vector<std::string_view> keyWords;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        const std::vector<std::string_view> words =
            WordsOf(std::string_view(text).substr(start, end - start));
        if (!words.empty()) {
            quotedScopes.push_back(mt::QuoteForMessage(words[0]));
            for (std::size_t piece = 0; piece < words[0].size();) {
                const std::size_t slash = std::min(words[0].find('/', piece), words[0].size());
                const std::string_view written = words[0].substr(piece, slash - piece);
                quotedScopes.push_back(mt::QuoteForMessage(written));
                std::string plain;  // and as the message says to write it
                if (mt::UnescapeTokenField(written, plain)) {
                    quotedScopes.push_back(mt::QuoteForMessage(mt::EscapeTokenField(plain)));
                }
                piece = slash + 1;
            }
            keyWords.insert(keyWords.end(), words.begin() + 1, words.end());
        }
        start = end + 1;
    }
    // What the messages say but for where they are and the scopes they quote: a line end, which
    // no word holds, stands for each.
    std::sort(quotedScopes.begin(), quotedScopes.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string messages;
    std::istringstream lines(allMessages);
    for (std::string message; std::getline(lines, message);) {
        if (message.rfind(name + ":", 0) == 0) {
            message.erase(0, message.find(' ') + 1);
        }
        for (const std::string& quoted : quotedScopes) {
            for (std::size_t at; (at = message.find(quoted)) != std::string::npos;) {
                message.replace(at, quoted.size(), "\n");
            }
        }
        messages += WithoutNumbers(message) + "\n";
    }
    const std::string wording = WithoutNumbers(Wording());
    for (const std::string_view word : keyWords) {
        const std::string plainWord = WithoutNumbers(word);
        for (std::size_t i = 0; i + 8 <= plainWord.size(); ++i) {
            const std::string_view run = std::string_view(plainWord).substr(i, 8);
            if (messages.find(run) != std::string::npos && wording.find(run) == std::string::npos) {
                std::abort();  // a message quotes a key
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Parts of at least 64 bytes: a few lines each, on as many threads as there are cores.
    KeyTable table(miraveltoken::keystore::kAllMethods, 64);
    constexpr std::string_view kProductKey = "cHJvZHVjdC1rZXk=";
    std::istringstream before("products/P0 " + std::string(kProductKey) + "\n");
    if (!table.read(before, "keys").empty()) {
        std::abort();
    }
    const std::string name = "keys";
    const std::string messages = MessagesOf(table, text, name);
    RequireNoKeyIn(messages, text, name);
    const std::string problem = messages.substr(0, messages.find('\n'));
    // A stream, read in one part, reads as the file in many does.
    KeyTable streamed;
    std::istringstream in(text);
    const bool streamRead = streamed.read(in, "keys").empty();
    if (streamRead != problem.empty() || (streamRead && streamed.size() != table.size())) {
        std::abort();
    }
    if (!problem.empty()) {
        mt::Request device;
        device.productId = "P0";
        device.deviceName = "any";
        if (problem.rfind("keys:", 0) != 0 || table.size() != 1 ||
            table.keysFor(device).count != 1 || !AcceptsAs(table, device, kProductKey)) {
            std::abort();  // the keys in force were lost
        }
        return 0;
    }
    // Every line that loaded names a scope the table finds by its names.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t start = 0;
        while (start < line.size() && mt::TrimText(line.substr(start, 1)).empty()) {
            ++start;
        }
        std::size_t end = start;
        while (end < line.size() && !mt::TrimText(line.substr(end, 1)).empty() &&
               line[end] != '#') {
            ++end;
        }
        std::string names[2];
        const std::optional<mt::Request> scope =
            ScopeRequest(std::string_view(line).substr(start, end - start), names);
        if (scope && table.keysFor(*scope).count == 0) {
            std::abort();
        }
    }
    return 0;
}
