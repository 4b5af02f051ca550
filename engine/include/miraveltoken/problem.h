// Every refusal the engine can give, as values: a code from one table, the field it concerns and
// where in the input it lies. Front ends turn them into text through the table's templates, in
// English here or in their own language by the code's name; a value is never a sentence.
#pragma once

#include "miraveltoken/export.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "miraveltoken/expiry.h"
#include "miraveltoken/problem_code.h"
#include "miraveltoken/token.h"

namespace miraveltoken {

struct ProblemInfo {
    ProblemCode code;
    std::string_view name;  // snake_case, as scripts, reports and other languages match it
    bool unreadable;        // in a token, a problem that leaves its text unreadable
    // English, with placeholders in braces: {subject} starts every one (the field, with the value
    // quoted when the problem has one, and ": "; or nothing); {value}, {at}, {number},
    // {expected} and {written} come from the problem; the rest are the engine's own lists and
    // limits. ArgumentsOf gives each.
    std::string_view text;
    // A few words for the C interface's statuses and expiry readings, which name a problem
    // without a sentence ("key not Base64"); empty for the other codes.
    std::string_view brief = {};
};

// In the order of ProblemCode, so that a code indexes it.
inline constexpr ProblemInfo kProblems[] = {
    {ProblemCode::Ok, "ok", false, "{subject}no problem", "ok"},
    {ProblemCode::UnknownType, "unknown_type", false, "{subject}unknown type: use {types}",
     "unknown type"},
    {ProblemCode::UnknownMethod, "unknown_method", false, "{subject}unknown method: use {methods}",
     "unknown method"},
    {ProblemCode::EmptyIdentifier, "empty_identifier", false, "{subject}empty", "empty"},
    {ProblemCode::EmptyKey, "empty_key", false, "{subject}empty", "empty"},
    {ProblemCode::IdentifierHasSlash, "identifier_has_slash", false,
     "{subject}holds a slash (\"/\"), which would make the resource path ambiguous",
     "holds a slash"},
    {ProblemCode::IdentifierNotText, "identifier_not_text", false,
     "{subject}not UTF-8 or holds a control byte, such as a line feed",
     "not UTF-8 or holds a control byte"},
    {ProblemCode::KeyTooLong, "key_too_long", false,
     "{subject}key too long: a key is at most {max_key_text} Base64 characters ({max_key_bytes} "
     "bytes)",
     "key too long"},
    {ProblemCode::KeyNotBase64, "key_not_base64", false,
     "{subject}key not Base64: it takes A-Z, a-z, 0-9, \"+\" and \"/\", a length that is a "
     "multiple of 4, and \"=\" only as final padding with zero bits before it",
     "key not Base64"},
    {ProblemCode::StringToSignTooLong, "string_to_sign_too_long", false,
     "{subject}string to sign too long: it holds at most {max_string_to_sign} bytes",
     "string to sign too long"},
    {ProblemCode::BufferTooSmall, "buffer_too_small", false, "{subject}buffer too small",
     "buffer too small"},
    {ProblemCode::NullArgument, "null_argument", false, "{subject}null argument", "null argument"},
    {ProblemCode::IdentifierIsKey, "identifier_is_key", false,
     "{subject}identifier is the key, which the token would show to anyone who reads it; the key "
     "belongs in the key field",
     "identifier is the key"},
    {ProblemCode::NotADate, "not_a_date", false, "{subject}not a date: write it YYYY-MM-DD",
     "not a date"},
    {ProblemCode::DateImpossible, "date_impossible", false, "{subject}not a calendar date",
     "not a calendar date"},
    {ProblemCode::DateOutOfRange, "date_out_of_range", false,
     "{subject}date out of range: tokens expire from {first_date} to {last_date}",
     "date out of range"},
    {ProblemCode::NotALifetime, "not_a_lifetime", false,
     "{subject}not a lifetime: a whole number and s, m, h, d or w, such as 90d", "not a lifetime"},
    {ProblemCode::LifetimeTooLate, "lifetime_too_late", false,
     "{subject}too late: it ends after {last_date}, later than a token can expire", "too late"},
    {ProblemCode::NotSeconds, "not_seconds", true,
     "{subject}not a number of seconds from 0 to 4294967295", "not seconds"},
    {ProblemCode::UnknownExpiryForm, "unknown_expiry_form", false,
     "{subject}no such form of expiry: use a date, a lifetime or seconds", "unknown form"},
    {ProblemCode::EmptyToken, "empty_token", true, "{subject}the token is empty"},
    {ProblemCode::TokenNotUtf8, "token_not_utf8", true,
     "{subject}the token is not UTF-8 text: byte {at} does not fit"},
    {ProblemCode::TokenInQuotes, "token_in_quotes", true,
     "{subject}the token is in quote marks, which are not part of it: remove them"},
    {ProblemCode::TextBeforeToken, "text_before_token", true,
     "{subject}the token starts at \"version=\"; remove what stands before it: {value}"},
    {ProblemCode::TwoTokens, "two_tokens", true,
     "{subject}two tokens were given (the second starts at byte {at}): give one at a time"},
    {ProblemCode::NotAField, "not_a_field", true,
     "{subject}part {number} is not a field: it has no \"=\""},
    {ProblemCode::UnknownField, "unknown_field", false,
     "{subject}not a field of tokens, which have {token_fields}"},
    {ProblemCode::RepeatedField, "repeated_field", true, "{subject}appears more than once"},
    {ProblemCode::MissingField, "missing_field", true, "{subject}missing"},
    {ProblemCode::FieldsOutOfOrder, "fields_out_of_order", false,
     "{subject}the fields are out of order: tokens list {token_fields}"},
    {ProblemCode::PlusInField, "plus_in_field", false,
     "{subject}holds a \"+\", which tokens always escape (as %2B; a space as %20): a \"+\" for a "
     "space comes from form encoding, not from a token's writer"},
    {ProblemCode::BrokenEscape, "broken_escape", true,
     "{subject}a broken %-escape: \"%\" must be followed by two hex digits"},
    {ProblemCode::UnknownVersion, "unknown_version", false,
     "{subject}not a version this system signs with"},
    {ProblemCode::SignatureLength, "signature_length", false,
     "{subject}{number} characters, where the token's method makes signatures of {expected}"},
    {ProblemCode::SignatureNotBase64, "signature_not_base64", false,
     "{subject}not canonical Base64 text"},
    {ProblemCode::UnknownResource, "unknown_resource", false,
     "{subject}none of the shapes products/…/devices/…, userid/… and projectid/…/groupid/…"},
    {ProblemCode::VersionMismatch, "version_mismatch", false,
     "{subject}does not fit res: the versions are {versions}"},
    {ProblemCode::IdentifierWhiteSpace, "identifier_white_space", false,
     "{subject}white space at an end, which this system trims before signing"},
    {ProblemCode::EscapeInSmallLetters, "escape_in_small_letters", false,
     "{subject}{value} at byte {at} is an escape in small letters: tokens write {written}"},
    {ProblemCode::NotEscaped, "not_escaped", false,
     "{subject}{value} at byte {at} is not escaped: tokens write it as {written}"},
    {ProblemCode::NeedlessEscape, "needless_escape", false,
     "{subject}{value} at byte {at} is an escape of {written}, which tokens write as it is"},
    {ProblemCode::EtLeadingZeros, "et_leading_zeros", false,
     "{subject}leading zeros: tokens write {written}"},
    {ProblemCode::WrittenOtherwise, "written_otherwise", false,
     "{subject}{value} at byte {at} differs from what tokens hold there"},
    {ProblemCode::MoreProblems, "more_problems", false,
     "{subject}and {number} more problems of the same kinds"},
    {ProblemCode::Malformed, "malformed", false, "{subject}not a well-formed token"},
    {ProblemCode::WrongType, "wrong_type", false, "{subject}a token of another type"},
    {ProblemCode::MethodNotAllowed, "method_not_allowed", false,
     "{subject}signed with a method that is not allowed"},
    {ProblemCode::NoKey, "no_key", false, "{subject}no key is known for its scope"},
    {ProblemCode::SignatureMismatch, "signature_mismatch", false,
     "{subject}the signature does not match the key"},
    {ProblemCode::Expired, "expired", false, "{subject}expired"},
    {ProblemCode::NotAString, "not_a_string", false, "{subject}not a string"},
    {ProblemCode::NotWholeSeconds, "not_whole_seconds", false,
     "{subject}not whole seconds since 1970-01-01 00:00 UTC"},
    {ProblemCode::TooLarge, "too_large", false, "{subject}too large for the engine's memory"},
    {ProblemCode::NotARequest, "not_a_request", false,
     "{subject}not a request: give the fields by name"},
    {ProblemCode::UnknownName, "unknown_name", false, "{subject}no such name"},
    {ProblemCode::NotAList, "not_a_list", false, "{subject}not a list of names"},
    {ProblemCode::LookupFailed, "lookup_failed", false,
     "{subject}the key lookup gave neither a key nor none, so nothing is accepted"},
    {ProblemCode::StructSize, "struct_size", false,
     "{subject}struct size too small: its size member is below its first version's",
     "struct size too small"},
    {ProblemCode::ExpiryTwice, "expiry_twice", false,
     "{subject}the expiry is given twice: give et or an expiry date, not both"},
    {ProblemCode::NotACount, "not_a_count", false, "{subject}not a count of one or more"},
    {ProblemCode::NoExpiry, "no_expiry", false,
     "{subject}no expiry given: give et or an expiry date"},
    {ProblemCode::NoToken, "no_token", false,
     "{subject}no token: a device gives it as its MQTT password, an API call as its "
     "Authorization header"},
    {ProblemCode::UsernameMismatch, "username_mismatch", false,
     "{subject}the username is not the token's product ID"},
    {ProblemCode::ClientIdMismatch, "client_id_mismatch", false,
     "{subject}the client ID is not the token's product/device name (nor its plain device name, "
     "where its product owns the plain names)"},
    {ProblemCode::DottedName, "dotted_name", false,
     "{subject}a \".\" in the product ID or device name, which routing keys cannot keep apart "
     "from their separator"},
    {ProblemCode::UnknownProduct, "unknown_product", false,
     "{subject}no key is known for this product"},
    {ProblemCode::ResourceDenied, "resource_denied", false,
     "{subject}a queue or exchange that is not the device's"},
    {ProblemCode::TopicDenied, "topic_denied", false,
     "{subject}a topic outside the device's patterns"},
    {ProblemCode::BadRequest, "bad_request", false,
     "{subject}a question that cannot be read, or that reads two ways"},
    {ProblemCode::PlainClientId, "plain_client_id", false,
     "{subject}the client ID is the device's plain name, which only the devices of the product "
     "that owns the plain names use: connect as product/device"},
    {ProblemCode::VhostDenied, "vhost_denied", false,
     "{subject}a virtual host the operator did not name"},
    {ProblemCode::IdentifierNotSigned, "identifier_not_signed", false,
     "{subject}not signed by a token of this type, which would drop it"},
    {ProblemCode::ShortKey, "short_key", false,
     "{subject}shorter than {short_key_bytes} bytes, which is easy to guess"},
    {ProblemCode::AlreadyExpired, "already_expired", false,
     "{subject}the token has expired already, or expires before it can be used"},
    {ProblemCode::KeyBytesAreText, "key_bytes_are_text", false,
     "{subject}the key's bytes are Base64 text, such as a key file read as bytes: the text's own "
     "bytes became the key; give the text, or the bytes it decodes to"},
    {ProblemCode::MissingParameter, "missing_parameter", false,
     "{subject}the question lacks a parameter that it needs"},
};

// The row of a code; the row of Ok for a value that is no code.
MIRAVELTOKEN_API const ProblemInfo& InfoOf(ProblemCode code) noexcept;
// The code of a name, exact and case-sensitive.
MIRAVELTOKEN_API std::optional<ProblemCode> ProblemCodeFromName(std::string_view name) noexcept;

// One problem found in an input: a token's text, or a request's field.
struct Problem {
    ProblemCode code = ProblemCode::Ok;
    Field field = Field::None;
    std::uint32_t offset = 0;  // where the problem lies in the input, in bytes
    std::uint32_t length = 0;  // 0: in no particular bytes of it
    std::uint32_t number = 0;  // a count or size the code's text names, such as {number}
    std::uint32_t expected = 0;
};

// The problem of a refused request, and the codes of an expiry text's reading and of a date.
MIRAVELTOKEN_API Problem ProblemOf(Refusal refusal) noexcept;
MIRAVELTOKEN_API ProblemCode CodeOf(ExpiryText reading) noexcept;
MIRAVELTOKEN_API ProblemCode CodeOf(DateCheck check) noexcept;

// The values a code's text names, for the problem found in input (the text it was found in;
// empty for a request's refusals), in the order the text names them. Quoted values never show a
// key: not a key field's value, not one of knownKeys (the keys a front end was given). Parts of
// a token are quoted with their shapes shown; an argument's value is not, when it has a key's.
using ProblemArguments = std::vector<std::pair<std::string_view, std::string>>;
MIRAVELTOKEN_API ProblemArguments ArgumentsOf(const Problem& problem, std::string_view input,
                                              const std::vector<std::string>& knownKeys = {});

// The same for a binding's own argument, which it names itself, with the value it was given.
MIRAVELTOKEN_API ProblemArguments ArgumentsOf(ProblemCode code, std::string_view argument,
                                              std::string_view value,
                                              const std::vector<std::string>& knownKeys = {});

// A text with every {name} of arguments put in; an unknown name stays as it is.
MIRAVELTOKEN_API std::string FillTemplate(std::string_view text, const ProblemArguments& arguments);

// The problem in English.
MIRAVELTOKEN_API std::string DescribeProblem(const Problem& problem, std::string_view input = {},
                                             const std::vector<std::string>& knownKeys = {});
MIRAVELTOKEN_API std::string DescribeProblem(ProblemCode code, std::string_view argument,
                                             std::string_view value,
                                             const std::vector<std::string>& knownKeys = {});

// What a front end warns of in a request it signed at now: a key shorter than kShortKeyBytes
// (ShortKey), a token that has expired already or will within a second (AlreadyExpired).
MIRAVELTOKEN_API std::vector<ProblemCode> WarningsOf(const Request& request, std::int64_t now);

// Whether key bytes are Base64 text themselves, white space at the ends aside, as when a key file
// is read as bytes (KeyBytesAreText): a random key's bytes all but never are.
MIRAVELTOKEN_API bool KeyBytesAreText(const void* bytes, std::size_t size) noexcept;

// Whether text has the shape of a key (canonical Base64, 20 characters or more, with its padding
// or without it), which messages do not quote where a key may have been typed by mistake.
MIRAVELTOKEN_API bool LooksLikeKey(std::string_view text) noexcept;

// Whether a text holds one of knownKeys, with or without its padding, or has a key's shape as a
// whole, or as the name or the value (but a signature's) of one of its "&"-separated parts: such
// a text given as a token is a key in the wrong place, and no part of it is shown.
MIRAVELTOKEN_API bool HoldsKey(std::string_view text, const std::vector<std::string>& knownKeys);

// Whether a quoted value that has a key's shape is shown: a part of a token is (a token holds no
// key, and a resource path may look like Base64); a value typed by hand is not, nor, in a text
// made from arguments (an option's "name=value", a language's rendering of a value such as
// b'…'), a run of Base64 characters within it.
enum class KeyShapes : std::uint8_t { Hidden, Shown, HiddenAnywhere };

// A text with every known key in it replaced by a note, and one that has a key's shape as a
// whole (Hidden), or every run of Base64 characters in it with a key's shape, also where an "="
// joins it to a name ("kye=c2Vj…": HiddenAnywhere): what every message and log line goes through
// before it shows text that a user or a client gave.
MIRAVELTOKEN_API std::string WithoutKeys(std::string_view text,
                                         const std::vector<std::string>& knownKeys = {},
                                         KeyShapes shapes = KeyShapes::Hidden);

// A value as messages and logs quote it: WithoutKeys, in double quotes, control characters spelt
// out as \xHH, cut after 60 bytes between characters with its size; a value that is a known key,
// or has a key's shape where shapes are hidden, is the note alone.
MIRAVELTOKEN_API std::string QuoteForMessage(std::string_view text,
                                             const std::vector<std::string>& knownKeys = {},
                                             KeyShapes shapes = KeyShapes::Hidden);

}  // namespace miraveltoken
