// Matching a topic or a filter against topic patterns, level by level.
#include "topic_rules.h"

namespace miraveltoken::broker {
namespace {

// The views point into the text, so it must outlive them. Empty levels count: "a//b" gives "a", ""
// and "b", and an empty text gives one empty level.
std::vector<std::string_view> LevelsOf(std::string_view text) {
    std::vector<std::string_view> levels;
    for (std::size_t start = 0;;) {
        const std::size_t slash = text.find('/', start);
        levels.push_back(text.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            return levels;
        }
        start = slash + 1;
    }
}

// Works in one pass, so a "%p" or "%d" inside the product or device just put in is not replaced
// again. Any other "%" stays as written.
std::string Substituted(std::string_view level, std::string_view product, std::string_view device) {
    std::string out;
    for (std::size_t i = 0; i < level.size(); ++i) {
        if (level[i] == '%' && i + 1 < level.size() &&
            (level[i + 1] == 'p' || level[i + 1] == 'd')) {
            out += level[i + 1] == 'p' ? product : device;
            ++i;
        } else {
            out += level[i];
        }
    }
    return out;
}

bool Matches(std::string_view pattern, std::string_view product, std::string_view device,
             std::string_view topic, bool isFilter) {
    const std::vector<std::string_view> want = LevelsOf(pattern);
    const std::vector<std::string_view> have = LevelsOf(topic);
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Tested on the level as the pattern writes it, and before the length check: for "a/#" the
        // topic "a" has no second level, yet it matches here.
        if (want[i] == "#") {
            return true;  // this level and every one below, and the level above it too
        }
        if (i >= have.size()) {
            return false;
        }
        const bool wildcard = have[i] == "+" || have[i] == "#";
        // The filter "a/+" lies within the pattern "a/+" but not within "a/%d", even for a device
        // named "+".
        if (isFilter && wildcard) {
            if (!(want[i] == "+" && have[i] == "+")) {
                return false;  // a filter reaching wider than the pattern
            }
        } else if (want[i] != "+" && Substituted(want[i], product, device) != have[i]) {
            return false;
        }
    }
    // A topic longer than the pattern ends up here: "a/b/c" passes both levels of "a/+" but has
    // three, so it fails.
    return have.size() == want.size();
}

}  // namespace

bool TopicAllowed(const std::vector<std::string>& patterns, std::string_view product,
                  std::string_view device, std::string_view topic, bool isFilter) {
    for (const std::string& pattern : patterns) {
        if (Matches(pattern, product, device, topic, isFilter)) {
            return true;
        }
    }
    return false;
}

}  // namespace miraveltoken::broker
