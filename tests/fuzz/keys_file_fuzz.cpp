// Fuzzes the key store's reader of keys files: any text either loads, and then every scope it
// holds is found again by its names, or is refused with its line named, and then the keys in
// force stay as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include <miraveltoken/token_text.h>
#include <miraveltoken/verify.h>

#include "key_table.h"

namespace mt = miraveltoken;
using miraveltoken::keystore::KeyTable;

namespace {

// The request a scope written in a keys file names, or nothing when it names none; its views
// point into names.
std::optional<mt::Request> ScopeRequest(std::string_view written, std::string (&names)[2]) {
    for (const mt::AppTypeInfo& type : mt::kAppTypes) {
        if (written.substr(0, type.head.size()) != type.head) {
            continue;
        }
        std::string_view rest = written.substr(type.head.size());
        const std::size_t middle =
            type.second == mt::Field::None ? std::string_view::npos : rest.find(type.middle);
        if (!mt::UnescapeTokenField(rest.substr(0, middle), names[0]) ||
            (middle != std::string_view::npos &&
             !mt::UnescapeTokenField(rest.substr(middle + type.middle.size()), names[1]))) {
            return std::nullopt;
        }
        mt::Request request;
        request.type = type.type;
        mt::SetIdentifier(request, type.first, names[0]);
        mt::SetIdentifier(request, type.second,
                          middle == std::string_view::npos ? std::string_view("some-device")
                                                           : std::string_view(names[1]));
        return request;
    }
    return std::nullopt;
}

// Whether the table accepts a token of a scope's request signed with the key text.
bool AcceptsAs(const KeyTable& table, const mt::Request& scope, std::string_view keyText) {
    mt::Request request = scope;
    request.et = 1893427200;
    request.key = keyText;
    const mt::TokenResult made = mt::MakeToken(request);
    return made.ok() && mt::Verify(made.token.text, table, request.et).accepted();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    KeyTable table;
    constexpr std::string_view kProductKey = "cHJvZHVjdC1rZXk=";
    std::istringstream before("products/P0 " + std::string(kProductKey) + "\n");
    if (!table.read(before, "keys").empty()) {
        std::abort();
    }
    std::istringstream in(text);
    const std::string problem = table.read(in, "keys");
    if (!problem.empty()) {
        mt::Request device;
        device.productId = "P0";
        device.deviceName = "any";
        if (problem.rfind("keys:", 0) != 0 || table.size() != 1 ||
            table.keysFor(device).count != 1 || !AcceptsAs(table, device, kProductKey)) {
            std::abort();  // the keys in force were lost
        }
        return 0;
    }
    // Every line that loaded names a scope the table finds by its names.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t start = 0;
        while (start < line.size() && mt::TrimText(line.substr(start, 1)).empty()) {
            ++start;
        }
        std::size_t end = start;
        while (end < line.size() && !mt::TrimText(line.substr(end, 1)).empty() &&
               line[end] != '#') {
            ++end;
        }
        std::string names[2];
        const std::optional<mt::Request> scope =
            ScopeRequest(std::string_view(line).substr(start, end - start), names);
        if (scope && table.keysFor(*scope).count == 0) {
            std::abort();
        }
    }
    return 0;
}
