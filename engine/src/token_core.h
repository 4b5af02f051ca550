// The layout of res, the string to sign and the token text, written once for every sink
// (internal): counting, a caller's buffer, or the HMAC.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "bytes.h"
#include "hmac.h"
#include "miraveltoken/base64.h"
#include "miraveltoken/token.h"
#include "text.h"
#include "wipe.h"

namespace miraveltoken::detail {

// The methods a build signs with, as a mask of 1 << Method: all three, unless a firmware build
// that counts its bytes leaves some out.
#ifndef MIRAVELTOKEN_METHODS
#define MIRAVELTOKEN_METHODS 7
#endif
constexpr bool IsBuiltIn(Method method) noexcept {
    return method <= Method::Sha256 &&
           ((MIRAVELTOKEN_METHODS >> static_cast<int>(method)) & 1) != 0;
}

inline constexpr std::size_t kMaxDigestSize =
    std::max({kMethods[0].digestSize, kMethods[1].digestSize, kMethods[2].digestSize});

// The index-th of the zero-terminated names packed one after another in names (its size with the
// final zero); nothing past the last. One string walked to its n-th name takes fewer bytes in
// firmware than a table of pointers or a switch.
constexpr std::string_view NthName(const char* names, std::size_t size, unsigned index) noexcept {
    std::size_t at = 0;
    for (; index > 0 && at < size; --index) {
        while (at < size && names[at] != '\0') {
            ++at;
        }
        ++at;
    }
    if (at >= size) {
        return {};
    }
    std::size_t length = 0;
    while (names[at + length] != '\0') {
        ++length;
    }
    return {names + at, length};
}

// The names of Field's enumerators, in its order: the one spelling of a request's inputs and of a
// token's fields.
inline constexpr char kFieldNames[] =
    "\0type\0method\0et\0key\0product_id\0device_name\0user_id\0project_id\0group_id\0version\0"
    "res\0sign";

// A token's field names in the order of kTokenFields, found at compile time.
struct TokenFieldNameTable {
    std::string_view names[std::size(kTokenFields)];
    constexpr const std::string_view& operator[](std::size_t i) const { return names[i]; }
};
constexpr TokenFieldNameTable MakeTokenFieldNames() {
    TokenFieldNameTable table{};
    for (std::size_t i = 0; i < std::size(kTokenFields); ++i) {
        table.names[i] =
            NthName(kFieldNames, sizeof kFieldNames, static_cast<unsigned>(kTokenFields[i]));
    }
    return table;
}
inline constexpr TokenFieldNameTable kTokenFieldNames = MakeTokenFieldNames();
// kMaxTokenLength counts the names with their "=" and the "&" between fields as
// kTokenFramingLength bytes.
static_assert([] {
    std::size_t length = std::size(kTokenFields) - 1;
    for (const std::string_view& name : kTokenFieldNames.names) {
        length += name.size() + 1;
    }
    return length;
}() == kTokenFramingLength);
// The reader and the verifier take the values at these places.
static_assert(kTokenFields[0] == Field::Version && kTokenFields[1] == Field::Resource &&
              kTokenFields[2] == Field::Expiry && kTokenFields[3] == Field::Method &&
              kTokenFields[4] == Field::Signature);

// The member of a request that holds an identifier; null for the fields that are not one.
std::string_view Request::*IdentifierMember(Field field) noexcept;

// The request with every text field trimmed.
Request Trimmed(const Request& request) noexcept;

// Checks type, method and the identifiers the type uses, not the key nor any length; an
// identifier that is the key's text is refused when the request has a key.
Refusal CheckIdentifiers(const Request& trimmed) noexcept;

// Checks a trimmed request as Sign does, or as Sign with a prepared key does.
Refusal CheckForSigning(const Request& trimmed) noexcept;
Refusal CheckForSigning(const Request& trimmed, const PreparedKey& key) noexcept;
// The same but for the length of the string to sign: for a caller that lays it out, and reads the
// length off the layout.
Refusal CheckAllButLength(const Request& trimmed, const PreparedKey& key) noexcept;

// Checks that the string to sign of a request whose identifiers passed fits its limit.
Refusal CheckStringToSignLength(const Request& trimmed) noexcept;

// The statuses of the C interface alone, in the numbers the two interfaces share.
constexpr int kNullArgumentStatus = 10;
constexpr int kImpossibleDateStatus = 11;
constexpr int kDateOutOfRangeStatus = 12;
constexpr int kStructSizeStatus = 14;
// The text of a status number of either interface; "unknown status" for any other.
const char* StatusTextOf(int status) noexcept;

// Decodes key text that CheckKeyText has passed, in one pass: the checked text's bytes fit.
std::size_t DecodeCheckedKey(std::string_view keyText, std::uint8_t (&key)[kMaxKeyBytes]) noexcept;

// Decimal text of an expiry, without leading zeros; buffer of 11 bytes.
std::string_view FormatExpiry(std::uint32_t et, char (&buffer)[11]) noexcept;

// Where the layout functions put text. One plain function per kind of sink keeps a single copy
// of each layout function, which matters to firmware that counts its bytes.
class Sink {
  public:
    void put(std::string_view text) noexcept {
        write_(*this, text);
        length_ += text.size();
    }
    // How much has been put.
    std::size_t length() const noexcept { return length_; }

  protected:
    using Write = void (*)(Sink& sink, std::string_view text);
    explicit Sink(Write write) noexcept : write_(write) {}

  private:
    Write write_;
    std::size_t length_ = 0;
};

class CountingSink : public Sink {
  public:
    CountingSink() noexcept : Sink([](Sink&, std::string_view) {}) {}
};

// Writes into a buffer that the caller has checked is large enough.
class BufferSink : public Sink {
  public:
    explicit BufferSink(char* out) noexcept : Sink(&BufferSink::Write), out_(out) {}

  private:
    static void Write(Sink& sink, std::string_view text) noexcept {
        auto& self = static_cast<BufferSink&>(sink);
        CopyBytes(self.out_ + self.length(), text.data(), text.size());
    }
    char* out_;
};

// Feeds text to an HMAC.
class MacSink : public Sink {
  public:
    explicit MacSink(Hmac& mac) noexcept : Sink(&MacSink::Write), mac_(mac) {}

  private:
    static void Write(Sink& sink, std::string_view text) noexcept {
        static_cast<MacSink&>(sink).mac_.update(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size());
    }
    Hmac& mac_;
};

// Writes what put(trimmed, sink) emits into out when it fits with its zero, as the writers of
// token.h do for a request that passed its checks.
template <class Put>
Refusal WriteLayout(const Request& trimmed, char* out, std::size_t capacity, std::size_t* length,
                    Put put) noexcept {
    CountingSink counter;
    put(trimmed, counter);
    if (length != nullptr) {
        *length = counter.length();
    }
    if (out == nullptr || capacity <= counter.length()) {
        return {Status::BufferTooSmall, Field::None};
    }
    BufferSink writer(out);
    put(trimmed, writer);
    out[counter.length()] = '\0';
    return {};
}

// res of a trimmed, checked request, plain, a piece at a time through put(text): the one layout
// of res.
template <class Put>
void PutResourcePieces(const Request& trimmed, Put put) noexcept {
    const AppTypeInfo& type = InfoOf(trimmed.type);
    put(type.head);
    put(IdentifierOf(trimmed, type.first));
    if (type.second != Field::None) {
        put(type.middle);
        put(IdentifierOf(trimmed, type.second));
    }
}

// The four lines that are signed, a piece at a time through sink.put(text), res through
// putRes(): et, method, res (plain) and version, joined by line feeds. The one layout of the
// string to sign, for any sink: a Sink, or a verifier's buffer filled without a call per piece.
template <class AnySink, class PutRes>
void PutStringToSignTo(const Request& trimmed, AnySink& sink, PutRes putRes) noexcept {
    using namespace std::string_view_literals;
    char etText[11];
    sink.put(FormatExpiry(trimmed.et, etText));
    sink.put("\n"sv);
    sink.put(InfoOf(trimmed.method).name);
    sink.put("\n"sv);
    putRes();
    sink.put("\n"sv);
    sink.put(InfoOf(trimmed.type).version);
}

// value with the token's escapes, through sink.put(text): runs of plain bytes go whole. (Views
// are cut by hand: substr would tie the core to the exception it throws, which firmware builds do
// without.)
template <class AnySink>
void PutEscaped(std::string_view value, AnySink& sink) noexcept {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char* run = value.data();
    const char* const end = run + value.size();
    for (const char* p = run; p != end; ++p) {
        if (!IsEscapedInToken(*p)) {
            continue;
        }
        sink.put(std::string_view(run, static_cast<std::size_t>(p - run)));
        const auto byte = static_cast<unsigned char>(*p);
        const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
        sink.put(std::string_view(escape, sizeof escape));
        run = p + 1;
    }
    sink.put(std::string_view(run, static_cast<std::size_t>(end - run)));
}

// The same for a Sink: one function that every Sink's caller calls, as firmware counts its bytes.
[[gnu::noinline]] void PutEscaped(std::string_view value, Sink& sink) noexcept;

// "version=…&res=…&et=…&method=…&sign=…" through sink.put(text), res (escaped) through
// putEscapedRes(), the signature escaped: the one layout of the token text, for any sink.
// (The signature comes by reference: by value, firmware's compiler copies it once more.)
template <class AnySink, class PutEscapedRes>
void PutTokenTo(const Request& trimmed, const std::string_view& signature, AnySink& sink,
                PutEscapedRes putEscapedRes) noexcept {
    using namespace std::string_view_literals;
    char etText[11];
    for (std::size_t i = 0; i < std::size(kTokenFields); ++i) {
        if (i > 0) {
            sink.put("&"sv);
        }
        sink.put(kTokenFieldNames[i]);
        sink.put("="sv);
        switch (kTokenFields[i]) {
            case Field::Version:
                sink.put(InfoOf(trimmed.type).version);
                break;
            case Field::Resource:
                putEscapedRes();
                break;
            case Field::Expiry:
                sink.put(FormatExpiry(trimmed.et, etText));
                break;
            case Field::Method:
                sink.put(InfoOf(trimmed.method).name);
                break;
            default:
                PutEscaped(signature, sink);
                break;
        }
    }
}

// res of a trimmed, checked request, escaped as in the token or plain as signed.
void PutResource(const Request& trimmed, bool escaped, Sink& sink) noexcept;
// The four lines that are signed: et, method, res (plain) and version, joined by line feeds.
void PutStringToSign(const Request& trimmed, Sink& sink) noexcept;
// "version=…&res=…&et=…&method=…&sign=…", with res and the signature escaped.
void PutToken(const Request& trimmed, std::string_view signature, Sink& sink) noexcept;

// Lays text out in a caller's buffer a piece at a time, straight in rather than through a Sink's
// call apiece; what does not fit is counted, not written.
class BufferWriter {
  public:
    // out may be null, with nothing written: for writers asked for a length alone.
    BufferWriter(char* out, std::size_t capacity) noexcept : out_(out), capacity_(capacity) {}
    void put(std::string_view piece) noexcept {
        if (out_ != nullptr && length_ <= capacity_ && piece.size() <= capacity_ - length_) {
            CopyBytes(out_ + length_, piece.data(), piece.size());
        }
        length_ += piece.size();
    }
    // How much has been put, written or not.
    std::size_t length() const noexcept { return length_; }
    // What has been written: all of it when it fitted.
    std::string_view written() const noexcept {
        return std::string_view(out_, length_ < capacity_ ? length_ : capacity_);
    }

  private:
    char* out_;
    std::size_t capacity_;
    std::size_t length_ = 0;
};

// The token text, res and the signature escaped, into a buffer.
inline void PutToken(const Request& trimmed, const std::string_view& signature,
                     BufferWriter& writer) noexcept {
    PutTokenTo(trimmed, signature, writer, [&trimmed, &writer] {
        PutResourcePieces(trimmed,
                          [&writer](std::string_view piece) { PutEscaped(piece, writer); });
    });
}

// A string to sign laid out in a buffer, so that a MAC takes it in one update rather than a piece
// at a time (the verifier lays out each token's once for every key it tries). Not for firmware's
// small stacks.
class StringToSign {
  public:
    // Lays out a request's; false when it is longer than the engine signs.
    bool layOut(const Request& request) noexcept {
        writer_ = BufferWriter(text_, sizeof text_);
        PutStringToSignTo(request, writer_, [this, &request] {
            PutResourcePieces(request, [this](std::string_view piece) { writer_.put(piece); });
        });
        return writer_.length() <= sizeof text_;
    }
    std::string_view view() const noexcept { return writer_.written(); }

  private:
    char text_[kMaxStringToSignLength];
    BufferWriter writer_{text_, sizeof text_};
};

// The plain Base64 signature of a checked, trimmed request under a key that is ready.
void SignChecked(const Request& trimmed, const PreparedKey& key, Signature& signature) noexcept;
// The same for a string to sign already laid out, signed with method.
void SignStringToSign(std::string_view stringToSign, Method method, const PreparedKey& key,
                      Signature& signature) noexcept;

// Decodes the checked key text of a request and computes the HMAC with its method of what
// feed(mac) gives it, wiping the key and the MAC's state before it returns.
template <class Feed>
std::size_t MacWithKeyOf(const Request& trimmed, std::uint8_t* digest, Feed feed) noexcept {
    std::uint8_t key[kMaxKeyBytes];
    const WipeOnExit wipeKey(key);
    const std::size_t keySize = DecodeCheckedKey(trimmed.key, key);
    Hmac mac(HashClassOf(trimmed.method), key, keySize);
    feed(mac);
    return mac.finish(digest);
}

// The plain Base64 signature of a string to sign laid out already, under the checked key text of
// a trimmed request, with its method.
inline void SignStringToSign(std::string_view stringToSign, const Request& trimmed,
                             Signature& signature) noexcept {
    std::uint8_t digest[kMaxDigestSize];
    const std::size_t digestSize =
        MacWithKeyOf(trimmed, digest, [stringToSign](Hmac& mac) { mac.update(stringToSign); });
    signature.length = Base64Encode(digest, digestSize, signature.text, sizeof signature.text);
}

// The HMAC of a checked request's string to sign under its key: the signing of Sign. Laid out in
// a buffer and taken in one update, but for a small-code build (firmware), which
// feeds the MAC as it lays it out, having no room on its stack for the buffer.
inline std::size_t MacOfStringToSign(const Request& trimmed, std::uint8_t* digest) noexcept {
    return MacWithKeyOf(trimmed, digest, [&trimmed](Hmac& mac) {
#if MIRAVELTOKEN_SMALL_CODE
        MacSink sink(mac);
        PutStringToSign(trimmed, sink);
#else
        StringToSign stringToSign;
        stringToSign.layOut(trimmed);  // fits: Sign has checked its length
        mac.update(stringToSign.view());
#endif
    });
}

// Whether a signature is the text sign, compared in time that depends on their lengths alone
// (hosted builds).
bool SameSignature(const Signature& expected, std::string_view sign) noexcept;

}  // namespace miraveltoken::detail
