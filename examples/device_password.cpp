// Prints the MQTT password of a device: device_password PRODUCT DEVICE YYYY-MM-DD, key in
// MIRAVELTOKEN_KEY.
#include <miraveltoken/expiry.h>
#include <miraveltoken/token_params.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const char* key = std::getenv("MIRAVELTOKEN_KEY");
    int year = 0, month = 0, day = 0;
    if (argc != 4 || key == nullptr || std::sscanf(argv[3], "%d-%d-%d", &year, &month, &day) != 3) {
        std::cerr << "usage: MIRAVELTOKEN_KEY=... device_password PRODUCT DEVICE YYYY-MM-DD\n";
        return 2;
    }
    if (miravel::CheckExpiryDate(year, month, day) != miravel::ExpiryDateCheck::Ok) {
        std::cerr << "device_password: " << argv[3] << " cannot be an expiry date\n";
        return 2;
    }
    miravel::TokenParams params;
    params.appType = miravel::MqttPassword;
    params.version = miravel::VersionForAppType(params.appType);
    params.method = "sha256";
    params.productId = argv[1];
    params.deviceName = argv[2];
    params.key = key;
    params.et = std::to_string(miravel::ExpiryFromDate(year, month, day));
    const miravel::TokenStatus status = miravel::BuildToken(params);
    if (status != miravel::TokenStatus::Ok) {
        std::cerr << "device_password: " << miravel::DescribeTokenStatus(status) << '\n';
        return 2;
    }
    std::cout << params.token << '\n';
    return 0;
}
