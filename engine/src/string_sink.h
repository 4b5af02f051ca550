// A sink that appends to a std::string, for the string layer and the reader (internal).
#pragma once

#include <string>

#include "layout.h"

namespace miraveltoken::detail {

class StringSink : public Sink {
  public:
    explicit StringSink(std::string& text) : Sink(&StringSink::Write), text_(text) {}

  private:
    static void Write(Sink& sink, std::string_view text) {
        static_cast<StringSink&>(sink).text_.append(text);
    }
    std::string& text_;
};

}  // namespace miraveltoken::detail
