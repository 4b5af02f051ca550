// The plain C++ loop over OpenSSL's HMAC() that `batch` is measured against: a CSV of type
// (mqtt), product_id, device_name, method and et on stdin, the rows with a token column on
// stdout. Straightforward code a developer would write: getline, split, HMAC(), stdio.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Works in one pass over the input, so the '%' of an escape it has written is not escaped again:
// "a+b=" becomes "a%2Bb%3D".
void AppendEscaped(std::string& out, const std::string& text) {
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
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: openssl_batch_loop KEY-FILE < rows.csv > tokens.csv\n");
        return 2;
    }
    std::string keyText;
    std::ifstream(argv[1]) >> keyText;
    // Base64 turns four characters into three bytes, so a buffer as long as the text has room to
    // spare; it is cut to the key's real length below.
    std::vector<unsigned char> key(keyText.size());
    const int decoded =
        EVP_DecodeBlock(key.data(), reinterpret_cast<const unsigned char*>(keyText.data()),
                        static_cast<int>(keyText.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so each '=' among the last two
    // characters is taken off: "YWI=" decodes to 3 bytes, of which 2 are the key.
    key.resize(static_cast<std::size_t>(decoded) -
               static_cast<std::size_t>(std::count(keyText.end() - 2, keyText.end(), '=')));

    std::ios::sync_with_stdio(false);
    std::string line, out;
    std::vector<std::string> cells;
    std::getline(std::cin, line);
    std::fputs("type,product_id,device_name,method,et,token\n", stdout);
    while (std::getline(std::cin, line)) {
        // With CRLF rows getline leaves the '\r' on the last cell, where it would be signed as
        // part of et and written before the token.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        cells.clear();
        for (std::size_t start = 0;;) {
            const std::size_t comma = line.find(',', start);
            // For the last cell comma is npos, and substr clamps the huge length to the end of the
            // line; "a,,b" gives three cells, the middle one empty.
            cells.push_back(line.substr(start, comma - start));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        const std::string& method = cells[3];
        const std::string& et = cells[4];
        const std::string res = "products/" + cells[1] + "/devices/" + cells[2];
        const std::string version = "2018-10-31";  // every row is of type mqtt
        // The resource is signed as plain text; its slashes are escaped only in the token.
        const std::string toSign = et + "\n" + method + "\n" + res + "\n" + version;
        const EVP_MD* md = method == "md5"    ? EVP_md5()
                           : method == "sha1" ? EVP_sha1()
                                              : EVP_sha256();
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int macLength = 0;
        HMAC(md, key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(toSign.data()), toSign.size(), mac, &macLength);
        // The longest digest chosen here, SHA-256, has 32 bytes, which make 44 Base64 characters
        // and the terminating NUL that EVP_EncodeBlock adds but leaves out of its count.
        unsigned char sign[64];
        const int signLength = EVP_EncodeBlock(sign, mac, static_cast<int>(macLength));
        out = line;
        out += ",version=" + version + "&res=";
        AppendEscaped(out, res);
        out += "&et=" + et + "&method=" + method + "&sign=";
        // Base64 text can hold '+', '/' and '=', which the token carries escaped.
        AppendEscaped(
            out, std::string(reinterpret_cast<char*>(sign), static_cast<std::size_t>(signLength)));
        out += "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return 0;
}
