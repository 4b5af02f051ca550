// How messages show what the user gave: quoted, cut short, and never anything that may be a key.
#pragma once

#include <string>
#include <string_view>

namespace miraveltoken::cli {

// Whether text could be an access key given in the wrong place: canonical Base64 of at least 20
// characters (a key of 15 bytes or more).
bool MayBeKey(std::string_view text);

// The message with every run of Base64 characters that may be a key replaced by a note, so that
// no message shows a key, whoever wrote it: this program or its argument parser.
std::string WithoutKeys(std::string_view message);

// An argument as a message shows it: as it is, unless it may be a key.
std::string ShownArgument(std::string_view text);

// A value in double quotes, cut to 60 bytes at a character boundary, unless it may be a key.
std::string Quoted(std::string_view text);

}  // namespace miraveltoken::cli
