// Fuzzes the client-ID rule and the declaration of who owns the plain names: a declaration is
// read or refused without changing what was in force; a client ID names a device only for the
// product whose name it starts with, or as a plain name for the owner alone; the device it names
// holds no "/"; and no client ID names devices of two products.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "client_ids.h"
#include "key_table.h"

namespace mt = miraveltoken;

namespace {

const mt::keystore::KeyTable& OneProduct() {
    static const mt::keystore::KeyTable table = [] {
        mt::keystore::KeyTable keys;
        std::istringstream text("products/P1 cGxhY2Vob2xkZXIta2V5LW5vdC1hLXJlYWwta2V5ISE=\n");
        if (!keys.read(text, "fuzz").empty()) {
            std::abort();
        }
        return keys;
    }();
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string declared = input.ConsumeRandomLengthString(32);
    const std::string first = input.ConsumeRandomLengthString(32);
    const std::string second = input.ConsumeRandomLengthString(32);
    const std::string clientId = input.ConsumeRemainingBytesAsString();

    mt::clientids::PlainNames names;
    const bool read = names.read(declared).empty();
    names.settle(OneProduct());
    const std::string_view owner = names.owner();
    if (!read && owner != "P1") {
        std::abort();  // a refused declaration left "auto" in force
    }
    if (read && owner.find('/') != std::string_view::npos) {
        std::abort();
    }
    const auto forFirst = mt::clientids::DeviceOf(clientId, first, owner);
    const auto forSecond = mt::clientids::DeviceOf(clientId, second, owner);
    for (const auto& [device, product] : {std::pair{forFirst, first}, {forSecond, second}}) {
        if (!device) {
            continue;
        }
        const bool qualified = clientId == product + "/" + std::string(*device);
        const bool plain = clientId == *device && product == owner;
        if (device->empty() || device->find('/') != std::string_view::npos ||
            (!qualified && !plain)) {
            std::abort();
        }
    }
    if (forFirst && forSecond && first != second) {
        std::abort();
    }
    return 0;
}
