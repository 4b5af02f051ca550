// The problem table's lookups, and problems made into text: the one place values are quoted.
#include "miraveltoken/problem.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "miraveltoken/base64.h"
#include "miraveltoken/token_text.h"
#include "miraveltoken/verify.h"
#include "tables.h"
#include "text.h"

namespace miraveltoken {

// Turns refusals and check results into problem codes, and codes into messages that quote the
// input while hiding keys. ProblemOf and CodeOf choose the code; DescribeProblem takes that code's
// text from kProblems, has ArgumentsOf work out the values for its {names}, and FillTemplate puts
// them in. Values are quoted through QuoteForMessage, which looks for keys first by comparing with
// the caller's known keys and then by shape with LooksLikeKey, as far as KeyShapes asks. A new
// kind of problem needs its row in kProblems at the place its code numbers.
static_assert(std::size(kProblems) == static_cast<std::size_t>(ProblemCode::MissingParameter) + 1);

namespace {

// With the size check above, this lets InfoOf use a code as an index. MissingParameter has to stay
// the last code, and a row put in the wrong place stops the build.
constexpr bool RowsInCodeOrder() {
    for (std::size_t i = 0; i < std::size(kProblems); ++i) {
        if (static_cast<std::size_t>(kProblems[i].code) != i) {
            return false;
        }
    }
    return true;
}
static_assert(RowsInCodeOrder(), "kProblems is indexed by code");

constexpr std::string_view kKnownKey = "(not shown: it is a key)";
constexpr std::string_view kKeyShape = "(not shown: it looks like a key)";
// Short words are often valid Base64 by chance, as "test" is, so below 20 characters the shape
// says nothing. A shorter key is hidden when it is among the known keys.
constexpr std::size_t kShortestKeyText = 20;

// The names of a table's rows, or of what name() gives for each, joined by commas.
template <class Rows, class Name>
std::string Joined(const Rows& rows, Name name) {
    std::string list;
    for (const auto& row : rows) {
        list += (list.empty() ? "" : ", ") + std::string(name(row));
    }
    return list;
}

template <class Table>
std::string NamesOf(const Table& table) {
    return Joined(table, [](const auto& row) { return row.name; });
}

bool IsIdentifier(Field field) {
    return detail::IdentifierMember(field) != nullptr;
}

bool IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// A run of Base64 characters as messages show it: a note for one with a key's shape, or for its
// part after an "=" inside it that has one.
std::string ShownRun(std::string_view run) {
    if (LooksLikeKey(run)) {
        return std::string(kKeyShape);
    }
    // "=" is a Base64 character too, so "key=" and a key make one run. The first "=" with a key's
    // shape after it wins, and the run comes out as "key=" and the note.
    for (std::size_t equals = run.find('='); equals != std::string_view::npos;
         equals = run.find('=', equals + 1)) {
        if (LooksLikeKey(run.substr(equals + 1))) {
            return std::string(run.substr(0, equals + 1)) + std::string(kKeyShape);
        }
    }
    return std::string(run);
}

bool IsKnownKey(std::string_view text, const std::vector<std::string>& knownKeys) {
    text = TrimText(text);
    return std::find(knownKeys.begin(), knownKeys.end(), text) != knownKeys.end();
}

// What tokens write in place of the bytes a problem quotes, for the codes that say so.
std::string WrittenInstead(ProblemCode code, std::string_view value) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string written(value);
    switch (code) {
        case ProblemCode::EscapeInSmallLetters:
            std::transform(written.begin(), written.end(), written.begin(), [](char c) {
                return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
            });
            return written;
        case ProblemCode::NotEscaped:
            // A "/" is 0x2F, whose halves 2 and 15 pick "2" and "F"; the braces build the string
            // "%2F".
            if (value.size() == 1) {
                const auto byte = static_cast<unsigned char>(value[0]);
                return {'%', kHex[byte >> 4], kHex[byte & 15]};
            }
            return written;
        case ProblemCode::NeedlessEscape: {
            std::string plain;
            return UnescapeTokenField(value, plain) ? plain : written;
        }
        case ProblemCode::EtLeadingZeros: {
            // In "007" the first other digit is at 2, leaving "7". "000" has none, and the minimum
            // keeps its last zero, so "0" is left.
            const std::size_t first = std::min(written.find_first_not_of('0'), written.size() - 1);
            return written.substr(first);
        }
        default:
            return written;
    }
}

ProblemArguments Arguments(ProblemCode code, std::string_view subjectName, std::string_view value,
                           bool hasValue, bool hideValue, KeyShapes shapes, const Problem& problem,
                           const std::vector<std::string>& knownKeys) {
    const std::string quoted =
        hideValue ? std::string(kKnownKey) : QuoteForMessage(value, knownKeys, shapes);
    std::string subject(subjectName);
    // A text that names the value in its sentence does not quote it in the subject as well; the
    // subject shows a resource path or identifier as it reads, unescaped.
    const std::string_view text = InfoOf(code).text;
    if (hasValue && text.find("{value}") == std::string_view::npos) {
        std::string plain;
        const bool escaped = problem.field == Field::Resource || IsIdentifier(problem.field);
        subject += (subject.empty() ? "" : " ") +
                   (escaped && !hideValue && UnescapeTokenField(value, plain)
                        ? QuoteForMessage(plain, knownKeys, shapes)
                        : quoted);
    }
    // The colon comes with the subject, so a template can start with {subject} and still read well
    // when there is none.
    ProblemArguments arguments = {{"subject", subject.empty() ? subject : subject + ": "}};
    const auto add = [&](std::string_view name, std::string argument) {
        if (text.find("{" + std::string(name) + "}") != std::string_view::npos) {
            arguments.emplace_back(name, std::move(argument));
        }
    };
    add("value", quoted);
    add("at", std::to_string(problem.offset + 1));
    add("number", std::to_string(problem.number));
    add("expected", std::to_string(problem.expected));
    add("written", QuoteForMessage(WrittenInstead(code, value), knownKeys, shapes));
    add("types", NamesOf(kAppTypes));
    add("methods", NamesOf(kMethods));
    add("max_key_text", std::to_string(kMaxKeyTextLength));
    add("max_key_bytes", std::to_string(kMaxKeyBytes));
    add("max_string_to_sign", std::to_string(kMaxStringToSignLength));
    add("short_key_bytes", std::to_string(kShortKeyBytes));
    add("first_date", FormatDate(kFirstExpiryDate));
    add("last_date", FormatDate(kLastExpiryDate));
    add("token_fields", Joined(kTokenFields, NameOf));
    add("versions", Joined(kAppTypes, [](const AppTypeInfo& info) {
            return std::string(info.name) + " " + std::string(info.version);
        }));
    return arguments;
}

}  // namespace

// A number outside the table gives the first row rather than a read past the end; a negative one
// becomes huge as std::size_t and goes the same way.
const ProblemInfo& InfoOf(ProblemCode code) noexcept {
    const auto index = static_cast<std::size_t>(code);
    return index < std::size(kProblems) ? kProblems[index] : kProblems[0];
}

std::optional<ProblemCode> ProblemCodeFromName(std::string_view name) noexcept {
    for (const ProblemInfo& info : kProblems) {
        if (info.name == name) {
            return info.code;
        }
    }
    return std::nullopt;
}

ProblemCode Refusal::code() const noexcept {
    return ProblemOf(*this).code;
}

Problem ProblemOf(Refusal refusal) noexcept {
    // By status number, which the C++ and C interfaces share; an empty key is a code of its own.
    constexpr ProblemCode kByStatus[] = {
        ProblemCode::Ok,
        ProblemCode::UnknownType,
        ProblemCode::UnknownMethod,
        ProblemCode::EmptyIdentifier,
        ProblemCode::IdentifierHasSlash,
        ProblemCode::IdentifierNotText,
        ProblemCode::KeyTooLong,
        ProblemCode::KeyNotBase64,
        ProblemCode::StringToSignTooLong,
        ProblemCode::BufferTooSmall,
        ProblemCode::NullArgument,
        ProblemCode::DateImpossible,
        ProblemCode::DateOutOfRange,
        ProblemCode::IdentifierIsKey,
        ProblemCode::StructSize,
    };
    // The table goes by position, so a new status needs its code at the same number. A missing or
    // extra row fails to build, but two neighbours swapped may not.
    static_assert(std::size(kByStatus) == detail::kStructSizeStatus + 1);
    static_assert(kByStatus[detail::kNullArgumentStatus] == ProblemCode::NullArgument &&
                  kByStatus[static_cast<int>(detail::Status::IdentifierIsKey)] ==
                      ProblemCode::IdentifierIsKey);
    const auto status = static_cast<std::size_t>(refusal.status);
    Problem problem;
    problem.field = refusal.field;
    problem.code = status < std::size(kByStatus) ? kByStatus[status] : ProblemCode::Ok;
    // Empty stands for identifiers and keys alike, and the field tells them apart.
    // CheckAllButLength gives this pair for a key that was not prepared.
    if (refusal.status == detail::Status::Empty && refusal.field == Field::Key) {
        problem.code = ProblemCode::EmptyKey;
    }
    return problem;
}

ProblemCode CodeOf(ExpiryText reading) noexcept {
    // There is no default, so that compilers can warn when a new reading has no case; the line
    // after the switch answers for values outside the enum.
    switch (reading) {
        case ExpiryText::Ok:
            return ProblemCode::Ok;
        case ExpiryText::NotADate:
            return ProblemCode::NotADate;
        case ExpiryText::Impossible:
            return ProblemCode::DateImpossible;
        case ExpiryText::OutOfRange:
            return ProblemCode::DateOutOfRange;
        case ExpiryText::NotALifetime:
            return ProblemCode::NotALifetime;
        case ExpiryText::TooLate:
            return ProblemCode::LifetimeTooLate;
        case ExpiryText::NotSeconds:
            return ProblemCode::NotSeconds;
    }
    return ProblemCode::UnknownExpiryForm;
}

ProblemCode CodeOf(DateCheck check) noexcept {
    switch (check) {
        case DateCheck::Ok:
            return ProblemCode::Ok;
        case DateCheck::Impossible:
            return ProblemCode::DateImpossible;
        case DateCheck::OutOfRange:
            return ProblemCode::DateOutOfRange;
    }
    return ProblemCode::DateOutOfRange;
}

// Hides the value when the field is the key or when the input as a whole holds one: a problem may
// point at a few bytes inside a key, and such a piece may match neither a known key nor a key's
// shape.
ProblemArguments ArgumentsOf(const Problem& problem, std::string_view input,
                             const std::vector<std::string>& knownKeys) {
    // substr throws for an offset past the end, hence the test. A length past the end is cut:
    // offset 8 and length 5 in 10 bytes give 2.
    const bool hasValue = problem.length > 0 && problem.offset <= input.size();
    const std::string_view value =
        hasValue ? input.substr(problem.offset, problem.length) : std::string_view();
    // A token's parts are shown, whatever their shape; what stands where no part of a token
    // does (an unknown name, text before the token) is not, when it has a key's.
    return Arguments(problem.code, NameOf(problem.field), value, hasValue,
                     problem.field == Field::Key || HoldsKey(input, knownKeys),
                     problem.field == Field::None ? KeyShapes::Hidden : KeyShapes::Shown, problem,
                     knownKeys);
}

ProblemArguments ArgumentsOf(ProblemCode code, std::string_view argument, std::string_view value,
                             const std::vector<std::string>& knownKeys) {
    // Nothing is hidden outright here, as the value comes alone, without an input to search;
    // HiddenAnywhere makes QuoteForMessage look for keys inside it instead.
    return Arguments(code, argument, value, !value.empty(), false, KeyShapes::HiddenAnywhere,
                     Problem{code}, knownKeys);
}

// Goes through the template once and does not look again at what it has put in, so a quoted value
// that contains "{at}" stays as it is. A name without an argument keeps its braces, and from a "{"
// that is not closed the rest is copied unchanged.
std::string FillTemplate(std::string_view text, const ProblemArguments& arguments) {
    std::string filled;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('{', at);
        const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos) {
            break;
        }
        filled.append(text.substr(at, open - at));
        const std::string_view name = text.substr(open + 1, close - open - 1);
        const auto argument = std::find_if(arguments.begin(), arguments.end(),
                                           [name](const auto& pair) { return pair.first == name; });
        filled.append(argument != arguments.end() ? std::string_view(argument->second)
                                                  : text.substr(open, close - open + 1));
        at = close + 1;
    }
    filled.append(text.substr(std::min(at, text.size())));
    return filled;
}

std::string DescribeProblem(const Problem& problem, std::string_view input,
                            const std::vector<std::string>& knownKeys) {
    return FillTemplate(InfoOf(problem.code).text, ArgumentsOf(problem, input, knownKeys));
}

std::string DescribeProblem(ProblemCode code, std::string_view argument, std::string_view value,
                            const std::vector<std::string>& knownKeys) {
    return FillTemplate(InfoOf(code).text, ArgumentsOf(code, argument, value, knownKeys));
}

// A text counts as a key when it is canonical Base64 of 20 characters or more, or would be once
// its padding is put back. Digests in Base64 have the same shape, so signatures match too.
bool LooksLikeKey(std::string_view text) noexcept {
    if (text.size() < kShortestKeyText) {
        return false;
    }
    // Padding can help neither a length that is a multiple of 4 nor a text too long for the buffer
    // below, so the plain answer stands for these.
    if (IsCanonicalBase64(text) || text.size() > kMaxKeyTextLength || text.size() % 4 == 0) {
        return IsCanonicalBase64(text);
    }
    // Without its padding, as the "=" that joins a token's name to its value cuts a key.
    char padded[kMaxKeyTextLength + 3];
    std::copy(text.begin(), text.end(), padded);
    // Fills up to the next multiple of 4: 22 characters, a 16-byte key without its "==", become
    // 24.
    std::fill(padded + text.size(), padded + (text.size() + 3) / 4 * 4, '=');
    return IsCanonicalBase64({padded, (text.size() + 3) / 4 * 4});
}

std::vector<ProblemCode> WarningsOf(const Request& request, std::int64_t now) {
    std::vector<ProblemCode> warnings;
    if (!TrimText(request.key).empty() && IsShortKey(request.key)) {
        warnings.push_back(ProblemCode::ShortKey);
    }
    if (HasExpired(request.et, now + 1)) {  // expired by the time anyone can use it
        warnings.push_back(ProblemCode::AlreadyExpired);
    }
    return warnings;
}

bool KeyBytesAreText(const void* bytes, std::size_t size) noexcept {
    return IsCanonicalBase64(TrimText({static_cast<const char*>(bytes), size}));
}

namespace {

// A key's text without the "=" that pad it.
std::string_view UnpaddedKey(std::string_view key) {
    // For a text of "=" alone, or an empty one, find_last_not_of gives npos, and npos + 1 is 0, so
    // the result is empty.
    return key.substr(0, key.find_last_not_of('=') + 1);
}

}  // namespace

bool HoldsKey(std::string_view text, const std::vector<std::string>& knownKeys) {
    const auto holds = [text](const std::string& key) {
        // Looking for the key without its padding finds it with and without. An empty key is
        // passed over, as every text contains the empty string.
        const std::string_view unpadded = UnpaddedKey(TrimText(key));
        return !unpadded.empty() && text.find(unpadded) != std::string_view::npos;
    };
    if (std::any_of(knownKeys.begin(), knownKeys.end(), holds) || LooksLikeKey(TrimText(text))) {
        return true;
    }
    // A key typed or pasted where a part of a token belongs: as a name ("KEY&…", where the
    // key's padding reads as the "=") or as a value that never has a key's shape (all but sign).
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        const std::size_t equals = std::min(part.find('='), part.size());
        // A part without "=" is all name. The name is tested in each part; the value of sign is
        // left out because a signature is a Base64 digest and looks like a key.
        if (LooksLikeKey(part.substr(0, equals)) ||
            (part.substr(0, equals) != NameOf(Field::Signature) && equals < part.size() &&
             LooksLikeKey(part.substr(equals + 1)))) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string WithoutKeys(std::string_view text, const std::vector<std::string>& knownKeys,
                        KeyShapes shapes) {
    std::string known(text);
    // A key with its padding, then without: the padding is where a token's "=" would split it.
    for (const std::string& key : knownKeys) {
        const std::string_view padded = TrimText(key);
        for (const std::string_view form : {padded, UnpaddedKey(padded)}) {
            // An empty form would be found at every place, and the loop below would not end.
            if (form.empty()) {
                continue;
            }
            for (std::size_t at = known.find(form); at != std::string::npos;
                 at = known.find(form, at + kKnownKey.size())) {
                known.replace(at, form.size(), kKnownKey);
            }
        }
    }
    if (shapes == KeyShapes::Shown) {
        return known;
    }
    // Hidden judges the text as a whole, and HiddenAnywhere, below, each run of Base64 characters
    // in it. The notes put in above come through unchanged, as their words are shorter than 20
    // characters.
    if (shapes == KeyShapes::Hidden) {
        return LooksLikeKey(TrimText(known)) ? std::string(kKeyShape) : known;
    }
    std::string shown;
    std::size_t i = 0;
    while (i < known.size()) {
        if (!IsBase64Character(known[i])) {
            shown += known[i++];
            continue;
        }
        std::size_t end = i;
        while (end < known.size() && IsBase64Character(known[end])) {
            ++end;
        }
        shown += ShownRun(std::string_view(known).substr(i, end - i));
        i = end;
    }
    return shown;
}

std::string QuoteForMessage(std::string_view text, const std::vector<std::string>& knownKeys,
                            KeyShapes shapes) {
    if (IsKnownKey(text, knownKeys)) {
        return std::string(kKnownKey);
    }
    if (shapes != KeyShapes::Shown && LooksLikeKey(TrimText(text))) {
        return std::string(kKeyShape);
    }
    // Keys are replaced before the text is cut: a key that the cut ran through might no longer
    // match, and its start would be shown.
    const std::string shown = WithoutKeys(text, knownKeys, shapes);
    // A message is for a person, not a copy of the input: long values are cut, between
    // characters rather than inside one.
    constexpr std::size_t kShown = 60;
    std::size_t cut = shown.size();
    if (cut > kShown) {
        cut = kShown;
        // A byte of the form 10xxxxxx continues a character. With a three-byte character at 59 to
        // 61, the cut moves from 60 to 59 and drops all of it.
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) {
            --cut;
        }
    }
    // Control characters, and bytes that are not part of UTF-8 text, are spelt out, so that a
    // message stays on its one line and is text itself.
    std::string quoted = "\"";
    const std::string_view part = std::string_view(shown).substr(0, cut);
    for (std::size_t at = 0; at < part.size();) {
        const auto byte = static_cast<unsigned char>(part[at]);
        // A length of 0 means that no whole UTF-8 character starts here; that one byte is spelt
        // out and reading goes on at the next. A line feed becomes \x0A.
        const std::size_t length = detail::Utf8SequenceLength(part, at);
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            quoted += escape;
            ++at;
        } else {
            quoted.append(part, at, length);
            at += length;
        }
    }
    // The count is that of the text passed in, before keys were replaced or anything was cut.
    quoted += cut < shown.size() ? "…\" (" + std::to_string(text.size()) + " bytes)" : "\"";
    return quoted;
}

}  // namespace miraveltoken
