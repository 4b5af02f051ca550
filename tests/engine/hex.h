// Hex formatting and byte-view helpers for the engine tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace miraveltoken::test {

// Turns bytes into lower-case hex and back, and views text as unsigned bytes, so that tests can
// state and compare binary values as readable strings.
inline std::string Hex(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < n; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0xF];
    }
    return hex;
}

inline std::string FromHex(std::string_view hex) {
    std::string bytes;
    // A last unpaired digit is dropped: "abc" gives the single byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// The pointer borrows the text's storage and must not outlive it.
inline const std::uint8_t* Bytes(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace miraveltoken::test
