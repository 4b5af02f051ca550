// Fuzzes the broker's keys file reader: any text either loads, and then every scope it holds is
// found again by its product and device, or is refused with its line named, and then the keys
// in force stay as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "key_table.h"

using miraveltoken::broker::KeyTable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    KeyTable table;
    std::istringstream before("products/P0 cHJvZHVjdC1rZXk=\n");
    if (!table.read(before, "keys").empty()) {
        std::abort();
    }
    std::istringstream in(text);
    const std::string problem = table.read(in, "keys");
    if (!problem.empty()) {
        if (problem.rfind("keys:", 0) != 0 || table.size() != 1 ||
            table.keyFor("P0", "any") != "cHJvZHVjdC1rZXk=") {
            std::abort();
        }
        return 0;
    }
    // Every line that loaded names a scope the table finds by its identifiers.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t start = line.find("products/");
        if (start == std::string::npos || line.find('#') < start) {
            continue;
        }
        std::string scope;
        for (std::size_t i = start; i < line.size() && static_cast<unsigned char>(line[i]) > ' ';
             ++i) {
            scope += line[i];
        }
        const std::string rest = scope.substr(9);
        const std::size_t devices = rest.find("/devices/");
        const std::string product = rest.substr(0, devices);
        if (devices == std::string::npos
                ? table.keyFor(product, "some-device").empty()
                : table.keyFor(product, rest.substr(devices + 9)).empty()) {
            std::abort();
        }
    }
    return 0;
}
