// Fuzzes the reading of X-Forwarded-For and X-Real-IP: the client logged is the peer unless the
// peer is a trusted proxy, and is always the peer or an address in its canonical text, never
// anything else a client wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "client_address.h"

namespace mt = miraveltoken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const mt::authd::TrustedProxies proxies = [] {
        mt::authd::TrustedProxies trusted;
        if (!trusted.read({"127.0.0.1", "::1"}).empty()) {
            std::abort();
        }
        return trusted;
    }();
    FuzzedDataProvider input(data, size);
    const std::string peer = input.ConsumeBool() ? "127.0.0.1" : "192.0.2.1";
    const bool hasRealIp = input.ConsumeBool();
    const std::string realIp = input.ConsumeRandomLengthString(64);
    const bool hasForwardedFor = input.ConsumeBool();
    const std::string forwardedFor = input.ConsumeRemainingBytesAsString();
    const std::string client = proxies.clientOf(
        peer, hasForwardedFor ? std::optional<std::string_view>(forwardedFor) : std::nullopt,
        hasRealIp ? std::optional<std::string_view>(realIp) : std::nullopt);
    if ((peer != "127.0.0.1" && client != peer) ||
        (client != peer && mt::authd::CanonicalAddress(client) != client)) {
        std::abort();
    }
    return 0;
}
