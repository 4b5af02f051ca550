// The layout functions over a Sink: one copy of each, as firmware counts its bytes.
#include "layout.h"

namespace miraveltoken::detail {

void PutEscaped(std::string_view value, Sink& sink) noexcept {
    PutEscaped<Sink>(value, sink);
}

void PutResource(const Request& trimmed, bool escaped, Sink& sink) noexcept {
    PutResourcePieces(trimmed, [&](std::string_view text) {
        if (escaped) {
            PutEscaped(text, sink);
        } else {
            sink.put(text);
        }
    });
}

void PutStringToSign(const Request& trimmed, Sink& sink) noexcept {
    PutStringToSignTo(trimmed, sink, [&] { PutResource(trimmed, false, sink); });
}

void PutToken(const Request& trimmed, std::string_view signature, Sink& sink) noexcept {
    PutTokenTo(trimmed, signature, sink, [&] { PutResource(trimmed, true, sink); });
}

}  // namespace miraveltoken::detail
