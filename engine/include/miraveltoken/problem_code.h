// The codes of every refusal the engine can give, apart from their table
// (miraveltoken/problem.h), so that the core's results name them without the table's texts.
#pragma once

#include <cstdint>

namespace miraveltoken {

// The codes, stable in number and name: new ones are only ever added at the end.
enum class ProblemCode : std::uint16_t {
    Ok,
    // A request's inputs.
    UnknownType,
    UnknownMethod,
    EmptyIdentifier,
    EmptyKey,
    IdentifierHasSlash,
    IdentifierNotText,
    KeyTooLong,
    KeyNotBase64,
    StringToSignTooLong,
    BufferTooSmall,
    NullArgument,
    IdentifierIsKey,
    // Expiry texts and dates.
    NotADate,
    DateImpossible,
    DateOutOfRange,
    NotALifetime,
    LifetimeTooLate,
    NotSeconds,
    UnknownExpiryForm,
    // Token text, as the reader finds it.
    EmptyToken,
    TokenNotUtf8,
    TokenInQuotes,
    TextBeforeToken,
    TwoTokens,
    NotAField,
    UnknownField,
    RepeatedField,
    MissingField,
    FieldsOutOfOrder,
    PlusInField,
    BrokenEscape,
    UnknownVersion,
    SignatureLength,
    SignatureNotBase64,
    UnknownResource,
    VersionMismatch,
    IdentifierWhiteSpace,
    EscapeInSmallLetters,
    NotEscaped,
    NeedlessEscape,
    EtLeadingZeros,
    WrittenOtherwise,
    MoreProblems,
    // Verdicts on a token.
    Malformed,
    WrongType,
    MethodNotAllowed,
    NoKey,
    SignatureMismatch,
    Expired,
    // Arguments a binding to another language is given.
    NotAString,
    NotWholeSeconds,
    TooLarge,
    NotARequest,
    UnknownName,
    NotAList,
    LookupFailed,
    StructSize,
    ExpiryTwice,
    NotACount,
    NoExpiry,
    // What a verifying service refuses beyond the token itself.
    NoToken,
    UsernameMismatch,
    ClientIdMismatch,
    DottedName,
    UnknownProduct,
    ResourceDenied,
    TopicDenied,
    BadRequest,
    PlainClientId,
    VhostDenied,
    // A request's input, as a front end that refuses what would be dropped sees it.
    IdentifierNotSigned,
    // Warnings: the token is made, but likely not what was meant.
    ShortKey,
    AlreadyExpired,
    KeyBytesAreText,
    // A verifying service's question without a parameter that it needs (added after the rest).
    MissingParameter,
};

}  // namespace miraveltoken
