// The one reader of a question's parameters, for a query string and a posted form alike.
#pragma once

#include <string>
#include <string_view>

#include "authority.h"

namespace miraveltoken::authority {

// Reads "name=value" pairs joined by "&" (a query string, or an application/x-www-form-urlencoded
// body), "+" standing for a space and "%XX" for a byte, into params. Returns an empty string, or
// why the text is refused: a name given twice, a NUL byte, or a "%" without two hex digits. A
// question that two readers could read two ways (the first value or the last, a value cut at a
// NUL) is never answered.
std::string ReadForm(std::string_view text, Params& params);

}  // namespace miraveltoken::authority
