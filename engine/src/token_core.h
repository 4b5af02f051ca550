// The layout of res, the string to sign and the token text, written once for every sink
// (internal): counting, a caller's buffer, or the HMAC.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "miraveltoken/token.h"
#include "text.h"

namespace miraveltoken::detail {

inline constexpr std::size_t kMaxDigestSize =
    std::max({kMethods[0].digestSize, kMethods[1].digestSize, kMethods[2].digestSize});

// The member of a request that holds an identifier; null for the fields that are not one.
std::string_view Request::*IdentifierMember(Field field) noexcept;

inline std::string_view IdentifierOf(const Request& request, Field field) noexcept {
    const auto member = IdentifierMember(field);
    return member != nullptr ? request.*member : std::string_view();
}

// The request with every text field trimmed.
Request Trimmed(const Request& request) noexcept;

// Checks type, method and the identifiers the type uses, not the key nor any length.
Refusal CheckIdentifiers(const Request& trimmed) noexcept;

// Decimal text of an expiry, without leading zeros; buffer of 11 bytes.
std::string_view FormatExpiry(std::uint32_t et, char (&buffer)[11]) noexcept;

class CountingSink {
  public:
    void put(std::string_view text) noexcept { length_ += text.size(); }
    std::size_t length() const noexcept { return length_; }

  private:
    std::size_t length_ = 0;
};

// Writes into a buffer that the caller has checked is large enough.
class BufferSink {
  public:
    explicit BufferSink(char* out) noexcept : next_(out) {}
    void put(std::string_view text) noexcept {
        std::memcpy(next_, text.data(), text.size());
        next_ += text.size();
    }

  private:
    char* next_;
};

template <class Sink>
void PutEscaped(std::string_view value, Sink& sink) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!IsEscapedInToken(value[i])) {
            continue;
        }
        sink.put(value.substr(runStart, i - runStart));
        const auto byte = static_cast<unsigned char>(value[i]);
        const char escape[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
        sink.put(std::string_view(escape, sizeof escape));
        runStart = i + 1;
    }
    sink.put(value.substr(runStart));
}

// res of a trimmed, checked request, escaped as in the token or plain as signed.
template <class Sink>
void PutResource(const Request& trimmed, bool escaped, Sink& sink) {
    const AppTypeInfo& type = InfoOf(trimmed.type);
    const auto put = [&](std::string_view text) {
        if (escaped) {
            PutEscaped(text, sink);
        } else {
            sink.put(text);
        }
    };
    put(type.head);
    put(IdentifierOf(trimmed, type.first));
    if (type.second != Field::None) {
        put(type.middle);
        put(IdentifierOf(trimmed, type.second));
    }
}

// The four lines that are signed: et, method, res (plain) and version, joined by line feeds.
template <class Sink>
void PutStringToSign(const Request& trimmed, Sink& sink) {
    char etText[11];
    sink.put(FormatExpiry(trimmed.et, etText));
    sink.put("\n");
    sink.put(InfoOf(trimmed.method).name);
    sink.put("\n");
    PutResource(trimmed, false, sink);
    sink.put("\n");
    sink.put(InfoOf(trimmed.type).version);
}

// "version=…&res=…&et=…&method=…&sign=…", with res and the signature escaped.
template <class Sink>
void PutToken(const Request& trimmed, std::string_view signature, Sink& sink) {
    char etText[11];
    sink.put("version=");
    sink.put(InfoOf(trimmed.type).version);
    sink.put("&res=");
    PutResource(trimmed, true, sink);
    sink.put("&et=");
    sink.put(FormatExpiry(trimmed.et, etText));
    sink.put("&method=");
    sink.put(InfoOf(trimmed.method).name);
    sink.put("&sign=");
    PutEscaped(signature, sink);
}

}  // namespace miraveltoken::detail
