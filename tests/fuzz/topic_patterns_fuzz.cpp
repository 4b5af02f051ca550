// Fuzzes the broker's topic patterns: any text is read or refused without harm; for patterns
// that are read, a topic name with no wildcard that a device may use is also a filter it may
// subscribe, and no device may subscribe to every topic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "topic_patterns.h"

using miraveltoken::topics::TopicPatterns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string text = input.ConsumeRandomLengthString(256);
    const std::string product = input.ConsumeRandomLengthString(16);
    const std::string device = input.ConsumeRandomLengthString(16);
    const std::string topic = input.ConsumeRemainingBytesAsString();
    TopicPatterns patterns;
    if (!patterns.read(text).empty()) {
        return 0;
    }
    const bool asName = patterns.allows(product, device, topic, false);
    const bool asFilter = patterns.allows(product, device, topic, true);
    if (asName && topic.find_first_of("+#") == std::string::npos && !asFilter) {
        std::abort();
    }
    // Every topic, of any depth, lies within "#": a pattern set that lets a device subscribe it
    // opens every topic, which reading refuses.
    if (patterns.allows(product, device, "#", true)) {
        std::abort();
    }
    return 0;
}
