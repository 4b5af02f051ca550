// Fuzzes the expiry functions: a date is accepted exactly when it converts, every accepted date
// reads back as its own midnight at UTC+8, the next day lies a day later, and expiry text
// parses back to its number.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <miraveltoken/expiry.h>

namespace mt = miraveltoken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const mt::CalendarDate date{input.ConsumeIntegral<int>(), input.ConsumeIntegral<int>(),
                                input.ConsumeIntegral<int>()};
    std::uint32_t et = 12345;
    const mt::DateCheck check = mt::ExpiryFromDate(date, et);
    if (check != mt::CheckExpiryDate(date) || (check != mt::DateCheck::Ok && et != 12345)) {
        std::abort();
    }
    if (check == mt::DateCheck::Ok) {
        const mt::DateTime back = mt::DateTimeOfExpiry(et, mt::kExpiryZoneOffsetSeconds);
        if (back.date.year != date.year || back.date.month != date.month ||
            back.date.day != date.day || back.hour != 0 || back.minute != 0 || back.second != 0) {
            std::abort();
        }
        const mt::DateTime next = mt::DateTimeOfExpiry(et + 86400u, mt::kExpiryZoneOffsetSeconds);
        std::uint32_t nextEt = 0;
        if (mt::ExpiryFromDate(next.date, nextEt) == mt::DateCheck::Ok && nextEt != et + 86400u) {
            std::abort();
        }
    }
    const std::uint32_t seconds = input.ConsumeIntegral<std::uint32_t>();
    if (mt::ParseExpirySeconds(std::to_string(seconds)) != seconds) {
        std::abort();
    }
    const std::string text = input.ConsumeRemainingBytesAsString();
    if (const std::optional<std::uint32_t> parsed = mt::ParseExpirySeconds(text)) {
        // Only digits parse, and their value is the number they spell.
        if (text.empty() || text.size() > 10 || std::stoull(text) != *parsed) {
            std::abort();
        }
    }
    return 0;
}
