// How messages show what the user gave: quoted, cut short, and never a key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace miraveltoken::cli {

// Remembers a key text this run has been given (trimmed), so that no message shows it, whatever
// field it turns up in. Call before any thread that writes messages starts.
void RememberKey(std::string_view keyText);

// Every key text the run has been given, for the engine's quoting to hide.
const std::vector<std::string>& KnownKeys();

// The message with every key text the run has been given, and extraKey when it is not empty,
// replaced by a note.
std::string WithoutKeys(std::string_view message, std::string_view extraKey = {});

// WithoutKeys, and then every run of Base64 characters that has a key's shape, also where an
// "=" joins it to an option's name: for messages about arguments, such as the argument
// parser's.
std::string WithoutKeyShapes(std::string_view message);

// An argument as a message shows it: as it is, unless it is or may be a key.
std::string ShownArgument(std::string_view text);

// A value in double quotes, cut to 60 bytes at a character boundary, unless it is or may be a
// key: the engine's quoting, with the keys of this run.
std::string Quoted(std::string_view text);

}  // namespace miraveltoken::cli
