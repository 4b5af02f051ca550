// `miraveltoken compute`: options in, the token text and a newline out.
#include "compute_command.h"

#include <ostream>

#include "time_text.h"
#include "token_report.h"

namespace miraveltoken::cli {

ComputeCommand::ComputeCommand(CLI::App& app)
    : Command(app, "compute", "Compute a token and print it on stdout") {
    auto& sub = *subcommand_;
    sub.add_option("--type", request_.type, "Application type: mqtt, user or group")
        ->capture_default_str();
    sub.add_option("--product-id", request_.productId, "Product ID (type mqtt)")
        ->capture_default_str();
    sub.add_option("--device-name", request_.deviceName, "Device name (type mqtt)")
        ->capture_default_str();
    sub.add_option("--user-id", request_.userId, "User ID (type user)");
    sub.add_option("--project-id", request_.projectId, "Project ID (type group)");
    sub.add_option("--group-id", request_.groupId, "Group ID (type group)");
    keySource_.addOptions(sub);
    sub.add_option("--method", request_.method, "Signature method: md5, sha1 or sha256")
        ->capture_default_str();
    auto* expires = sub.add_option("--expires", request_.expires,
                                   "Expiry date YYYY-MM-DD, midnight China Standard Time "
                                   "(default: the local date 365 days from now)");
    sub.add_option("--et", request_.et, "Expiry as seconds since 1970-01-01 00:00 UTC")
        ->excludes(expires);
    sub.add_flag("--json", json_,
                 "Print a JSON object: token, version, res, et, expires, method, sign and "
                 "string_to_sign (never the key)");
    sub.footer(
        "Examples:\n"
        "  miraveltoken compute --key-file device.key --product-id P1 --device-name d-01\n"
        "  MIRAVELTOKEN_KEY=... miraveltoken compute --type user --user-id 42 --method sha256\n"
        "  miraveltoken compute --type group --project-id p --group-id g --expires 2030-01-01 "
        "--key-file -\n"
        "  miraveltoken compute --key-file device.key --json");
}

int ComputeCommand::run(std::ostream& out) {
    const std::string key = keySource_.resolveUsable();
    const Token token =
        MakeTokenOrThrow(ToRequest(request_, key, FieldNaming::Option), FieldNaming::Option);
    if (!json_) {
        out << token.text << '\n';
        return kExitOk;
    }
    out << DumpJson({{"token", token.text},
                     {"version", token.version},
                     {"res", token.res},
                     {"et", token.et},
                     {"expires", IsoUtc(token.et)},
                     {"method", InfoOf(token.method).name},
                     {"sign", token.signature},
                     {"string_to_sign", token.stringToSign}})
        << '\n';
    return kExitOk;
}

}  // namespace miraveltoken::cli
