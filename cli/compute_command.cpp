// `miraveltoken compute`: options in, the token text and a newline out.
#include "compute_command.h"

#include <ostream>

#include "time_text.h"
#include "token_report.h"

namespace miravel::cli {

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
    TokenParams params = ToTokenParams(request_, keySource_.resolveUsable(), "--");
    BuildTokenOrThrow(params);
    if (!json_) {
        out << params.token << '\n';
        return kExitOk;
    }
    // The record keeps res escaped; the JSON shows it as it was signed.
    const std::string res = ResourceFor(params);
    const auto et = static_cast<std::uint32_t>(std::stoul(params.et));
    out << DumpJson(
               {{"token", params.token},
                {"version", params.version},
                {"res", res},
                {"et", et},
                {"expires", IsoUtc(et)},
                {"method", params.method},
                {"sign", params.sign},
                {"string_to_sign", StringToSign(params.et, params.method, res, params.version)}})
        << '\n';
    return kExitOk;
}

}  // namespace miravel::cli
