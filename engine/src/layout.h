// The layout of res, the string to sign and the token text, written once for every sink
// (internal): a count, a caller's buffer, the HMAC or a string.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "bytes.h"
#include "expiry_digits.h"
#include "hmac.h"
#include "miraveltoken/token.h"
#include "tables.h"
#include "text.h"

namespace miraveltoken::detail {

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

// Writes into a buffer that the caller has checked is large enough, or, with none, only counts.
// No bound is checked, as firmware counts its bytes: BufferWriter is the bounded writer of the
// hosted callers, which lay out what they have not measured.
class BufferSink : public Sink {
  public:
    explicit BufferSink(char* out = nullptr) noexcept : Sink(&BufferSink::Write), out_(out) {}

  private:
    static void Write(Sink& sink, std::string_view text) noexcept {
        auto& self = static_cast<BufferSink&>(sink);
        if (self.out_ != nullptr) {
            CopyBytes(self.out_ + self.length(), text.data(), text.size());
        }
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
    BufferSink counter;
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

}  // namespace miraveltoken::detail
