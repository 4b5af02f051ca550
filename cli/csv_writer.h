// Writing CSV fields as RFC 4180 does.
#pragma once

#include <string>
#include <string_view>

namespace miraveltoken::cli {

// Whether a CSV field must be quoted: it holds a comma, quote or line end.
bool NeedsCsvQuotes(std::string_view text);

// Appends one CSV field: in quotes, with its quotes doubled, when it needs them.
void AppendCsvField(std::string& out, std::string_view text);

}  // namespace miraveltoken::cli
