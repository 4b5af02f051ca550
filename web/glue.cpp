// The engine for JavaScript: flat functions of numbers and UTF-8 texts, each text given as its
// address and length (a zero byte in it is the text's, not its end), each answering with a
// number or a zero-terminated JSON text that stays valid until the next call. JavaScript parses
// it; no structure is laid out in memory for it to read. A token made is the one exception: its
// texts come as plain text, with where each is (mtw_token).
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <miraveltoken/base64.h>
#include <miraveltoken/expiry.h>
#include <miraveltoken/miraveltoken.h>
#include <miraveltoken/problem.h>
#include <miraveltoken/token.h>
#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

#include "token_json.h"

namespace miraveltoken::web {
namespace {

// The last answer, which the caller copies out before its next call.
std::string answer;
// The texts of the last token made, and where each is.
char made[kMaxTokenTextsLength];
// The four texts' places, then the token's warnings: a bit for each of kWarnings.
std::uint32_t madePlaces[9];

// The warnings a token may come with, in the order of their bits.
constexpr ProblemCode kWarnings[] = {ProblemCode::ShortKey, ProblemCode::AlreadyExpired,
                                     ProblemCode::KeyBytesAreText};

// The field each warning concerns.
Field FieldOfWarning(ProblemCode code) {
    return code == ProblemCode::AlreadyExpired ? Field::Expiry : Field::Key;
}

// Zeros that the compiler may not leave out as stores nothing reads.
void Wipe(char* bytes, std::size_t size) {
    volatile char* const wiped = bytes;
    for (std::size_t i = 0; i < size; ++i) {
        wiped[i] = 0;
    }
}

// A key as the engine reads it: the text as given, or for a key given as its bytes, their Base64
// text, wiped when the holder goes.
class KeyText {
  public:
    KeyText(const char* key, std::size_t length, int isBytes)
        : bytes_(key, isBytes != 0 ? length : 0),
          view_(isBytes != 0 ? bytes_.text() : std::string_view(key, length)) {}
    std::string_view text() const { return view_; }

  private:
    KeyBytesText bytes_;
    std::string_view view_;
};

// A key prepared once for many tokens, with its text, to which no identifier may be equal; both
// wiped when it goes.
class Signer {
  public:
    Signer() = default;
    ~Signer() { Wipe(text_, sizeof text_); }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    Refusal prepare(std::string_view keyText) {
        const Refusal refusal = key_.prepare(keyText);
        if (refusal.ok()) {
            const std::string_view trimmed = TrimText(keyText);  // no longer than a key may be
            trimmed.copy(text_, trimmed.size());
            length_ = trimmed.size();
        }
        return refusal;
    }
    const PreparedKey& key() const { return key_; }
    std::string_view keyText() const { return {text_, length_}; }

  private:
    PreparedKey key_;
    char text_[kMaxKeyTextLength] = {};
    std::size_t length_ = 0;
};

const char* Answer(const nlohmann::json& json) {
    answer = report::DumpJson(json, -1);
    return answer.c_str();
}

// now comes as a JavaScript number, exact for every whole second of ±2^53; anything else (NaN, a
// fraction, beyond) is refused before it reaches the engine.
constexpr double kLargestNow = 9007199254740991.0;

bool IsNow(double value) {
    return std::isfinite(value) && value == std::floor(value) && value >= -kLargestNow &&
           value <= kLargestNow;
}

nlohmann::json RefusalJson(Refusal refusal) {
    return report::ProblemJson(ProblemOf(refusal), {});
}

const char* NotNow(double now) {
    return Answer({{"error", report::ProblemJson(ProblemCode::NotWholeSeconds, "now",
                                                 nlohmann::json(now).dump())}});
}

}  // namespace
}  // namespace miraveltoken::web

using namespace miraveltoken;
using namespace miraveltoken::web;

extern "C" {

// Makes a token from its inputs, type and method by their place in mtw_tables, signed with a
// signer's key (mtw_signer_new), the key text then left out, or for a null signer with the key
// text. Returns null and keeps the token's texts for mtw_made_texts and mtw_made_places; or
// returns {error: problem} (report::ProblemJson), with res and stringToSign beside it when the
// refusal is about the key alone, so that a page can show them before a key is typed. A page
// makes a token at every keystroke and a service many a second, so its texts come in one piece
// rather than as JSON.
EMSCRIPTEN_KEEPALIVE const char* mtw_token(const Signer* signer, int type, int method, double et,
                                           const char* productId, std::size_t productIdLength,
                                           const char* deviceName, std::size_t deviceNameLength,
                                           const char* userId, std::size_t userIdLength,
                                           const char* projectId, std::size_t projectIdLength,
                                           const char* groupId, std::size_t groupIdLength,
                                           const char* key, std::size_t keyLength, int keyIsBytes,
                                           double now) {
    // et comes as a JavaScript number: only one that is a whole number of 32 bits is one.
    if (!(et >= 0 && et <= 4294967295.0 && et == std::floor(et))) {
        return Answer({{"error", report::ProblemJson(ProblemCode::NotSeconds, NameOf(Field::Expiry),
                                                     nlohmann::json(et).dump())}});
    }
    if (type < 0 || static_cast<std::size_t>(type) >= std::size(kAppTypes)) {
        return Answer({{"error", RefusalJson({ProblemCode::UnknownType, Field::Type})}});
    }
    if (method < 0 || static_cast<std::size_t>(method) >= std::size(kMethods)) {
        return Answer({{"error", RefusalJson({ProblemCode::UnknownMethod, Field::Method})}});
    }
    Request request;
    request.type = kAppTypes[type].type;
    request.method = kMethods[method].method;
    request.et = static_cast<std::uint32_t>(et);
    request.productId = {productId, productIdLength};
    request.deviceName = {deviceName, deviceNameLength};
    request.userId = {userId, userIdLength};
    request.projectId = {projectId, projectIdLength};
    request.groupId = {groupId, groupIdLength};
    const KeyText keyText(key, keyLength, keyIsBytes);
    request.key = signer != nullptr ? signer->keyText() : keyText.text();
    TokenTexts texts;
    const Refusal refusal = signer != nullptr
                                ? WriteTokenTexts(request, signer->key(), made, sizeof made, texts)
                                : WriteTokenTexts(request, made, sizeof made, texts);
    if (!refusal.ok()) {
        nlohmann::json json = {{"error", RefusalJson(refusal)}};
        if (refusal.field == Field::Key) {
            char text[kMaxStringToSignLength + 1];
            std::size_t length = 0;
            if (WriteResource(request, text, sizeof text, &length).ok()) {
                json["res"] = std::string_view(text, length);
            }
            if (WriteStringToSign(request, text, sizeof text, &length).ok()) {
                json["stringToSign"] = std::string_view(text, length);
            }
        }
        return Answer(json);
    }
    std::uint32_t* place = madePlaces;
    for (const std::string_view text :
         {texts.text, texts.res, texts.stringToSign, texts.signature}) {
        *place++ = static_cast<std::uint32_t>(text.data() - made);
        *place++ = static_cast<std::uint32_t>(text.size());
    }
    std::vector<ProblemCode> warnings =
        WarningsOf(request, IsNow(now) ? static_cast<std::int64_t>(now) : 0);
    if (signer == nullptr && keyIsBytes != 0 && KeyBytesAreText(key, keyLength)) {
        warnings.push_back(ProblemCode::KeyBytesAreText);
    }
    *place = 0;
    for (std::size_t bit = 0; bit < std::size(kWarnings); ++bit) {
        if (std::find(warnings.begin(), warnings.end(), kWarnings[bit]) != warnings.end()) {
            *place |= 1u << bit;
        }
    }
    return nullptr;
}

// Where the texts of a token made are laid out, at a place that stays from call to call.
EMSCRIPTEN_KEEPALIVE const char* mtw_made_texts(void) {
    return made;
}

// Where each text begins among them and its length in bytes, eight numbers of 32 bits: the
// token, res, the string to sign and the signature. Also at a place that stays.
EMSCRIPTEN_KEEPALIVE const std::uint32_t* mtw_made_places(void) {
    return madePlaces;
}

// A key held for many tokens, prepared once: null when the key cannot sign, the reason then in
// mtw_last_answer ({error: problem}). Wiped and freed by mtw_signer_delete.
EMSCRIPTEN_KEEPALIVE Signer* mtw_signer_new(const char* key, std::size_t keyLength,
                                            int keyIsBytes) {
    const KeyText keyText(key, keyLength, keyIsBytes);
    auto* signer = new Signer;
    if (const Refusal prepared = signer->prepare(keyText.text()); !prepared.ok()) {
        delete signer;
        Answer({{"error", RefusalJson(prepared)}});
        return nullptr;
    }
    return signer;
}

EMSCRIPTEN_KEEPALIVE void mtw_signer_delete(Signer* signer) {
    delete signer;
}

EMSCRIPTEN_KEEPALIVE const char* mtw_last_answer(void) {
    return answer.c_str();
}

// What inspect --json prints for the text.
EMSCRIPTEN_KEEPALIVE const char* mtw_inspect(const char* text, std::size_t length, double now) {
    if (!IsNow(now)) {
        return NotNow(now);
    }
    const std::string_view token = TrimText({text, length});
    return Answer(report::ReportJson(token, ParseToken(token), static_cast<std::int64_t>(now)));
}

// What verify --json prints for the text and key, or {error: {…}} for a key that cannot sign.
// hasKey 0: no key is known for the token's scope, which gives the verdict no_key. types and
// methods: masks of the types and methods accepted.
EMSCRIPTEN_KEEPALIVE const char* mtw_verify(const char* text, std::size_t length, const char* key,
                                            std::size_t keyLength, int keyIsBytes, int hasKey,
                                            double now, int ignoreExpiry, unsigned types,
                                            unsigned methods) {
    if (!IsNow(now)) {
        return NotNow(now);
    }
    const KeyText heldKey(key, keyLength, keyIsBytes);
    const std::string_view keyText = heldKey.text();
    if (const Refusal refusal = CheckKeyText(keyText); hasKey != 0 && !refusal.ok()) {
        return Answer({{"error", RefusalJson(refusal)}});
    }
    const std::string_view token = TrimText({text, length});
    VerifyPolicy policy;
    policy.ignoreExpiry = ignoreExpiry != 0;
    policy.types = types;
    policy.methods = methods;
    const Verification verification =
        Verify(token, OneKey(TrimText(keyText)), static_cast<std::int64_t>(now), policy);
    // The key given is one no message may quote, whatever it turns up in.
    const std::vector<std::string> knownKeys = {std::string(TrimText(keyText))};
    return Answer(
        report::VerifyJson(token, verification, static_cast<std::int64_t>(now), knownKeys));
}

// An expiry text in a form (0 date, 1 lifetime, 2 seconds): {et} or {error: problem}, which
// never shows the key text of a request the expiry came with (knownKey; empty for none).
EMSCRIPTEN_KEEPALIVE const char* mtw_expiry(int form, const char* text, std::size_t length,
                                            double now, const char* knownKey,
                                            std::size_t knownKeyLength) {
    if (!IsNow(now)) {
        return NotNow(now);
    }
    if (form < MT_EXPIRY_DATE || form > MT_EXPIRY_SECONDS) {
        return Answer({{"error", report::ProblemJson(ProblemCode::UnknownExpiryForm, "form", {})}});
    }
    std::uint32_t et = 0;
    const ExpiryText reading = ExpiryFromText(static_cast<ExpiryForm>(form), {text, length},
                                              static_cast<std::int64_t>(now), et);
    if (reading != ExpiryText::Ok) {
        // Typed by hand, so quoted as an argument is: never a key, nor one within it.
        std::vector<std::string> knownKeys;
        if (!TrimText({knownKey, knownKeyLength}).empty()) {
            knownKeys.emplace_back(TrimText({knownKey, knownKeyLength}));
        }
        const char* const refused =
            Answer({{"error", report::ProblemJson(CodeOf(reading), NameOf(Field::Expiry),
                                                  {text, length}, knownKeys)}});
        for (std::string& key : knownKeys) {
            Wipe(key.data(), key.size());
        }
        return refused;
    }
    return Answer({{"et", et}});
}

// A problem with an argument of a JavaScript call, by the code's name: {error: problem}, for the
// refusals JavaScript makes before it asks the engine, in the table's words.
EMSCRIPTEN_KEEPALIVE const char* mtw_problem(const char* code, std::size_t codeLength,
                                             const char* argument, std::size_t argumentLength,
                                             const char* value, std::size_t valueLength) {
    const std::optional<ProblemCode> known = ProblemCodeFromName({code, codeLength});
    return Answer(
        {{"error", report::ProblemJson(known.value_or(ProblemCode::Ok), {argument, argumentLength},
                                       {value, valueLength})}});
}

// The default expiry for now and the local offset a year ahead, or -1 when et cannot hold it.
EMSCRIPTEN_KEEPALIVE double mtw_default_expiry(double now, int utcOffsetSeconds) {
    std::uint32_t et = 0;
    if (!IsNow(now) ||
        mt_default_expiry(static_cast<std::int64_t>(now), utcOffsetSeconds, &et) != MT_OK) {
        return -1;
    }
    return et;
}

// An expiry as reports give it: {utc, utc_plus_8, expired, seconds_left}.
EMSCRIPTEN_KEEPALIVE const char* mtw_describe_expiry(std::uint32_t et, double now) {
    if (!IsNow(now)) {
        return NotNow(now);
    }
    return Answer(report::ExpiryJson(et, static_cast<std::int64_t>(now)));
}

EMSCRIPTEN_KEEPALIVE int mtw_has_expired(std::uint32_t et, double now) {
    return IsNow(now) && mt_has_expired(et, static_cast<std::int64_t>(now));
}

// The version, types and methods, so that JavaScript names them as the engine does:
// {version, types: [{name, version, fields}], methods, firstExpiryDate, lastExpiryDate,
// defaultType, defaultMethod, defaultLifetimeSeconds, expiryZoneOffsetSeconds, problems: the
// names of every problem code}.
EMSCRIPTEN_KEEPALIVE const char* mtw_tables(void) {
    nlohmann::json types = nlohmann::json::array();
    for (const AppTypeInfo& info : kAppTypes) {
        nlohmann::json fields = nlohmann::json::array();
        for (const Field field : {info.first, info.second}) {
            if (field != Field::None) {
                fields.push_back(NameOf(field));
            }
        }
        types.push_back({{"name", info.name}, {"version", info.version}, {"fields", fields}});
    }
    nlohmann::json methods = nlohmann::json::array();
    for (const MethodInfo& info : kMethods) {
        methods.push_back(info.name);
    }
    nlohmann::json problems = nlohmann::json::array();
    for (const ProblemInfo& info : kProblems) {
        problems.push_back(info.name);
    }
    nlohmann::json warnings = nlohmann::json::array();
    for (const ProblemCode code : kWarnings) {
        warnings.push_back(report::ProblemJson(code, NameOf(FieldOfWarning(code)), {}));
    }
    const std::uint32_t version = mt_version();
    return Answer(
        {{"version", std::to_string(version >> 16) + "." + std::to_string(version >> 8 & 0xFF) +
                         "." + std::to_string(version & 0xFF)},
         {"types", types},
         {"methods", methods},
         {"firstExpiryDate", FormatDate(kFirstExpiryDate)},
         {"lastExpiryDate", FormatDate(kLastExpiryDate)},
         {"defaultType", InfoOf(kDefaultAppType).name},
         {"defaultMethod", InfoOf(kDefaultMethod).name},
         {"defaultLifetimeSeconds", kDefaultLifetimeSeconds},
         {"expiryZoneOffsetSeconds", kExpiryZoneOffsetSeconds},
         {"problems", problems},
         {"warnings", warnings}});
}

}  // extern "C"
