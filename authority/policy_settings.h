// The operator's settings of a verifier as text, from authd's options or a broker's
// configuration, read into its Policy, and its keys file read into force: one reading and one
// set of messages for every verifier that decides with the Authority.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority.h"

namespace miraveltoken::authority {

struct PolicyText {
    std::string topics = std::string(topics::kDefaultTopicPatterns);
    std::vector<std::string> methods;  // their names; none: all three
    std::string plainClientIds = std::string(clientids::kPlainNamesAuto);
    std::vector<std::string> vhosts = {"/"};
};

enum class Setting { Topics, Methods, PlainClientIds, Vhosts };

struct SettingProblem {
    Setting setting;
    std::string text;  // what is wrong, without the setting's name, which each front end writes
};

// Reads text into policy's topics, methods, plain client IDs and vhosts; the first setting that
// is wrong, and why, or nothing.
std::optional<SettingProblem> ReadPolicy(const PolicyText& text, Policy& policy);

// "topics devices/%p/%d/#; vhosts /": what a verifier logs at its start of the policy in force.
std::string DescribePolicy(const Policy& policy);

// What reading the keys file said, line by line for the log, never quoting a key.
struct KeysReading {
    bool inForce = false;      // whether the file's keys are in force now
    bool outOfMemory = false;  // no line could be made: the front end writes kKeysOutOfMemory
    std::vector<std::string> lines;
};

inline constexpr const char* kKeysOutOfMemory =
    "the keys file's reading failed for want of memory; the keys read before stay in force";

// Reads the keys file into force. At start a file without keys is put in force with a warning; a
// reload refuses it and keeps the keys read before. The plain names are settled at start, and
// plainNamesSetting names where the operator declares them, for the warning of a product whose
// keys are gone. Nothing it meets throws.
KeysReading ReadKeys(keystore::KeyStore& keys, bool atStart, clientids::PlainNames& plainNames,
                     std::string_view plainNamesSetting) noexcept;

}  // namespace miraveltoken::authority
