// `miraveltoken compute`: options in, the token text and a newline out.
#include "compute_command.h"

#include <ostream>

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
    sub.footer(
        "Examples:\n"
        "  miraveltoken compute --key-file device.key --product-id P1 --device-name d-01\n"
        "  MIRAVELTOKEN_KEY=... miraveltoken compute --type user --user-id 42 --method sha256\n"
        "  miraveltoken compute --type group --project-id p --group-id g --expires 2030-01-01 "
        "--key-file -");
}

int ComputeCommand::run(std::ostream& out) {
    TokenParams params = ToTokenParams(request_, keySource_.resolveUsable(), "--");
    BuildTokenOrThrow(params);
    out << params.token << '\n';
    return kExitOk;
}

}  // namespace miravel::cli
