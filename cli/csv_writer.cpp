// Writing CSV fields, over every cell of a batch: the check for quotes costs no branch a byte.
#include "csv_writer.h"

#include <cstdint>

namespace miraveltoken::cli {

bool NeedsCsvQuotes(std::string_view text) {
    // All four lie below 64: a mask and no branch a byte.
    constexpr std::uint64_t kSpecial =
        (1ull << ',') | (1ull << '"') | (1ull << '\r') | (1ull << '\n');
    std::uint64_t found = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        found |= (kSpecial >> (byte & 63)) & static_cast<std::uint64_t>(byte < 64);
    }
    return found != 0;
}

void AppendCsvField(std::string& out, std::string_view text) {
    if (!NeedsCsvQuotes(text)) {
        out += text;
        return;
    }
    out += '"';
    for (std::size_t quote = text.find('"'); quote != std::string_view::npos;
         quote = text.find('"')) {
        out.append(text.substr(0, quote + 1)).append(1, '"');
        text.remove_prefix(quote + 1);
    }
    out.append(text).append(1, '"');
}

}  // namespace miraveltoken::cli
