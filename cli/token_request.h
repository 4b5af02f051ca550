// A token request as text fields, as the command line and CSV rows give it, made into the
// engine's request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include <miraveltoken/token.h>

namespace miraveltoken::cli {

// A request's fields as the options give them: the engine's default type and method, and no
// identifier, since nothing is ever signed for an identity the user did not name.
struct RequestText {
    std::string type = std::string(InfoOf(kDefaultAppType).name);
    std::string productId;
    std::string deviceName;
    std::string userId;
    std::string projectId;
    std::string groupId;
    std::string method = std::string(InfoOf(kDefaultMethod).name);
    std::optional<std::string> expires;    // YYYY-MM-DD
    std::optional<std::string> et;         // decimal seconds
    std::optional<std::string> expiresIn;  // a lifetime such as 90d or 12h; none of the three:
                                           // a year from today's local date
};

// Adds the options of a request's fields to a subcommand: --type, the identifiers, --method and
// the expiry options, which exclude each other. Key options are KeySource's.
void AddRequestOptions(CLI::App& command, RequestText& text);

// How a field is named in messages: "--product-id" for options, "product_id" for CSV columns.
enum class FieldNaming { Option, Column };
std::string LabelOf(Field field, FieldNaming naming);

// The text of a request's fields but the expiry, viewed: from a RequestText or a CSV row.
struct FieldTexts {
    std::string_view type;
    std::string_view productId;
    std::string_view deviceName;
    std::string_view userId;
    std::string_view projectId;
    std::string_view groupId;
    std::string_view method;
};
FieldTexts TextsOf(const RequestText& text);

// The expiry that text's options give, or the default. Throws CommandError naming the option.
std::uint32_t ExpiryOf(const RequestText& text, FieldNaming naming);
// An expiry written as an et or an expires value; throws CommandError naming label.
std::uint32_t ParseEt(std::string_view text, const std::string& label);
std::uint32_t ParseExpires(std::string_view text, const std::string& label);

// The identifiers a type signs that texts leaves blank.
std::vector<Field> MissingIdentifiers(const FieldTexts& texts, AppType type);
// "--device-name is required for --type mqtt", or for a row "device_name is required for type
// mqtt: …", for identifiers that MissingIdentifiers gives.
std::string RequiredMessage(const std::vector<Field>& missing, AppType type, FieldNaming naming);

// Parses type and method; the identifiers and the key are viewed, not copied, so they must
// outlive the request. Throws CommandError naming the field, and every identifier the type
// signs that is blank.
Request ToRequest(const FieldTexts& texts, std::uint32_t et, std::string_view key,
                  FieldNaming naming);
// The same with the expiry of text's options.
Request ToRequest(const RequestText& text, std::string_view key, FieldNaming naming);

// Throws the CommandError that names the refused field and the problem.
[[noreturn]] void ThrowRefusal(Refusal refusal, FieldNaming naming);

// The engine's token, from the request's key or a prepared one; a refusal becomes a
// CommandError naming the field.
Token MakeTokenOrThrow(const Request& request, FieldNaming naming);
Token MakeTokenOrThrow(const Request& request, const PreparedKey& key, FieldNaming naming);

// Throws CommandError, naming `what` and never the key, unless the key text can sign.
void CheckUsableKey(std::string_view key, const std::string& what);
// Prepares the key for signing, throwing as CheckUsableKey does when it cannot sign.
void PrepareUsableKey(PreparedKey& prepared, std::string_view key, const std::string& what);

// Warns on stderr, naming where the key came from and never the key, when it is short.
void WarnIfShortKey(std::string_view key, const std::string& origin);

}  // namespace miraveltoken::cli
