// The plain C++ loop over OpenSSL's HMAC() that `batch` is measured against: a CSV of type
// (mqtt), product_id, device_name, method and et on stdin, the rows with a token column on stdout.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '+':
                out += "%2B";
                break;
            case ' ':
                out += "%20";
                break;
            case '/':
                out += "%2F";
                break;
            case '%':
                out += "%25";
                break;
            case '#':
                out += "%23";
                break;
            case '&':
                out += "%26";
                break;
            case '=':
                out += "%3D";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: openssl_batch_loop KEY-FILE < rows.csv > tokens.csv\n");
        return 2;
    }
    std::string keyText;
    std::ifstream(argv[1]) >> keyText;
    std::vector<unsigned char> key(keyText.size());
    const int decoded =
        EVP_DecodeBlock(key.data(), reinterpret_cast<const unsigned char*>(keyText.data()),
                        static_cast<int>(keyText.size()));
    key.resize(static_cast<std::size_t>(decoded) -
               static_cast<std::size_t>(std::count(keyText.end() - 2, keyText.end(), '=')));

    std::ios::sync_with_stdio(false);
    std::string line;
    std::getline(std::cin, line);
    std::cout << "type,product_id,device_name,method,et,token\r\n";
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::vector<std::string> cells;
        std::stringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) {
            cells.push_back(cell);
        }
        const std::string& method = cells[3];
        const std::string& et = cells[4];
        const std::string res = "products/" + cells[1] + "/devices/" + cells[2];
        const std::string version = "2018-10-31";  // every row is of type mqtt
        const std::string toSign = et + "\n" + method + "\n" + res + "\n" + version;
        const EVP_MD* md = method == "md5"    ? EVP_md5()
                           : method == "sha1" ? EVP_sha1()
                                              : EVP_sha256();
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int macLength = 0;
        HMAC(md, key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac, &macLength);
        unsigned char sign[64];
        const int signLength = EVP_EncodeBlock(sign, mac, static_cast<int>(macLength));
        std::cout << line << ",version=" << version << "&res=" << Escaped(res) << "&et=" << et
                  << "&method=" << method
                  << "&sign=" << Escaped(std::string(reinterpret_cast<char*>(sign), signLength))
                  << "\r\n";
    }
    return 0;
}
