// Prints the MQTT password of a device: device_password PRODUCT DEVICE YYYY-MM-DD, with the key
// in the environment variable the engine names (MIRAVELTOKEN_KEY).
#include <miraveltoken/expiry.h>
#include <miraveltoken/token.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

// Only the token goes to standard output; the usage, date and refusal messages go to standard
// error with exit status 2, so a script can capture the password directly.
int main(int argc, char** argv) {
    namespace mt = miraveltoken;
    const char* key = std::getenv(mt::kKeyEnvironmentVariable);
    mt::CalendarDate date{};
    // The argument count is tested first, so argv[3] is read only when it exists. sscanf asks just
    // for three integers: 2027-13-45 gets through here and is left to ExpiryFromDate to judge.
    if (argc != 4 || key == nullptr ||
        std::sscanf(argv[3], "%d-%d-%d", &date.year, &date.month, &date.day) != 3) {
        std::cerr << "usage: " << mt::kKeyEnvironmentVariable
                  << "=... device_password PRODUCT DEVICE YYYY-MM-DD\n";
        return 2;
    }
    mt::Request request;
    request.type = mt::AppType::MqttPassword;
    request.method = mt::Method::Sha256;
    request.productId = argv[1];
    request.deviceName = argv[2];
    request.key = key;
    if (mt::ExpiryFromDate(date, request.et) != mt::DateCheck::Ok) {
        std::cerr << "device_password: " << argv[3] << " cannot be an expiry date\n";
        return 2;
    }
    const mt::TokenResult result = mt::MakeToken(request);
    if (!result.ok()) {
        std::cerr << "device_password: " << mt::Describe(result.refusal) << '\n';
        return 2;
    }
    std::cout << result.token.text << '\n';
    return 0;
}
